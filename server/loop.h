// The main loop's pure parts, kept apart from its sockets so they can be driven with
// injected time: the shared reply budget of the info and feed queries, the tick grid, and
// the console lines of the core's events and of the status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane-net/socket_addr.h"
#include "orvane-proto/packet.h"
#include "server/core_events.h"

namespace orvane {

// At most 20 info and feed replies together in each window of at least a second, and at
// most one info reply per socket address in a window; queries over it are dropped.
class ReplyBudget {
 public:
  static constexpr std::uint32_t MAX_REPLIES = 20;
  static constexpr std::uint64_t WINDOW_US = 1'000'000;

  enum class Verdict : std::uint8_t {
    Send,  // answer this query (it has been counted)
    Skip,  // leave this query unanswered and go on with the next
    Drop,  // the budget is spent: drop this query and every one after it
  };

  // Starts a new window when the current one is a second old or older; called with a fresh
  // time before each batch of queries.
  void begin_batch(std::uint64_t now_us);

  // An info query from `addr`.
  Verdict info(const SocketAddr& addr);

  // A feed query; a private lobby answers none.
  Verdict feed(bool private_lobby);

  std::uint32_t replies_in_window() const { return replies_; }

 private:
  std::uint64_t window_start_ = 0;
  std::uint32_t replies_ = 0;
  std::vector<SocketAddr> answered_;
};

// The 20 Hz tick on absolute server time: every 50 ms on a fixed grid while the loop keeps
// up; after falling more than a tick behind, the grid restarts from the late tick and the
// missed ticks are not made up.
class TickSchedule {
 public:
  static constexpr std::uint64_t INTERVAL_US = 50'000;

  explicit TickSchedule(std::uint64_t first_due_us) : next_(first_due_us) {}

  bool due(std::uint64_t now_us) const { return now_us >= next_; }

  // Moves the due time on after a tick that ran at `now_us`.
  void advance(std::uint64_t now_us);

  std::uint64_t next_due() const { return next_; }

 private:
  std::uint64_t next_;
};

// The console line of one core event. Texts that come from players (chat, refusal texts,
// permission nodes and outcomes) go through one_line, so they can never start a line of
// their own.
std::string event_line(const ServerEvent& event);

// "status: {} players [(id, "name"), ...], {} bad datagrams, {} unrelayed events".
std::string status_line(const std::vector<RosterEntry>& roster, std::uint64_t bad_datagrams,
                        std::uint64_t unrelayed_events);

}  // namespace orvane
