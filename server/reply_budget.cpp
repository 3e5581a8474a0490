/*
 * Meters replies in fixed windows: begin_batch clears the shared count and the answered addresses
 * once a window has run out, and info and feed charge each reply they allow to that count.
 */
#include "server/reply_budget.h"

#include <algorithm>

#include "orvane-base/elapsed.h"

namespace orvane {

void ReplyBudget::begin_batch(std::uint64_t now_us) {
  if (elapsed_us(now_us, window_start_) >= WINDOW_US) {
    answered_.clear();
    replies_ = 0;
    window_start_ = now_us;
  }
}

ReplyBudget::Verdict ReplyBudget::info(const SocketAddr& addr) {
  // Checked before the address, so a spent budget ends the batch even for a repeated query.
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
