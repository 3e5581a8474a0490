/*
 * Turns the core's events and the player roster into text for the console. event_line picks a
 * format by the type the variant holds, while status_line joins the roster into one list between
 * the counters. Both only build strings and leave printing to the caller.
 */
#include "server/console_lines.h"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "orvane-base/text.h"

namespace orvane {

std::string event_line(const ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, server_event::Joined>) {
          return fmt::format("join  #{} {} from {}", e.id, debug_quote(e.name), e.addr);
        } else if constexpr (std::is_same_v<T, server_event::Left>) {
          return fmt::format("leave #{} {} ({})", e.id, debug_quote(e.name), one_line(e.reason));
        } else if constexpr (std::is_same_v<T, server_event::Refused>) {
          return fmt::format("refused {}: {}: {}", e.addr, refuse_reason_name(e.reason), one_line(e.text));
        } else if constexpr (std::is_same_v<T, server_event::Chat>) {
          return fmt::format("chat  #{}: {}", e.id, one_line(e.text));
        } else if constexpr (std::is_same_v<T, server_event::World>) {
          // A player that is its own host is tested first: id 3 with host 3 hosts, host 0 has
          // none, and host 5 gives "world #3 follows #5".
          if (e.host == e.id) {
            return fmt::format("world #{} hosts its own area", e.id);
          }
          if (e.host == 0) {
            return fmt::format("world #{} has no host in reach", e.id);
          }
          return fmt::format("world #{} follows #{}", e.id, e.host);
        } else {
          // A new type in ServerEvent without a branch above stops the build here instead of being
          // printed as a permission line.
          static_assert(std::is_same_v<T, server_event::Perm>);
          return fmt::format("perm  #{} {}: {}", e.id, one_line(e.node), one_line(e.outcome));
        }
      },
      event);
}

std::string status_line(const std::vector<RosterEntry>& roster, std::uint64_t bad_datagrams,
                        std::uint64_t unrelayed_events) {
  std::string list = "[";
  // The separator goes before each entry but the first, so an empty roster gives "[]".
  for (std::size_t i = 0; i < roster.size(); ++i) {
    if (i > 0) {
      list += ", ";
    }
    list += fmt::format("({}, {})", roster[i].id, debug_quote(roster[i].name));
  }
  list += ']';
  return fmt::format("status: {} players {}, {} bad datagrams, {} unrelayed events", roster.size(), list, bad_datagrams,
                     unrelayed_events);
}

}  // namespace orvane
