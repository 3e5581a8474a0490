// Voice state fixtures: a clock the test moves, a voice server handle with scripted
// randomness, and sessions put straight into the state (as a sign-in leaves them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "server/tests/core_fixture.h"
#include "server/voice/state.h"

namespace orvane::test {

class ManualClock final : public VoiceClock {
 public:
  VoiceInstant now() const override { return base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

 private:
  VoiceInstant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

struct VoiceFixture {
  VoiceFixture() {
    voice.fingerprint_hex = std::string(64, 'f');
    voice.default_range = 20.0f;
    voice.max_users = 16;
    voice.port = 40000;
    voice.clock = clock;
    auto source = std::make_shared<ScriptedRandom>();
    random = source.get();
    voice.random = source;
  }

  // Inserts a signed-in session for `player` and returns its id.
  std::uint32_t add_session(std::uint8_t player, std::string name = "voice") {
    const std::uint32_t id = voice.next_session->fetch_add(1);
    std::scoped_lock lock(voice.state->mutex);
    VoiceSession session;
    session.name = std::move(name);
    session.player = player;
    session.last_refill = clock->now();
    voice.state->state.sessions.emplace(id, std::move(session));
    return id;
  }

  std::shared_ptr<VoiceQueue> queue_of(std::uint32_t session) {
    std::scoped_lock lock(voice.state->mutex);
    return voice.state->state.sessions.at(session).queue;
  }

  bool has_session(std::uint32_t session) {
    std::scoped_lock lock(voice.state->mutex);
    return voice.state->state.sessions.contains(session);
  }

  std::size_t ticket_count() {
    std::scoped_lock lock(voice.state->mutex);
    return voice.state->state.tickets.size();
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScriptedRandom* random = nullptr;
  VoiceServer voice;
};

// The queue's waiting messages, taken.
inline std::vector<MumbleMessage> drain(VoiceQueue& queue) {
  auto taken = take_mumble_messages(queue);
  return {taken.begin(), taken.end()};
}

}  // namespace orvane::test
