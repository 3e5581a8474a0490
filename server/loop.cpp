#include "server/loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "orvane-base/elapsed.h"
#include "orvane-base/text.h"
#include "server/console.h"

namespace orvane {

void ReplyBudget::begin_batch(std::uint64_t now_us) {
  if (elapsed_us(now_us, window_start_) >= WINDOW_US) {
    answered_.clear();
    replies_ = 0;
    window_start_ = now_us;
  }
}

ReplyBudget::Verdict ReplyBudget::info(const SocketAddr& addr) {
  if (replies_ >= MAX_REPLIES) {
    return Verdict::Drop;
  }
  if (std::find(answered_.begin(), answered_.end(), addr) != answered_.end()) {
    return Verdict::Skip;
  }
  answered_.push_back(addr);
  ++replies_;
  return Verdict::Send;
}

ReplyBudget::Verdict ReplyBudget::feed(bool private_lobby) {
  if (replies_ >= MAX_REPLIES) {
    return Verdict::Drop;
  }
  if (private_lobby) {
    return Verdict::Skip;
  }
  ++replies_;
  return Verdict::Send;
}

void TickSchedule::advance(std::uint64_t now_us) {
  next_ += INTERVAL_US;
  if (next_ < now_us) {
    next_ = now_us + INTERVAL_US;
  }
}

std::string event_line(const ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, server_event::Joined>) {
          return fmt::format("join  #{} {} from {}", e.id, debug_quote(e.name), e.addr);
        } else if constexpr (std::is_same_v<T, server_event::Left>) {
          return fmt::format("leave #{} {} ({})", e.id, debug_quote(e.name), one_line(e.reason));
        } else if constexpr (std::is_same_v<T, server_event::Refused>) {
          return fmt::format("refused {}: {}: {}", e.addr, refuse_reason_name(e.reason),
                             one_line(e.text));
        } else if constexpr (std::is_same_v<T, server_event::Chat>) {
          return fmt::format("chat  #{}: {}", e.id, one_line(e.text));
        } else if constexpr (std::is_same_v<T, server_event::World>) {
          if (e.host == e.id) {
            return fmt::format("world #{} hosts its own area", e.id);
          }
          if (e.host == 0) {
            return fmt::format("world #{} has no host in reach", e.id);
          }
          return fmt::format("world #{} follows #{}", e.id, e.host);
        } else {
          static_assert(std::is_same_v<T, server_event::Perm>);
          return fmt::format("perm  #{} {}: {}", e.id, one_line(e.node), one_line(e.outcome));
        }
      },
      event);
}

std::string status_line(const std::vector<RosterEntry>& roster, std::uint64_t bad_datagrams,
                        std::uint64_t unrelayed_events) {
  std::string list = "[";
  for (std::size_t i = 0; i < roster.size(); ++i) {
    if (i > 0) {
      list += ", ";
    }
    list += fmt::format("({}, {})", roster[i].id, debug_quote(roster[i].name));
  }
  list += ']';
  return fmt::format("status: {} players {}, {} bad datagrams, {} unrelayed events", roster.size(),
                     list, bad_datagrams, unrelayed_events);
}

}  // namespace orvane
