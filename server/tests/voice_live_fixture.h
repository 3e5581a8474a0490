// A running voice server in the test process: loopback listener on a port the system picks,
// a clock the test moves, the ended-connection lines collected, and TLS clients signed in
// with tickets. The server's threads are stopped and waited for when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/tests/voice_fixture.h"
#include "server/voice/certificate.h"
#include "server/voice/listener.h"
#include "server/voice/signin.h"
#include "testing/voice_client.h"

namespace orvane::test {

inline constexpr std::chrono::seconds VOICE_WAIT{10};

// One certificate for the whole test program: making one is the slow part of a start.
inline const VoiceCertificate& test_voice_certificate() {
  static const VoiceCertificate certificate = [] {
    auto made = make_voice_certificate();
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : VoiceCertificate{};
  }();
  return certificate;
}

// Waits for `condition` until the deadline, looking every millisecond.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = VOICE_WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct SignedIn {
  std::unique_ptr<VoiceTestClient> client;
  std::uint32_t session = 0;
};

// A player to place and sign in: where it stands (nowhere for none) and its client's
// receive buffer (0 for the system's).
struct VoicePlayer {
  std::uint8_t id = 0;
  std::optional<std::array<double, 3>> at = std::nullopt;
  int receive_buffer = 0;
};

struct LiveVoice {
  explicit LiveVoice(std::uint32_t max_users = 16, std::optional<std::uint32_t> max_connections = std::nullopt) {
    VoiceServerOptions options;
    options.clock = clock;
    options.notice = [this](const std::string& line) {
      std::scoped_lock lock(notices_mutex);
      notices.push_back(line);
    };
    options.max_connections = max_connections;
    auto started =
        start_voice_server(*SocketAddr::parse("127.0.0.1:0"), test_voice_certificate(), 20.0f, max_users, options);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) voice = *started;
  }

  ~LiveVoice() { EXPECT_TRUE(stop_voice_server(voice, std::chrono::steady_clock::now() + VOICE_WAIT)); }

  SocketAddr address() const { return SocketAddr::v4({127, 0, 0, 1}, voice.port); }

  std::unique_ptr<VoiceTestClient> connect(int receive_buffer = 0) {
    auto client = VoiceTestClient::connect(address(), VOICE_WAIT, receive_buffer);
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? std::move(*client) : nullptr;
  }

  // Reports the players (name "p{id}") and their positions to the voice state.
  void place(std::uint8_t player, std::optional<std::array<double, 3>> at) {
    std::erase_if(reported, [&](const PlayerPosition& p) { return p.id == player; });
    reported.push_back(PlayerPosition{"p" + std::to_string(player), player, at});
    voice.update_voice_players(reported);
  }

  // A client signed in for `player`, its welcome read up to ServerSync.
  SignedIn sign_in(std::uint8_t player, int receive_buffer = 0) {
    SignedIn signed_in;
    signed_in.client = connect(receive_buffer);
    if (!signed_in.client) return signed_in;
    mumble::Authenticate authenticate;
    authenticate.username = "whatever";
    authenticate.password = voice.issue_voice_ticket(player);
    authenticate.opus = true;
    EXPECT_TRUE(signed_in.client->send(authenticate));
    auto sync = signed_in.client->next_of<mumble::ServerSync>(VOICE_WAIT);
    EXPECT_TRUE(sync) << "player " << int(player) << " was not signed in";
    if (sync) signed_in.session = sync->session;
    return signed_in;
  }

  // Places every player, then signs each in, in order.
  template <std::size_t N>
  std::array<SignedIn, N> place_and_sign_in(const VoicePlayer (&players)[N]) {
    for (const VoicePlayer& player : players) place(player.id, player.at);
    std::array<SignedIn, N> signed_in;
    for (std::size_t i = 0; i < N; ++i) signed_in[i] = sign_in(players[i].id, players[i].receive_buffer);
    return signed_in;
  }

  bool has_session(std::uint32_t session) {
    std::scoped_lock lock(voice.state->mutex);
    return voice.state->state.sessions.contains(session);
  }

  // Waits for a collected line that contains `text`.
  bool has_notice(std::string_view text) {
    return eventually([&] {
      std::scoped_lock lock(notices_mutex);
      for (const auto& line : notices) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Waits until only `still_open` connection threads run, then gives the lines collected.
  std::vector<std::string> notices_once_idle(std::uint32_t still_open = 0) {
    EXPECT_TRUE(eventually([&] { return voice.live_connections->load() == still_open; }));
    std::scoped_lock lock(notices_mutex);
    return notices;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  VoiceServer voice;
  std::vector<PlayerPosition> reported;
  std::mutex notices_mutex;
  std::vector<std::string> notices;
};

}  // namespace orvane::test
