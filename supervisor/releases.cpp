/*
 * Runs curl as a child process to fetch the release list and packages, and turns what it leaves
 * behind into releases, a file on disk or a short error text. fetch_releases hands curl's standard
 * output to read_release_list, which builds the Release and Asset values. newest_release then
 * chooses among them, asking pick_asset whether a release has a package for the wanted kind.
 * download_asset takes the chosen asset through the announced size, the transfer and the digest,
 * in that order. No state is kept between calls, and failures come back as text in std::expected.
 */
#include "supervisor/releases.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane-base/process.h"
#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

using nlohmann::json;

constexpr std::string_view asset_prefix = "Orvane-";
// pick_asset falls back to a name with this ending only when no other accepted name matches.
constexpr std::string_view full_package_ending = "-Multiplayer-Windows.zip";
constexpr std::string_view sha256_prefix = "sha256:";
constexpr std::string_view curl_program = "curl";
constexpr std::string_view user_agent = "User-Agent: OrvaneMP-server-supervisor";
// curl's own limits, and ours a little beyond them in case curl does not end by itself.
constexpr int list_seconds = 30;
constexpr int download_seconds = 900;
// Added to curl's own limit in run_curl: a download gets 900 seconds from curl and 915 from
// run_child, so curl normally ends first and reports its own reason.
constexpr std::chrono::seconds run_margin{15};
// How much of curl's standard error is kept for a message.
constexpr std::size_t curl_error_limit = 4096;

// A missing key and a value of another type (null, a number) both give the empty string, so an odd
// answer doesn't throw here.
std::string string_field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the string "true", a number or a missing key gives false.
bool bool_field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Everything but the address: this is an address for plain http on this machine, https for
// everything else, and redirects only ever to https.
std::vector<std::string> common_arguments(std::string_view url) {
  const bool local_http = url.starts_with("http://");
  // -q must stay the first argument, or curl reads the user's own configuration file. -sS drops
  // the progress meter but keeps error messages, which curl_error_text needs, and -L follows
  // redirects. The "=" replaces curl's set of allowed protocols instead of adding to it.
  return {"-q", "-sSL", "--proto", local_http ? "=http,https" : "=https", "--proto-redir", "=https"};
}

// The name endings this system installs for each kind.
std::vector<std::string_view> accepted_endings(PackageKind kind) {
  switch (kind) {
    case PackageKind::WindowsZip:
      return {"-server-windows-x86_64.zip", full_package_ending};
    case PackageKind::LinuxTarGz:
      return {"-server-linux-x86_64.tar.gz"};
  }
  // Reached only by a value outside the enumerators; the empty list makes is_accepted_asset_name
  // refuse every name.
  return {};
}

}  // namespace

Asset parse_asset(const json& value) {
  Asset asset;
  if (!value.is_object()) return asset;
  asset.name = string_field(value, "name");
  asset.browser_download_url = string_field(value, "browser_download_url");
  const std::string digest = string_field(value, "digest");
  // Lower-cased because check_digest compares it as text with the lower-case output of
  // sha256_file_hex: "sha256:AB12" is kept as "ab12". Without the prefix the digest stays unset
  // and check_digest has nothing to compare.
  if (digest.starts_with(sha256_prefix)) asset.digest = ascii_lower(digest.substr(sha256_prefix.size()));
  // Only a whole number that is not negative is a size; 12.0 and -1 are not.
  if (const auto it = value.find("size"); it != value.end() && it->is_number_unsigned()) {
    // When this is skipped the size stays 0, which passes the early test in download_asset; the
    // file's real size is then measured in download.
    asset.size = it->get<std::uint64_t>();
  }
  return asset;
}

Release parse_release(const json& value) {
  Release release;
  if (!value.is_object()) return release;
  release.tag_name = string_field(value, "tag_name");
  release.prerelease = bool_field(value, "prerelease");
  release.draft = bool_field(value, "draft");
  if (const auto it = value.find("assets"); it != value.end() && it->is_array()) {
    // An element that is not an object still adds an Asset with an empty name.
    // is_accepted_asset_name refuses it because the prefix is missing.
    for (const auto& element : *it) release.assets.push_back(parse_asset(element));
  }
  return release;
}

