/*
 * Exercises the HTTP fixture with the real curl program, so requests and responses cross an actual
 * socket. run_curl() starts curl as a ServerProcess, feeds its standard input, waits for the exit
 * and collects both output streams. Each test then compares two views of the same exchange: curl's
 * exit code and the status it printed, and the requests the fixture recorded. Two tests use a
 * handler that leaves the client unanswered, to cover time limits and shutdown.
 */
#include "testing/http_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// An upper bound for a stuck run; the waits return as soon as their condition is met.
constexpr auto WAIT = 20s;

// Walks PATH entry by entry. For "/usr/local/bin:/usr/bin" the first entry spans 0 to 14 and the
// next starts at 15; after the last one `start` is past the size and the loop ends. The first
// executable "curl" wins.
std::filesystem::path curl_path() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/curl";
}

// A finished curl run: its exit code and standard output (the -w text).
struct CurlRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

CurlRun run_curl(const std::vector<std::string>& args, std::string_view input = {},
                 const std::filesystem::path* dir = nullptr) {
  auto started = ServerProcess::start(curl_path(), args, dir != nullptr ? std::optional(*dir) : std::nullopt);
  // ASSERT_TRUE can't be used in a function that returns a value, so the failure is recorded here
  // and an empty run is returned, whose missing exit code matches no expected one.
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return {};
  ServerProcess& curl = **started;
  if (!input.empty()) {
    EXPECT_TRUE(curl.write_input(input));
  }
  // curl reading headers from "@-" goes on until its input ends, so the pipe must be closed before
  // waiting for the exit.
  curl.close_input();
  CurlRun run;
  run.exit_code = curl.wait_exit(WAIT);
  // The exit can be seen before the last output was read: read on to the end.
  while (curl.read_line(WAIT)) {
  }
  // read_line() strips the line feeds, so they are put back. The -w text has none at its end and
  // comes from pending_output().
  for (const auto& line : curl.lines()) run.out += line + "\n";
  run.out += curl.pending_output();
  run.err = curl.stderr_text();
  return run;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HttpFixture, PostCarriesMethodTargetHeadersFromStandardInputAndBody) {
  HttpFixture fixture([](const HttpRequest& request) {
    HttpResponse response;
    // Just the expected target gets 201, so the status curl prints also proves that the target
    // arrived intact.
    response.status = request.target == "/api/beat" ? 201 : 404;
    response.headers.emplace_back("X-Seen", request.method);
    return response;
  });
  auto run = run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H", "@-", "-H",
                       "Content-Type: application/json", "--data-binary", "{\"a\":1}", fixture.url("/api/beat")},
                      "Authorization: Server abc_1234\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "201");
  auto requests = fixture.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/beat");
  // Looked up in lower case although it was sent as "Authorization", which checks that case is
  // ignored.
  EXPECT_EQ(header_value(requests[0], "authorization"), "Server abc_1234");
  EXPECT_EQ(header_value(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
}

// Release packages are megabytes; both directions must arrive whole, uploads in either framing.
TEST(HttpFixture, LargeBodiesArriveWholeBothWays) {
  // The odd 7 bytes keep the size from being a multiple of a buffer size, so the last piece is a
  // partial one. The string is declared before the fixture because the handler refers to it from
  // the fixture's thread, which must stop first.
  std::string big(6 * 1024 * 1024 + 7, '\0');
  // i * 131 alone would repeat every 256 bytes; adding i / 977 shifts the pattern along, so that a
  // lost or swapped block shows up. For i = 2 the sum is 262, stored as 6.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  HttpFixture fixture([&](const HttpRequest& request) {
    HttpResponse response;
    if (request.method == "GET") response.body = big;
    response.headers.emplace_back("Content-Type", "application/octet-stream");
    return response;
  });
  TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  auto download = run_curl({"-sS", "-o", (dir / "got").string(), "-w", "%{http_code}", fixture.url("/pkg.tar.gz")});
  EXPECT_EQ(download.exit_code, 0) << download.err;
  EXPECT_EQ(download.out, "200");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(read_file(dir / "got") == big) << "download differs";

  {
    // The inner scope closes the file, so everything is written out before curl reads it.
    std::ofstream out(dir / "up", std::ios::binary);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
  // A large POST asks for "100 Continue" first; a chunked one has no length up front.
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"sized", {}},
      {"chunked", {"-H", "Transfer-Encoding: chunked"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{
        "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + (dir / "up").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(fixture.url("/upload"));
    // Counted anew for each case, since the download and earlier uploads are already in the list:
    // 1 before the sized upload, 2 before the chunked one.
    std::size_t before = fixture.requests().size();
    auto upload = run_curl(args);
    EXPECT_EQ(upload.exit_code, 0) << c.what << ": " << upload.err;
    EXPECT_EQ(upload.out, "200") << c.what;
    auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.what;
    EXPECT_TRUE(requests.back().body == big) << c.what << ": upload differs, " << requests.back().body.size();
  }
}

TEST(HttpFixture, RequestsAreKeptInOrderAndWaitedFor) {
  HttpFixture fixture([](const HttpRequest& request) {
    return HttpResponse{request.target == "/missing" ? 404 : 200, {}, "x", false};
  });
  // No request has been sent yet, so this wait has to run out and report false.
  EXPECT_FALSE(fixture.wait_for_requests(1, 1ms));
  EXPECT_EQ(run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", fixture.url("/one")}).out, "200");
  // run_curl() returns after curl has ended, so the second request can't overtake the first.
  EXPECT_EQ(run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", fixture.url("/missing")}).out, "404");
  EXPECT_TRUE(fixture.wait_for_requests(2, WAIT));
  auto requests = fixture.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/one");
  EXPECT_EQ(requests[1].target, "/missing");
  EXPECT_EQ(requests[1].method, "GET");
}

TEST(HttpFixture, AHungServiceRunsTheClientIntoItsTimeLimit) {
  // The last field is never_answer: the request is read and recorded, but the connection stays
  // silent.
  HttpFixture fixture([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  auto run = run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "1", fixture.url("/hang")});
  EXPECT_EQ(run.exit_code, 28) << run.err;  // curl's "operation timed out"
  // curl prints 000 as the status when no response came.
  EXPECT_EQ(run.out, "000");
  EXPECT_EQ(fixture.requests().size(), 1u);
}

// A client still connected and waiting must not keep the fixture (and the test) from ending.
TEST(HttpFixture, DestructorClosesConnectionsItNeverAnswered) {
  // Held by pointer so that the fixture can be destroyed in the middle of the test, while curl is
  // still connected.
  auto fixture = std::make_unique<HttpFixture>([](const HttpRequest&) { return HttpResponse{200, {}, "", true}; });
  auto started =
      ServerProcess::start(curl_path(), {"-sS", "-o", "/dev/null", "-w", "%{http_code}", fixture->url("/hang")});
  ASSERT_TRUE(started) << started.error();
  // Without this wait the fixture could be gone before curl connects, and the test would cover a
  // refused connection instead.
  ASSERT_TRUE(fixture->wait_for_requests(1, WAIT));
  fixture.reset();
  auto code = (*started)->wait_exit(WAIT);
  ASSERT_TRUE(code.has_value()) << "curl still waits on a fixture that is gone";
  // Which error curl reports depends on how it sees the connection end, so any failure will do.
  EXPECT_NE(*code, 0);
  // Reads to the end of the output. "000" has no line feed, so no line is returned and the text
  // stays pending.
  EXPECT_EQ((*started)->read_line(WAIT), std::nullopt);
  EXPECT_EQ((*started)->pending_output(), "000");
}

TEST(HttpFixture, MalformedRequestGetsBadRequestWithoutReachingTheHandler) {
  // This handler would answer 200, so a 400 can only come from the fixture itself.
  HttpFixture fixture([](const HttpRequest&) { return HttpResponse{}; });
  // curl sends the target as told; one with a blank breaks the request line.
  auto run = run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--request-target", "/x y", fixture.url("/")});
  EXPECT_EQ(run.out, "400") << run.err;
  // A request that can't be parsed isn't recorded either.
  EXPECT_TRUE(fixture.requests().empty());
}

}  // namespace
}  // namespace orvane
