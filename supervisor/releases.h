// The release-service client: the release list and package downloads, each a run of the curl
// program, and the choice of the newest usable release and its package for this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvane-base/url.h"
#include "supervisor/version.h"

namespace orvane::supervisor {

// Which release package this system installs; the kind is never guessed from a file name.
enum class PackageKind { WindowsZip, LinuxTarGz };

// The package kind of this platform.
inline constexpr PackageKind native_package_kind = PackageKind::LinuxTarGz;

// One downloadable file of a release.
struct Asset {
  std::string name;
  std::string browser_download_url;
  std::optional<std::string> digest;  // SHA-256 as lower-case hexadecimal, from "sha256:..."
  std::uint64_t size = 0;
  bool operator==(const Asset&) const = default;
};

// One element of the release list.
struct Release {
  std::string tag_name;
  std::vector<Asset> assets;
  bool prerelease = false;
  bool draft = false;
  bool operator==(const Release&) const = default;
};

// The largest release list read; a longer answer is refused, not held.
inline constexpr std::size_t release_list_limit = 8 * 1024 * 1024;
// The largest package downloaded; a larger one is refused and its partial file removed.
inline constexpr std::uint64_t download_limit = 512ull * 1024 * 1024;

// A download that moves no bytes for this long ends as failed; one that moves slowly keeps its
// whole time limit.
inline constexpr std::chrono::seconds download_stall_limit{60};

// Asked about every `transfer_watch_every` while curl runs, so the caller can do its own work
// meanwhile; false ends the transfer at once (its curl killed). None: the transfer just runs.
using TransferWatch = std::function<bool()>;
inline constexpr std::chrono::milliseconds transfer_watch_every{250};
// The error of a transfer that its watch ended.
inline constexpr std::string_view transfer_stopped_text = "stopped before it was done";

// One element of the answer; a value that is not an object gives every field its default.
Release parse_release(const nlohmann::json& value);
Asset parse_asset(const nlohmann::json& value);

// The release list out of the service's answer: an array of releases, one release object, or
// the service's own error message.
std::expected<std::vector<Release>, std::string> read_release_list(std::string_view answer);

// True for an asset name this system installs for `kind`: "Orvane-" at the start, the kind's
// ending at the end, nothing in it that could leave a folder or break a line.
bool is_accepted_asset_name(std::string_view name, PackageKind kind);

// The assets of `release` whose names are accepted for `kind`, in the release's order.
std::vector<const Asset*> matching_assets(const Release& release, PackageKind kind);

// The first matching server package; the first full package when there is no other; none.
std::optional<Asset> pick_asset(const Release& release, PackageKind kind);

// The highest-versioned release that is neither a draft nor a prerelease, has a version in its
// tag and a package for `kind`; among equal versions the later in the list.
std::optional<Release> newest_release(const std::vector<Release>& releases, PackageKind kind);

// The curl arguments (after the program name) of the two requests.
std::vector<std::string> release_list_arguments(std::string_view url);
std::vector<std::string> download_arguments(std::string_view url, const std::filesystem::path& destination,
                                            std::uint64_t limit);

// curl's standard error as one line for a message: trimmed, escaped, and without the time the
// attempt took (" after 3 ms"), so one failure always reads the same.
std::string curl_error_text(std::string_view err);

// Fetches and reads the release list.
std::expected<std::vector<Release>, std::string> fetch_releases(std::string_view url,
                                                                const TransferWatch& watch = {});

// Downloads `url` into `destination` (its folder made when missing); a file over `limit` bytes
// is refused and removed.
std::expected<void, std::string> download(std::string_view url, const std::filesystem::path& destination,
                                          std::uint64_t limit = download_limit, const TransferWatch& watch = {});

// SHA-256 of a file as 64 lower-case hexadecimal digits, read in pieces; the error is the
// system's text.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// Checks a downloaded file against the asset's digest (an asset without one passes); a file
// that does not match is deleted.
std::expected<void, std::string> check_digest(const Asset& asset, const std::filesystem::path& path);

// Downloads an asset (refusing one that says it is over `limit` before asking for it) and
// checks its digest.
std::expected<void, std::string> download_asset(const Asset& asset, const std::filesystem::path& destination,
                                                std::uint64_t limit = download_limit,
                                                const TransferWatch& watch = {});

}  // namespace orvane::supervisor