std::expected<std::vector<Release>, std::string> read_release_list(std::string_view answer) {
  // The reader wants UTF-8; what the service sent is taken with its bad bytes replaced.
  const std::string text = to_valid_utf8(answer);
  json value;
  try {
    // json::parse throws on malformed text; the exception is turned into the error value here, so
    // callers see only std::expected. Its message may quote the input, hence escape_line.
    value = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("GitHub's answer isn't JSON: {}", escape_line(e.what())));
  }
  std::vector<Release> releases;
  if (value.is_array()) {
    for (const auto& element : value) releases.push_back(parse_release(element));
    return releases;
  }
  if (value.is_object()) {
    const auto message = value.find("message");
    // An object with a "message" is an error only when it has no "tag_name"; with both it is read
    // as a release.
    if (message != value.end() && message->is_string() && !value.contains("tag_name")) {
      return std::unexpected(fmt::format("GitHub says: {}", escape_line(message->get<std::string>())));
    }
    // Any other object counts as one release, even {}, which gives a list holding one Release with
    // default fields.
    releases.push_back(parse_release(value));
    return releases;
  }
  return std::unexpected(std::string("GitHub's answer has no releases"));
}

bool is_accepted_asset_name(std::string_view name, PackageKind kind) {
  if (!name.starts_with(asset_prefix)) return false;
  for (const Utf8Char ch : Utf8Chars(name)) {
    // The name becomes a file name and goes into log lines.
    if (ch.code && (*ch.code == '/' || *ch.code == '\\' || *ch.code == ':' || is_control_char(*ch.code))) return false;
  }
  // The prefix has 7 characters and the Linux ending 27, so the shortest accepted Linux name has 7
  // + 27 - 1 = 33, which is exactly the length of "Orvane-server-linux-x86_64.tar.gz".
  for (const std::string_view ending : accepted_endings(kind)) {
    if (!name.ends_with(ending)) continue;
    // The prefix and the ending may share the hyphen ("Orvane-server-linux-x86_64.tar.gz").
    if (name.size() >= asset_prefix.size() + ending.size() - 1) return true;
  }
  return false;
}

// The pointers lead into `release.assets`: they hold only while the release lives and its asset
// list is not changed.
std::vector<const Asset*> matching_assets(const Release& release, PackageKind kind) {
  std::vector<const Asset*> matches;
  for (const Asset& asset : release.assets) {
    if (is_accepted_asset_name(asset.name, kind)) matches.push_back(&asset);
  }
  return matches;
}

// Returns a copy, so the result may outlive `release`, unlike the pointers from matching_assets.
std::optional<Asset> pick_asset(const Release& release, PackageKind kind) {
  const auto matches = matching_assets(release, kind);
  if (matches.empty()) return std::nullopt;
  for (const Asset* asset : matches) {
    if (!asset->name.ends_with(full_package_ending)) return *asset;
  }
  // Reached only when every match is a full package. For LinuxTarGz the loop above returns the
  // first match, since no accepted name there ends in ".zip".
  return *matches.front();
}

