// Any configuration file: reading never fails unsafely; a file that reads gives values
// within their bounds, and one that does not names a line of the file in a message that
// stays on one console line with nothing to escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/config.h"
#include "server/console.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = read_config(text);
  if (!config) {
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    ORVANE_FUZZ_CHECK(config.error().line >= 1 && config.error().line <= lines);
    ORVANE_FUZZ_CHECK(!config.error().message.empty());
    ORVANE_FUZZ_CHECK(one_line(config.error().message) == config.error().message);
    return 0;
  }
  ORVANE_FUZZ_CHECK(fuzz::characters(config->name) <= 48);
  ORVANE_FUZZ_CHECK(fuzz::characters(config->description) <= 200);
  ORVANE_FUZZ_CHECK(config->tags.size() <= 5);
  for (const auto& tag : config->tags) ORVANE_FUZZ_CHECK(!tag.empty() && fuzz::characters(tag) <= 20);
  ORVANE_FUZZ_CHECK(config->max_players >= 1 && config->max_players <= 16);
  ORVANE_FUZZ_CHECK(config->clock_start < 1440);
  ORVANE_FUZZ_CHECK(config->list_url.empty() || is_list_url_allowed(config->list_url));
  return 0;
}
