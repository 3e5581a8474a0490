// Any SHA256SUMS.txt: reading never fails unsafely; the list is its lines read one by one,
// whatever line ends they have; every entry has 64 lower-case digits and a name in its normal
// form (forward slashes, no "." part), and written out in the usual format it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/package.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane::supervisor {
namespace {

bool is_lower_hex(std::string_view digits) {
  if (digits.size() != 64) return false;
  for (const char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text with every line feed made a carriage return and a line feed.
std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace
}  // namespace orvane::supervisor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::supervisor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<SumsEntry> entries = parse_sums(text);

  std::vector<SumsEntry> by_line;
  for (std::size_t start = 0;;) {
    const std::size_t feed = text.find('\n', start);
    if (auto entry = parse_sums_line(text.substr(start, feed == std::string_view::npos ? feed : feed - start))) {
      by_line.push_back(std::move(*entry));
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  ORVANE_FUZZ_CHECK(entries == by_line);
  ORVANE_FUZZ_CHECK(parse_sums(with_crlf(text)) == entries);

  std::string written;
  for (const SumsEntry& entry : entries) {
    ORVANE_FUZZ_CHECK(is_lower_hex(entry.digest));
    ORVANE_FUZZ_CHECK(!entry.name.empty() && entry.name.find_first_of("\\\n") == std::string::npos);
    ORVANE_FUZZ_CHECK(!entry.name.ends_with('\r'));
    ORVANE_FUZZ_CHECK(normal_entry_name(entry.name) == entry.name);
    written += entry.digest + (entry.name.size() % 2 == 0 ? "  " : " *") + entry.name + "\n";
  }
  ORVANE_FUZZ_CHECK(parse_sums(written) == entries);
  return 0;
}