// One pass keeps a pointer to the best release so far and copies only the winner at the end.
std::optional<Release> newest_release(const std::vector<Release>& releases, PackageKind kind) {
  const Release* best = nullptr;
  std::optional<ReleaseVersion> best_version;
  for (const Release& release : releases) {
    if (release.draft || release.prerelease) continue;
    const auto version = parse_version(release.tag_name);
    // A release without a package for `kind` is passed over whatever its version, so an older
    // release that has one can win.
    if (!version || !pick_asset(release, kind)) continue;
    // ">=" lets a later entry of the same version replace an earlier one; ">" would keep the
    // first.
    if (!best_version || *version >= *best_version) {
      best = &release;
      best_version = version;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace orvane::supervisor

namespace orvane::supervisor {

namespace {

// The length of " after 12 ms" or " after 30001 milliseconds" at the start of `text`, else 0.
std::size_t elapsed_time_length(std::string_view text) {
  // For " after 12 ms" the 7 characters of this text and 2 digits put `end` at 9; the unit adds 3,
  // so the result is 12.
  constexpr std::string_view after = " after ";
  if (!text.starts_with(after)) return 0;
  std::size_t end = after.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end == after.size()) return 0;
  for (const std::string_view unit : {std::string_view(" ms"), std::string_view(" milliseconds")}) {
    if (!text.substr(end).starts_with(unit)) continue;
    const std::size_t stop = end + unit.size();
    // A letter right after the unit means a longer word: " after 12 msgs" is kept. The cast is
    // needed because std::isalpha is undefined for negative char values.
    if (stop == text.size() || !std::isalpha(static_cast<unsigned char>(text[stop]))) return stop;
  }
  return 0;
}

}  // namespace

std::string curl_error_text(std::string_view err) {
  const std::string line = escape_line(trim_white_space(to_valid_utf8(err)));
  // How long the attempt took differs from one try to the next, and the same failure must read
  // the same each time: a failure is only logged again when its text changes.
  std::string text;
  text.reserve(line.size());
  const std::string_view rest(line);
  // Each position is tried, so every elapsed time in the line is dropped: "port 443 after 3 ms:
  // refused" becomes "port 443: refused".
  for (std::size_t at = 0; at < rest.size();) {
    if (const std::size_t skip = elapsed_time_length(rest.substr(at))) {
      at += skip;
      continue;
    }
    text.push_back(rest[at]);
    ++at;
  }
  return text;
}

// There is no --fail here: an HTTP error status still gives exit code 0 and its body on standard
// output, where read_release_list can pick out the service's message.
std::vector<std::string> release_list_arguments(std::string_view url) {
  std::vector<std::string> args = common_arguments(url);
  for (std::string arg :
       {std::string("--max-time"), std::to_string(list_seconds), std::string("--max-filesize"),
        std::to_string(release_list_limit), std::string("-H"), std::string("Accept: application/vnd.github+json"),
        std::string("-H"), std::string(user_agent), std::string("--url"), std::string(url)}) {
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> download_arguments(std::string_view url, const std::filesystem::path& destination,
                                            std::uint64_t limit) {
  // With --fail an HTTP error status becomes a failing exit code, so an error page is not taken
  // for a package. The address follows --url, so it is read as an address whatever character it
  // begins with.
  std::vector<std::string> args = common_arguments(url);
  for (std::string arg :
       {std::string("--fail"), std::string("--max-time"), std::to_string(download_seconds),
        // Less than a byte a second over the stall limit is a transfer that stopped moving.
        std::string("--speed-limit"), std::string("1"), std::string("--speed-time"),
        std::to_string(download_stall_limit.count()), std::string("--max-filesize"), std::to_string(limit), std::string("-H"), std::string(user_agent),
        std::string("-o"), destination.string(), std::string("--url"), std::string(url)}) {
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// The error covers only a curl that couldn't be run. A run that was stopped, timed out or exited
// with a failure still comes back as a result, so callers must look at those fields themselves.
std::expected<RunResult, std::string> run_curl(std::vector<std::string> arguments, std::chrono::seconds limit,
                                               std::size_t output_limit, const TransferWatch& watch) {
  ChildOptions options;
  options.argv.emplace_back(curl_program);
  for (auto& arg : arguments) options.argv.push_back(std::move(arg));
  auto result = run_child(options, {}, limit + run_margin, output_limit, RunWatch{transfer_watch_every, watch});
  if (!result) return std::unexpected(fmt::format("couldn't run curl: {}", result.error()));
  return result;
}

}  // namespace

std::expected<std::vector<Release>, std::string> fetch_releases(std::string_view url, const TransferWatch& watch) {
  // Checked before curl is started, so a refused address causes no request.
  if (!is_allowed_release_url(url)) {
    return std::unexpected(fmt::format("the release list address must be https: {}", debug_quote(url)));
  }
  // One byte past the limit tells a list that is too long from one that just fits.
  auto result =
      run_curl(release_list_arguments(url), std::chrono::seconds(list_seconds), release_list_limit + 1, watch);
  if (!result) return std::unexpected(std::move(result.error()));
  // `stopped` and `timed_out` are tested before the exit code, so a curl ended from this side gets
  // its own message instead of whatever it left on standard error.
  if (result->stopped) return std::unexpected(fmt::format("couldn't reach GitHub: {}", transfer_stopped_text));
  if (result->timed_out) return std::unexpected(std::string("couldn't reach GitHub: no answer in time"));
  if (result->exit_code != 0) {
    return std::unexpected(fmt::format("couldn't reach GitHub: {}", curl_error_text(result->err)));
  }
  // The limit is 8388608 bytes: an answer of exactly that size passes, one of 8388609 is refused.
  if (result->out_truncated || result->out.size() > release_list_limit) {
    return std::unexpected(fmt::format("GitHub's answer is larger than {} bytes", release_list_limit));
  }
  return read_release_list(result->out);
}

std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& destination,
                                          std::uint64_t limit, const TransferWatch& watch) {
  if (!is_allowed_release_url(url)) {
    return std::unexpected(fmt::format("download failed: the address must be https: {}", debug_quote(url)));
  }
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would fail.
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // The body goes to `destination` through -o, so a small output limit is enough.
  auto result = run_curl(download_arguments(url, destination, limit), std::chrono::seconds(download_seconds),
                         curl_error_limit, watch);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->timed_out || result->stopped || result->exit_code != 0) {
    // What a failed transfer left behind is of no use to anyone.
    std::filesystem::remove(destination, ec);
    if (result->stopped) return std::unexpected(fmt::format("download failed: {}", transfer_stopped_text));
    if (result->timed_out) return std::unexpected(std::string("download failed: no answer in time"));
    return std::unexpected(fmt::format("download failed: {}", curl_error_text(result->err)));
  }
  // curl can only refuse a size it learns in advance; a longer stream is caught here.
  const auto size = std::filesystem::file_size(destination, ec);
  if (ec) return std::unexpected(fmt::format("download failed: {}", ec.message()));
  if (size > limit) {
    std::filesystem::remove(destination, ec);
    return std::unexpected(fmt::format("download failed: larger than {} bytes", limit));
  }
  return {};
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  // "e" closes the descriptor in programs started meanwhile, such as curl. The unique_ptr closes
  // the file on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1) {
      return std::unexpected(std::string("SHA-256 is not available"));
    }
    // A short read means the end of the file or a read error; std::ferror below tells them apart.
    // Without that test a failed read would give the digest of only part of the file.
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(EIO)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::string hex;
  // SHA-256 gives 32 bytes, so 64 digits. The padding matters: the byte 10 must become "0a", not
  // "a".
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<void, std::string> check_digest(const Asset& asset, const std::filesystem::path& path) {
  if (!asset.digest) return {};
  auto actual = sha256_file_hex(path);
  // A file that can't be read is reported but left in place; only a mismatch deletes it.
  if (!actual) return std::unexpected(std::move(actual.error()));
  if (*actual == *asset.digest) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return std::unexpected(
      fmt::format("{} doesn't match GitHub's SHA-256 for it; deleted, trying again next time", asset.name));
}

std::expected<void, std::string> download_asset(const Asset& asset, const std::filesystem::path& destination,
                                                std::uint64_t limit, const TransferWatch& watch) {
  // This is the size the release list announces. It only saves a pointless request; download
  // measures what really arrived.
  if (asset.size > limit) {
    return std::unexpected(fmt::format("download failed: {} is larger than {} bytes", asset.name, limit));
  }
  if (auto downloaded = download(asset.browser_download_url, destination, limit, watch); !downloaded) {
    return downloaded;
  }
  return check_digest(asset, destination);
}

}  // namespace orvane::supervisor
