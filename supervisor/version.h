// Release versions: three dotted numbers, read out of tags, listening lines and the update
// folder's files.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::supervisor {

// Major, minor, patch; ordered field by field, major first.
struct ReleaseVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// The first place in the text where three dotted numbers start ("v1.2.3" -> 1.2.3,
// "0.1.97-beta" -> 0.1.97, "2024 release 1.4.0" -> 1.4.0, "1.2" -> none).
std::optional<ReleaseVersion> parse_version(std::string_view text);

// The digits 0 to 9 at the start of the text.
std::string_view leading_digits(std::string_view text);

// "{}.{}.{}".
std::string format_version(const ReleaseVersion& version);

}  // namespace orvane::supervisor
