/*
 * Runs the release code against an HTTP service on this machine: fetching a list, choosing a
 * release and package, downloading it and checking its digest. The tests with the fixture first
 * set the list if they need one, then make the calls, while the service answers from its own
 * thread; the list and its status are shared under a mutex. The remaining tests need no service:
 * they look at a refused connection, the clean-up of curl's error text, the curl arguments and the
 * file digest. The expected errors carry curl's own exit numbers, and the digest test runs the
 * sha256sum program, so both tools must be installed.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "orvane-base/process.h"
#include "supervisor/releases.h"
#include "supervisor/tests/support.h"
#include "testing/http_fixture.h"

namespace orvane::supervisor {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// A release service on this machine: a release list and the packages it names.
class ReleaseServiceTest : public ::testing::Test {
 protected:
  // Runs on the service's thread. The list branch holds the lock while it copies the body and
  // status into the response; the other branches use constants and need no lock.
  HttpResponse answer(const HttpRequest& request) {
    if (request.target == "/releases") {
      std::lock_guard lock(mutex_);
      return HttpResponse{list_status_, {{"Content-Type", "application/json"}}, list_};
    }
    if (request.target == "/pkg/good.tar.gz") return HttpResponse{200, {}, "abc"};
    if (request.target == "/pkg/big.tar.gz") return HttpResponse{200, {}, std::string(5000, 'x')};
    // Five bytes of the list are sent and then nothing more, so a fetch can't finish by itself and
    // has to be ended by its watch.
    if (request.target == "/releases-stalled") {
      HttpResponse half{200, {}, "[{\"tag_name\": \"v1.0.0\"}]"};
      half.stall_after = 5;
      return half;
    }
    if (request.target == "/pkg/stalled.tar.gz") {
      HttpResponse half{200, {}, std::string(100000, 'x')};
      half.stall_after = 50000;
      return half;
    }
    return HttpResponse{404, {}, "not here"};
  }

  // Doubled braces come out of fmt as single ones. Nothing is escaped, so a name, path or digest
  // with a quote or backslash would break the JSON.
  std::string asset_json(std::string_view name, std::string_view path, std::string_view digest, int size) const {
    return fmt::format(R"({{"name": "{}", "browser_download_url": "{}", "digest": "{}", "size": {}}})", name,
                       service_.url(path), digest, size);
  }

  // What the service answers for the list; set by the test, read on the service's thread.
  void serve_list(std::string body, int status = 200) {
    // Body and status change under one lock, so an answer can't pair a new body with the old
    // status.
    std::lock_guard lock(mutex_);
    list_ = std::move(body);
    list_status_ = status;
  }

  std::mutex mutex_;
  std::string list_;
  int list_status_ = 200;
  // Declared after the mutex, list and status that its handler reads: members are destroyed in
  // reverse order, so the service goes away before the state it uses.
  HttpFixture service_{[this](const HttpRequest& request) { return answer(request); }};
  TempDir dir_;
};

TEST_F(ReleaseServiceTest, TheNewestPublishedReleaseIsChosenAndItsPackageDownloadedAndChecked) {
  const std::string good = asset_json("Orvane-0.3.0-server-linux-x86_64.tar.gz", "/pkg/good.tar.gz",
                                      // Upper-case digits are read as lower case.
                                      "sha256:BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", 3);
  // The draft and the prerelease come first and have higher versions, so taking the first entry or
  // the highest number would give the wrong release. In v0.3.0 the ZIP package stands before the
  // tar one, so the asset has to be picked by kind and not by position.
  serve_list(fmt::format(R"([
    {{"tag_name": "v0.9.0", "draft": true, "assets": [{0}]}},
    {{"tag_name": "v0.8.0", "prerelease": true, "assets": [{0}]}},
    {{"tag_name": "v0.3.0", "assets": [{1}, {0}]}},
    {{"tag_name": "v0.2.5", "assets": [{0}]}}
  ])",
                         good, asset_json("Orvane-0.3.0-server-windows-x86_64.zip", "/pkg/none.zip", "", 1)));

  const auto releases = fetch_releases(service_.url("/releases"));
  ASSERT_TRUE(releases) << releases.error();
  // The fetch keeps all four entries, the draft and prerelease included; leaving them out is the
  // work of newest_release.
  ASSERT_EQ(releases->size(), 4u);
  const auto newest = newest_release(*releases, PackageKind::LinuxTarGz);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->tag_name, "v0.3.0");
  const auto asset = pick_asset(*newest, PackageKind::LinuxTarGz);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->name, "Orvane-0.3.0-server-linux-x86_64.tar.gz");

  // The test doesn't create update/downloads, so the download has to make the missing folders
  // itself.
  const auto destination = dir_ / "update/downloads" / asset->name;
  const auto downloaded = download_asset(*asset, destination);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(read_file(destination), "abc");

  const auto requests = service_.requests();
  // One request for the list and one for the package. The count is asserted first because the
  // checks below index into the requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header_value(requests[0], "Accept"), "application/vnd.github+json");
  EXPECT_EQ(header_value(requests[0], "User-Agent"), "OrvaneMP-server-supervisor");
  EXPECT_EQ(requests[1].target, "/pkg/good.tar.gz");
  EXPECT_EQ(header_value(requests[1], "User-Agent"), "OrvaneMP-server-supervisor");
}

TEST_F(ReleaseServiceTest, APackageThatDoesNotMatchItsDigestIsRefusedAndDeleted) {
  // The size of 3 is right for "abc", so the refusal can come from the digest alone.
  Asset asset{"Orvane-0.3.0-server-linux-x86_64.tar.gz", service_.url("/pkg/good.tar.gz"), std::string(64, '0'), 3};
  const auto destination = dir_ / "downloads" / asset.name;
  const auto downloaded = download_asset(asset, destination);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(),
            "Orvane-0.3.0-server-linux-x86_64.tar.gz doesn't match GitHub's SHA-256 for it; deleted, trying again "
            "next time");
  EXPECT_FALSE(std::filesystem::exists(destination));

  // An asset without a digest is taken as it comes; an empty digest matches nothing.
  asset.digest.reset();
  // This download must succeed and leave its file in place, because check_digest below reads that
  // same file.
  EXPECT_TRUE(download_asset(asset, destination));
  asset.digest = "";
  EXPECT_FALSE(check_digest(asset, destination));
}

TEST_F(ReleaseServiceTest, AnswersThatAreNotAReleaseListAreRefusedWithTheirMessage) {
  struct Case {
    int status;
    std::string body;
    std::string error_start;
  };
  // The 403 case needs the body of a failed request, since GitHub's reason is in its "message".
  // "null" is valid JSON but not a list. Just the start of each error is compared, because the
  // JSON parser's own words follow in the first case.
  const Case cases[] = {
      {200, "<html>busy</html>", "GitHub's answer isn't JSON: "},
      {403, R"({"message": "API rate limit exceeded for 127.0.0.1."})",
       "GitHub says: API rate limit exceeded for 127.0.0.1."},
      {200, "null", "GitHub's answer has no releases"},
  };
  for (const auto& c : cases) {
    serve_list(c.body, c.status);
    const auto releases = fetch_releases(service_.url("/releases"));
    ASSERT_FALSE(releases) << c.body;
    EXPECT_TRUE(releases.error().starts_with(c.error_start)) << releases.error();
  }
}

TEST_F(ReleaseServiceTest, AListLargerThanTheLimitIsRefused) {
  // The body is an empty JSON array padded with spaces, two bytes over the limit with its
  // brackets. It would parse, so its size is the one reason to refuse it.
  serve_list("[" + std::string(release_list_limit, ' ') + "]");
  const auto releases = fetch_releases(service_.url("/releases"));
  ASSERT_FALSE(releases);
  EXPECT_TRUE(releases.error().starts_with("couldn't reach GitHub: ")) << releases.error();
}

TEST_F(ReleaseServiceTest, FailedDownloadsSayWhyAndLeaveNoFile) {
  const auto destination = dir_ / "downloads/pkg.tar.gz";
  struct Case {
    std::string url;
    std::uint64_t limit;
    std::string error_start;
  };
  // Exit code 22 is curl's for an HTTP error under --fail, here the 404, and 63 is its code for a
  // file over the size limit. The last two addresses are refused before curl runs; "-o/tmp/x"
  // would otherwise look like a curl option.
  const Case cases[] = {
      {service_.url("/pkg/missing.tar.gz"), download_limit, "download failed: curl: (22)"},
      {service_.url("/pkg/big.tar.gz"), 4999, "download failed: curl: (63)"},
      {"http://example.invalid/pkg.tar.gz", download_limit, "download failed: the address must be https: "},
      {"-o/tmp/x", download_limit, "download failed: the address must be https: "},
  };
  for (const auto& c : cases) {
    const auto downloaded = download(c.url, destination, c.limit);
    ASSERT_FALSE(downloaded) << c.url;
    EXPECT_TRUE(downloaded.error().starts_with(c.error_start)) << downloaded.error();
    // The error has to stay on one line, even where curl printed several.
    EXPECT_EQ(downloaded.error().find('\n'), std::string::npos) << downloaded.error();
    EXPECT_FALSE(std::filesystem::exists(destination)) << c.url;
  }
  // The limit is inclusive: the same 5000 bytes that failed with 4999 are accepted with 5000.
  EXPECT_TRUE(download(service_.url("/pkg/big.tar.gz"), destination, 5000));
  EXPECT_EQ(std::filesystem::file_size(destination), 5000u);
}

// The caller goes on with its own work while a transfer hangs, and can end it.
TEST_F(ReleaseServiceTest, AStalledDownloadIsWatchedAndEndsWhenItsWatchSaysStop) {
  const auto destination = dir_ / "downloads/pkg.tar.gz";
  std::size_t asked = 0;
  // The watch returns true to go on and false to stop. Once some of the 50000 bytes sent have
  // reached the file, the next call returns false; the transfer is ended and the partial file
  // deleted.
  const auto downloaded = download(service_.url("/pkg/stalled.tar.gz"), destination, download_limit, [&] {
    ++asked;
    // curl makes the file once body bytes arrive; half the body came and no more comes.
    return !std::filesystem::exists(destination);
  });
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "download failed: stopped before it was done");
  EXPECT_GE(asked, 1u);
  EXPECT_FALSE(std::filesystem::exists(destination));

  // The release list is watched the same way.
  asked = 0;
  // The first call gives 1 < 2 and goes on, the second 2 < 2 and stops. A final count of exactly 2
  // shows that the watch isn't asked again after it said stop.
  const auto releases = fetch_releases(service_.url("/releases-stalled"), [&] { return ++asked < 2; });
  ASSERT_FALSE(releases);
  EXPECT_EQ(releases.error(), "couldn't reach GitHub: stopped before it was done");
  EXPECT_EQ(asked, 2u);
}

TEST_F(ReleaseServiceTest, AnAssetThatSaysItIsTooLargeIsNotAskedFor) {
  // The size stated in the release is one byte over the limit, which is enough to refuse the
  // package: the service must see no request at all.
  const Asset asset{"Orvane-1.0.0-server-linux-x86_64.tar.gz", service_.url("/pkg/big.tar.gz"), std::nullopt,
                    download_limit + 1};
  const auto downloaded = download_asset(asset, dir_ / "pkg.tar.gz");
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().starts_with("download failed: ")) << downloaded.error();
  EXPECT_TRUE(service_.requests().empty());
}

TEST(ReleaseServiceUnreachable, AServiceThatIsGoneIsReportedAsUnreachable) {
  // A port bound but not listening refuses connections, and no other program can take it
  // while the test holds it.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  // The zeroed address leaves the port at 0, which lets the system choose a free one; getsockname
  // below reads back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}/releases", ntohs(address.sin_port));
  const auto releases = fetch_releases(url);
  ::close(held);
  ASSERT_FALSE(releases);
  // 7 is curl's exit code for a failed connection.
  EXPECT_TRUE(releases.error().starts_with("couldn't reach GitHub: curl: (7)")) << releases.error();

  // Plain http is accepted for this machine but not for another host. The error has no "curl:" in
  // it, as the address is refused before a transfer starts.
  const auto plain = fetch_releases("http://example.invalid/releases");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the release list address must be https: \"http://example.invalid/releases\"");
}

// Cuts out " after N ms" or " after N milliseconds", trims white space at both ends and writes an
// inner line break as a backslash and "n". Attempts of 0 ms and 100 ms therefore give equal texts.
// The unit must be a whole word, so "after 5 msgs.example" stays.
TEST(CurlErrorText, OneFailureReadsTheSameHoweverLongTheAttemptTook) {
  struct Case {
    std::string_view err, text;
  };
  const Case cases[] = {
      {"curl: (7) Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server\n",
       "curl: (7) Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
      {"curl: (7) Failed to connect to 127.0.0.1 port 1 after 100 ms: Couldn't connect to server",
       "curl: (7) Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
      {"curl: (28) Operation timed out after 30001 milliseconds with 0 out of 0 bytes received",
       "curl: (28) Operation timed out with 0 out of 0 bytes received"},
      {"  curl: (28) Connection timed out after 10002 milliseconds\r\n", "curl: (28) Connection timed out"},
      // Only a number of milliseconds after "after" is a time.
      {"curl: (6) Could not resolve host: after 5 msgs.example",
       "curl: (6) Could not resolve host: after 5 msgs.example"},
      {"curl: (52) nothing after 5 seconds, after ms, after x ms",
       "curl: (52) nothing after 5 seconds, after ms, after x ms"},
      {"curl: (22) The requested URL returned error: 404\nsecond line",
       "curl: (22) The requested URL returned error: 404\\nsecond line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(curl_error_text(c.err), c.text) << c.err;
}

TEST(ReleaseCurlArguments, TheAddressComesLastBehindUrlAndOnlyHttpsIsAllowedBeyondThisMachine) {
  const auto list = release_list_arguments("https://api.example.invalid/releases");
  ASSERT_GE(list.size(), 4u);
  // curl skips its default config file only when -q is the very first argument, so a user's curlrc
  // can't change these transfers.
  EXPECT_EQ(list.front(), "-q");
  // Behind --url the address is taken as a value, even if it starts with a dash.
  EXPECT_EQ(list[list.size() - 2], "--url");
  EXPECT_EQ(list.back(), "https://api.example.invalid/releases");
  const auto has_pair = [](const std::vector<std::string>& args, std::string_view a, std::string_view b) {
    // Looks for a directly followed by b, as an option and its value must be. Writing i + 1 < size
    // avoids the wrap-around that size - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == a && args[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_TRUE(has_pair(list, "--proto", "=https"));
  EXPECT_TRUE(has_pair(list, "--proto-redir", "=https"));
  EXPECT_TRUE(has_pair(list, "--max-time", "30"));
  // With --fail curl would drop the body of an error answer, and GitHub's message with it. A
  // download does use --fail, so that an error page isn't saved as a package.
  EXPECT_TRUE(std::find(list.begin(), list.end(), "--fail") == list.end());

  const auto local = download_arguments("http://127.0.0.1:9/p", "/tmp/-o", 100);
  EXPECT_TRUE(has_pair(local, "--proto", "=http,https"));
  // Plain http is allowed for the first request to this machine, but a redirect may lead to https
  // only.
  EXPECT_TRUE(has_pair(local, "--proto-redir", "=https"));
  EXPECT_TRUE(has_pair(local, "-o", "/tmp/-o"));
  EXPECT_TRUE(has_pair(local, "--max-filesize", "100"));
  EXPECT_TRUE(has_pair(local, "--max-time", "900"));
  // A transfer that stops moving ends long before the time limit.
  EXPECT_TRUE(has_pair(local, "--speed-limit", "1"));
  // curl gives up when the speed stays below 1 byte a second for 60 seconds, well before the 900
  // allowed for the whole transfer.
  EXPECT_TRUE(has_pair(local, "--speed-time", "60"));
  EXPECT_TRUE(std::find(local.begin(), local.end(), "--fail") != local.end());
}

TEST(FileDigest, MatchesTheSha256sumProgram) {
  TempDir dir;
  std::string big;
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. Since 7 is odd, each run of 256
  // bytes holds every byte value once, and i / 256 shifts the next run by one, so neighbouring
  // blocks differ.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7 + i / 256);
  for (const std::string& content : {std::string(), std::string("abc"), big}) {
    write_file(dir / "f", content);
    const auto ours = sha256_file_hex(dir / "f");
    ASSERT_TRUE(ours) << ours.error();
    ChildOptions options;
    options.argv = {"sha256sum", (dir / "f").string()};
    const auto theirs = run_child(options, {}, 20s, 4096);
    ASSERT_TRUE(theirs && theirs->exit_code == 0);
    // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest.
    EXPECT_EQ(*ours, theirs->out.substr(0, 64));
  }
  EXPECT_FALSE(sha256_file_hex(dir / "missing"));
}

}  // namespace
}  // namespace orvane::supervisor
