#include "supervisor/version.h"

#include <fmt/format.h>

#include "orvane-base/text.h"

namespace orvane::supervisor {
namespace {

// Three dotted numbers at the very start of `text`: the first two pieces whole, the third by
// its leading digits (the third piece keeps any further dots).
std::optional<ReleaseVersion> version_at(std::string_view text) {
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  const std::size_t second_dot = text.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos) return std::nullopt;
  const auto major = parse_unsigned_as<std::uint16_t>(text.substr(0, first_dot));
  const auto minor = parse_unsigned_as<std::uint16_t>(text.substr(first_dot + 1, second_dot - first_dot - 1));
  const std::string_view patch_digits = leading_digits(text.substr(second_dot + 1));
  const auto patch = patch_digits.empty() ? std::nullopt : parse_unsigned_as<std::uint16_t>(patch_digits);
  if (!major || !minor || !patch) return std::nullopt;
  return ReleaseVersion{*major, *minor, *patch};
}

}  // namespace

std::string_view leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  return text.substr(0, n);
}

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_ascii_digit(text[pos])) {
      ++pos;
      continue;
    }
    if (auto version = version_at(text.substr(pos))) return version;
    // Not here: step over the whole run of digits and dots that starts here.
    while (pos < text.size() && (is_ascii_digit(text[pos]) || text[pos] == '.')) ++pos;
  }
  return std::nullopt;
}

std::string format_version(const ReleaseVersion& version) {
  return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

}  // namespace orvane::supervisor
