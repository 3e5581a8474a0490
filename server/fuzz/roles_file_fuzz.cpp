// Any roles file: reading never fails unsafely and keeps every name within its bound; the
// roles and bans it gave, written out, read back the same with no line skipped, and that
// text is a fixed point of writing and reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-proto/events.h"
#include "server/perms.h"
#include "server/roles_file.h"
#include "testing/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Perms perms{PermsConfig{}};
  const auto first = apply_roles_file(perms, text);
  ORVANE_FUZZ_CHECK(first.shown.size() <= SKIPPED_LINES_SHOWN);
  for (const auto& [name, role] : perms.roles) ORVANE_FUZZ_CHECK(!name.empty() && name.size() <= PLAYER_NAME_BYTES);
  for (const auto& name : perms.banned) ORVANE_FUZZ_CHECK(!name.empty() && name.size() <= PLAYER_NAME_BYTES);

  const std::string written = roles_file_text(perms);
  Perms again{PermsConfig{}};
  const auto skipped = apply_roles_file(again, written);
  ORVANE_FUZZ_CHECK(skipped.empty() && skipped.more == 0);
  ORVANE_FUZZ_CHECK(again.roles == perms.roles);
  ORVANE_FUZZ_CHECK(again.banned == perms.banned);
  ORVANE_FUZZ_CHECK(roles_file_text(again) == written);
  return 0;
}
