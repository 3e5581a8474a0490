// Any answer of the release service: reading never fails unsafely; a refusal is one line
// that says whose answer it was; the releases it gives, written out as JSON, read back the
// same; and the choice of the newest release and its package keeps to the rules it promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "supervisor/fuzz/supervisor_fuzz.h"
#include "supervisor/releases.h"
#include "supervisor/version.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane::supervisor {
namespace {

nlohmann::json release_json(const Release& release) {
  nlohmann::json assets = nlohmann::json::array();
  for (const Asset& asset : release.assets) {
    nlohmann::json element{
        {"name", asset.name}, {"browser_download_url", asset.browser_download_url}, {"size", asset.size}};
    if (asset.digest) element["digest"] = "sha256:" + *asset.digest;
    assets.push_back(std::move(element));
  }
  return {{"tag_name", release.tag_name},
          {"prerelease", release.prerelease},
          {"draft", release.draft},
          {"assets", std::move(assets)}};
}

void check_choice(const std::vector<Release>& releases, PackageKind kind) {
  for (const Release& release : releases) {
    const auto picked = pick_asset(release, kind);
    ORVANE_FUZZ_CHECK(picked.has_value() == !matching_assets(release, kind).empty());
    if (picked) ORVANE_FUZZ_CHECK(is_accepted_asset_name(picked->name, kind));
  }
  const auto newest = newest_release(releases, kind);
  if (!newest) return;
  ORVANE_FUZZ_CHECK(!newest->draft && !newest->prerelease && pick_asset(*newest, kind));
  const auto best = parse_version(newest->tag_name);
  ORVANE_FUZZ_CHECK(best.has_value());
  for (const Release& release : releases) {
    if (release.draft || release.prerelease || !pick_asset(release, kind)) continue;
    const auto version = parse_version(release.tag_name);
    ORVANE_FUZZ_CHECK(!version || *version <= *best);
  }
}

}  // namespace
}  // namespace orvane::supervisor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::supervisor;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto releases = read_release_list(answer);
  if (!releases) {
    const std::string& message = releases.error();
    ORVANE_FUZZ_CHECK(orvane::fuzz::is_one_line_message(message));
    ORVANE_FUZZ_CHECK(message.starts_with("GitHub's answer isn't JSON: ") || message.starts_with("GitHub says: ") ||
                      message == "GitHub's answer has no releases");
    return 0;
  }
  nlohmann::json written = nlohmann::json::array();
  for (const Release& release : *releases) {
    for (const Asset& asset : release.assets) {
      if (asset.digest) ORVANE_FUZZ_CHECK(orvane::ascii_lower(*asset.digest) == *asset.digest);
    }
    // Writing refuses text that is not UTF-8, so this also shows every text read is.
    written.push_back(release_json(release));
  }
  const auto again = read_release_list(written.dump());
  ORVANE_FUZZ_CHECK(again.has_value() && *again == *releases);

  check_choice(*releases, PackageKind::LinuxTarGz);
  check_choice(*releases, PackageKind::WindowsZip);
  return 0;
}
