// The shared budget of the replies to the connectionless info and feed queries, kept apart
// from the socket so it can be driven with injected time.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane-net/socket_addr.h"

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

}  // namespace orvane
