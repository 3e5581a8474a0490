// The operator's README as tests read it: its lines, and the pieces of it that an operator
// copies (a table, an example file, a plugin), found under the headings that name them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// The example orvane-server.toml is the first fenced block under this heading, and the plugin
// that gives players voice the first under the voice section's.
inline constexpr std::string_view README_EXAMPLE_HEADING = "### An example orvane-server.toml";
inline constexpr std::string_view README_VOICE_HEADING = "## Voice";

// Empty when the README can't be read.
inline std::vector<std::string> readme_lines() {
  std::ifstream in(ORVANE_README_FILE);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the line just after `heading`; the line count when there is none.
inline std::size_t after_heading(const std::vector<std::string>& lines, std::string_view heading) {
  const auto it = std::find(lines.begin(), lines.end(), heading);
  return it == lines.end() ? lines.size() : static_cast<std::size_t>(it - lines.begin()) + 1;
}

// The text of the first fenced block after `heading` and before the next heading, each line
// ending in a line feed; none when there is no such block.
inline std::optional<std::string> fenced_block_after(const std::vector<std::string>& lines, std::string_view heading) {
  std::size_t i = after_heading(lines, heading);
  while (i < lines.size() && !lines[i].starts_with("```") && !lines[i].starts_with('#')) ++i;
  if (i == lines.size() || !lines[i].starts_with("```")) return std::nullopt;
  std::string text;
  for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) text += lines[i] + "\n";
  if (i == lines.size()) return std::nullopt;
  return text;
}

}  // namespace orvane::test
