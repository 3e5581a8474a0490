// Any supervisor.conf: reading never fails unsafely; every entry is a trimmed key without "="
// or "#" and a value without "#" or outer quotes, and the entries written back as
// `key = "value"` lines read back the same; and the settings made from it, under any of a
// few command lines, stay within their bounds.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-base/text.h"
#include "supervisor/setup.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane::supervisor {
namespace {

// Command lines that leave the settings to the file, and ones that override them with odd
// values.
const std::array<std::vector<std::string>, 4> command_lines{{
    {"orvane-supervisor", "--config", "orvane-server.toml"},
    {"orvane-supervisor", "--config", "x", "--every-minutes", "0", "--health-seconds", "18446744073709551615"},
    {"orvane-supervisor", "--no-update", "--every-minutes", "+99999999999", "--first-check-seconds", "-1"},
    {"orvane-supervisor", "--releases-url", "http://127.0.0.1:9/", "--first-check-seconds", "18446744073709551615"},
}};

void check_settings(std::string_view conf, const std::vector<std::string>& arguments, bool test_mode,
                    std::uint64_t pid) {
  Setup setup;
  resolve_settings(setup, arguments, conf, test_mode, pid);
  using std::chrono::seconds;
  const auto longest = seconds(static_cast<std::int64_t>(max_check_minutes * 60));
  ORVANE_FUZZ_CHECK(setup.check_interval >= (test_mode ? seconds(60) : seconds(15 * 60)));
  ORVANE_FUZZ_CHECK(setup.check_interval <= longest + seconds(300));
  ORVANE_FUZZ_CHECK(setup.first_check_delay >= seconds(0) && setup.first_check_delay <= longest + seconds(300));
  ORVANE_FUZZ_CHECK(setup.health_period >= seconds(0) && setup.health_period <= longest);
  ORVANE_FUZZ_CHECK(!setup.releases_url.empty() || conf.find("releases_url") != std::string_view::npos);
}

}  // namespace
}  // namespace orvane::supervisor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::supervisor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = parse_conf(text);

  std::string written;
  for (const auto& [key, value] : entries) {
    ORVANE_FUZZ_CHECK(key.find_first_of("=#\n") == std::string::npos);
    ORVANE_FUZZ_CHECK(orvane::trim_white_space(key) == key);
    ORVANE_FUZZ_CHECK(value.find_first_of("#\n") == std::string::npos);
    ORVANE_FUZZ_CHECK(!value.starts_with('"') && !value.ends_with('"'));
    written += key + " = \"" + value + "\"\r\n";
  }
  ORVANE_FUZZ_CHECK(parse_conf(written) == entries);

  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    check_settings(text, command_lines[i], i % 2 == 1, size * 7919);
  }
  return 0;
}
