#include "supervisor/releases.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane-base/text.h"
#include "supervisor/utf8.h"

namespace orvane::supervisor {
namespace {

using nlohmann::json;

constexpr std::string_view asset_prefix = "Orvane-";
constexpr std::string_view full_package_ending = "-Multiplayer-Windows.zip";
constexpr std::string_view sha256_prefix = "sha256:";

std::string string_field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The name endings this system installs for each kind.
std::vector<std::string_view> accepted_endings(PackageKind kind) {
  switch (kind) {
    case PackageKind::WindowsZip:
      return {"-server-windows-x86_64.zip", full_package_ending};
    case PackageKind::LinuxTarGz:
      return {"-server-linux-x86_64.tar.gz"};
  }
  return {};
}

}  // namespace

Asset parse_asset(const json& value) {
  Asset asset;
  if (!value.is_object()) return asset;
  asset.name = string_field(value, "name");
  asset.browser_download_url = string_field(value, "browser_download_url");
  const std::string digest = string_field(value, "digest");
  if (digest.starts_with(sha256_prefix)) asset.digest = ascii_lower(digest.substr(sha256_prefix.size()));
  // Only a whole number that is not negative is a size; 12.0 and -1 are not.
  if (const auto it = value.find("size"); it != value.end() && it->is_number_unsigned()) {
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
    for (const auto& element : *it) release.assets.push_back(parse_asset(element));
  }
  return release;
}

std::expected<std::vector<Release>, std::string> read_release_list(std::string_view answer) {
  // The reader wants UTF-8; what the service sent is taken with its bad bytes replaced.
  const std::string text = lossy_utf8(answer);
  json value;
  try {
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
    if (message != value.end() && message->is_string() && !value.contains("tag_name")) {
      return std::unexpected(fmt::format("GitHub says: {}", escape_line(message->get<std::string>())));
    }
    releases.push_back(parse_release(value));
    return releases;
  }
  return std::unexpected(std::string("GitHub's answer has no releases"));
}

bool is_accepted_asset_name(std::string_view name, PackageKind kind) {
  if (!name.starts_with(asset_prefix)) return false;
  for (const char c : name) {
    // The name becomes a file name and goes into log lines.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  for (const std::string_view ending : accepted_endings(kind)) {
    if (!name.ends_with(ending)) continue;
    // The prefix and the ending may share the hyphen ("Orvane-server-linux-x86_64.tar.gz").
    if (name.size() >= asset_prefix.size() + ending.size() - 1) return true;
  }
  return false;
}

std::vector<const Asset*> matching_assets(const Release& release, PackageKind kind) {
  std::vector<const Asset*> matches;
  for (const Asset& asset : release.assets) {
    if (is_accepted_asset_name(asset.name, kind)) matches.push_back(&asset);
  }
  return matches;
}

std::optional<Asset> pick_asset(const Release& release, PackageKind kind) {
  const auto matches = matching_assets(release, kind);
  if (matches.empty()) return std::nullopt;
  for (const Asset* asset : matches) {
    if (!asset->name.ends_with(full_package_ending)) return *asset;
  }
  return *matches.front();
}

std::optional<Release> newest_release(const std::vector<Release>& releases, PackageKind kind) {
  const Release* best = nullptr;
  std::optional<ReleaseVersion> best_version;
  for (const Release& release : releases) {
    if (release.draft || release.prerelease) continue;
    const auto version = parse_version(release.tag_name);
    if (!version || !pick_asset(release, kind)) continue;
    if (!best_version || *version >= *best_version) {
      best = &release;
      best_version = version;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

bool is_allowed_release_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"') return false;
  }
  if (url.starts_with("https://")) return true;
  for (const std::string_view local : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!url.starts_with(local)) continue;
    // The port and then the path: "http://127.0.0.1:80@elsewhere/" names another host.
    const std::string_view rest = url.substr(local.size());
    const std::string_view port = leading_digits(rest);
    if (port.empty() || port.size() > 5) return false;
    const std::string_view after = rest.substr(port.size());
    return after.empty() || after.front() == '/' || after.front() == '?';
  }
  return false;
}

}  // namespace orvane::supervisor
