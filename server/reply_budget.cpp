#include "server/reply_budget.h"

#include <algorithm>

namespace orvane {

void ReplyBudget::begin_batch(std::uint64_t now_us) {
  std::uint64_t elapsed = now_us > window_start_ ? now_us - window_start_ : 0;
  if (elapsed >= WINDOW_US) {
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

}  // namespace orvane
