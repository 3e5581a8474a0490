// Interoperability with a voice client that nobody here wrote (the pinned npm package in
// testing/voice-peer, installed by scripts/install-deps): game players are connected to voice
// through the core, or through the real server bound to IPv6, and the peer's clients sign in
// with the tickets their game clients got.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "server/operations.h"
#include "server/tests/core_fixture.h"
#include "server/tests/process_fixture.h"
#include "server/tests/voice_live_fixture.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"
#include "testing/voice_game.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::VOICE_WAIT;

const std::filesystem::path PEER_DIR = ORVANE_VOICE_PEER_DIR;

std::optional<std::filesystem::path> on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The node program driving the peer's clients, one JSON line each way.
class Peer {
 public:
  Peer() {
    const auto node = on_path("node");
    if (!node || !std::filesystem::exists(PEER_DIR / "node_modules")) {
      ADD_FAILURE() << "node or the voice peer's packages are missing: run scripts/install-deps";
      return;
    }
    auto started = ServerProcess::start(*node, {"peer.mjs"}, PEER_DIR);
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) process_ = std::move(*started);
  }
  ~Peer() {
    if (!process_) return;
    process_->close_input();
    EXPECT_EQ(process_->wait_exit(VOICE_WAIT), 0) << process_->stderr_text();
  }
  bool ready() const { return process_ != nullptr; }

  void send(const json& command) { ASSERT_TRUE(process_->write_line(command.dump())); }

  // The first event not yet waited for that satisfies `match`, among those read already or
  // arriving before the deadline; every event read stays in the list for `seen`.
  std::optional<json> wait(const std::function<bool(const json&)>& match) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!waited_[i] && match(events_[i])) {
        waited_[i] = true;
        return events_[i];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + VOICE_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = process_->read_line(100ms);
      if (!line) continue;
      json event = json::parse(*line, nullptr, false);
      if (event.is_discarded()) continue;
      events_.push_back(event);
      waited_.push_back(match(event));
      if (waited_.back()) return event;
    }
    ADD_FAILURE() << "no such event from the peer; stderr: " << process_->stderr_text();
    return std::nullopt;
  }
  std::optional<json> wait_for(const std::string& event, const std::string& id) {
    return wait([&](const json& e) { return e.value("event", "") == event && e.value("id", "") == id; });
  }

  // Events of `id` of kind `event` read so far.
  std::size_t seen(const std::string& event, const std::string& id) const {
    std::size_t count = 0;
    for (const auto& e : events_) count += e.value("event", "") == event && e.value("id", "") == id;
    return count;
  }

 private:
  std::unique_ptr<ServerProcess> process_;
  std::vector<json> events_;
  std::vector<bool> waited_;
};

struct Game {
  Game() {
    f.core().voice = live.voice;
    EXPECT_TRUE(cert_dir.ok()) << cert_dir.error();
    const auto& certificate = test::test_voice_certificate();
    std::ofstream(cert_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(certificate.cert_der.data()),
               static_cast<std::streamsize>(certificate.cert_der.size()));
  }
  // A game client that joins and stands at `x` on the x axis; the tick reports it to voice.
  std::uint8_t join(const std::string& name, std::uint8_t last, double x) {
    clients.push_back(std::make_unique<test::GameClient>(test::addr_v4(last, 5000), name));
    const std::uint8_t id = test::join(f.core(), *clients.back(), 1000);
    PlayerState state;
    state.x = static_cast<float>(x);
    f.core().players.at(id).state = state;
    live.voice.update_voice_players(voice_positions(f.core()));
    return id;
  }

  // Connects the player to voice through the core and returns the "voice:connect" fields its
  // game client received.
  std::map<std::string, std::string> connect_voice(std::uint8_t id) {
    EXPECT_TRUE(voice_connect(f.core(), id));
    const auto events = test::held_events_of<NetEvent>(f.core(), id);
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
      if (event->name == "voice:connect") return voice_payload_fields(event->payload);
    }
    ADD_FAILURE() << "no voice:connect for player " << int(id);
    return {{"port", ""}, {"cert", ""}, {"token", ""}};
  }

  json connect_command(const std::string& peer_id, const std::map<std::string, std::string>& fields) {
    return {{"cmd", "connect"},
            {"id", peer_id},
            {"port", live.voice.port},
            {"cert_file", cert_file.string()},
            {"fingerprint", fields.at("cert")},
            {"ticket", fields.at("token")}};
  }

  test::LiveVoice live;
  test::CoreFixture f;
  std::vector<std::unique_ptr<test::GameClient>> clients;
  TempDir cert_dir;
  std::filesystem::path cert_file = cert_dir / "voice.cert.der";
};

TEST(VoicePeer, AnOrdinaryClientSignsInHearsThoseInRangeAndIsReplacedBySecondSignIn) {
  Game game;
  Peer peer;
  ASSERT_TRUE(peer.ready());
  const auto ann = game.join("Ann", 1, 0);
  const auto bob = game.join("Bob", 2, 15);
  const auto cid = game.join("Cid", 3, 60);

  const auto ann_voice = game.connect_voice(ann);
  ASSERT_EQ(ann_voice.at("port"), "0") << "voice shares the game port's number";
  EXPECT_EQ(ann_voice.at("cert"), game.live.voice.fingerprint_hex);
  peer.send(game.connect_command("a", ann_voice));
  auto a = peer.wait_for("connected", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["name"], "Ann");
  peer.send(game.connect_command("b", game.connect_voice(bob)));
  auto b = peer.wait_for("connected", "b");
  peer.send(game.connect_command("c", game.connect_voice(cid)));
  auto c = peer.wait_for("connected", "c");
  ASSERT_TRUE(b && c);

  // The pin holds: a client told another fingerprint does not sign in.
  auto pinned_elsewhere = game.connect_voice(ann);
  pinned_elsewhere["cert"] = std::string(64, 'a');
  peer.send(game.connect_command("y", pinned_elsewhere));
  auto refused = peer.wait([](const json& e) { return e.value("id", "") == "y"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["event"], "failed") << refused->dump();

  // A ticket nobody issued.
  auto wrong = ann_voice;
  wrong["token"] = std::string(32, '0');
  peer.send(game.connect_command("x", wrong));
  auto rejected = peer.wait([](const json& e) { return e.value("id", "") == "x"; });
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["event"], "rejected") << rejected->dump();
  EXPECT_EQ((*rejected)["type"], 3);
  EXPECT_EQ((*rejected)["reason"], "This voice server takes OrvaneMP players only: type /voice on in the game.");

  // Ann speaks: Bob, 15 m away, hears her; Cid, 60 m away, does not (her mute, queued after
  // the audio to everyone, marks the point by which Cid would have heard it).
  peer.send({{"cmd", "audio"}, {"id", "a"}, {"data", "f8ff0102"}});
  auto heard = peer.wait_for("audio", "b");
  ASSERT_TRUE(heard);
  EXPECT_EQ((*heard)["source"], (*a)["session"]);
  EXPECT_EQ((*heard)["data"], "f8ff0102");
  peer.send({{"cmd", "mute"}, {"id", "a"}, {"on", true}});
  ASSERT_TRUE(peer.wait([&](const json& e) {
    return e.value("event", "") == "user_update" && e.value("id", "") == "c" && e["session"] == (*a)["session"] &&
           e.value("self_mute", false);
  }));
  EXPECT_EQ(peer.seen("audio", "c"), 0u);
  EXPECT_EQ(peer.seen("audio", "a"), 0u);

  // Ann signs in again: her first connection ends.
  peer.send(game.connect_command("a2", game.connect_voice(ann)));
  ASSERT_TRUE(peer.wait_for("connected", "a2"));
  EXPECT_TRUE(peer.wait_for("disconnected", "a"));
  EXPECT_EQ(game.live.voice.voice_connected_players().size(), 3u);
}

// The real server bound to the IPv6 loopback address written without brackets: a player joins
// the game over IPv6 and the ordinary client signs in to voice there with the ticket it got.
TEST(VoicePeer, SignsInOverIpv6WhenTheBindHasNoBrackets) {
  if (!test::ipv6_loopback(0)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const TempDir dir;
  ASSERT_TRUE(dir.ok()) << dir.error();
  std::ofstream(dir / "orvane-server.toml") << "voice = true\n";
  add_voice_connect_plugin(dir.path());
  auto server = test::start_server({"--bind", "::1"}, dir.path());
  ASSERT_TRUE(server.process);
  EXPECT_TRUE(server.process->wait_for_line(fmt::format("] voice: Mumble-protocol voice on tcp [::1]:{} ", server.port),
                                            test::PROCESS_WAIT))
      << server.process->stderr_text();
  auto game = test::join_as("Ann", *test::ipv6_loopback(server.port));
  auto fields = await_voice_connect(*game, 0, test::PROCESS_WAIT);
  ASSERT_TRUE(fields) << "Ann got no voice:connect";
  EXPECT_EQ(fields->at("port"), "0") << "voice shares the game port's number";

  Peer peer;
  ASSERT_TRUE(peer.ready());
  peer.send({{"cmd", "connect"},
             {"id", "a"},
             {"host", "::1"},
             {"port", server.port},
             {"cert_file", (dir / VOICE_CERT_FILE).string()},
             {"fingerprint", fields->at("cert")},
             {"ticket", fields->at("token")}});
  auto a = peer.wait_for("connected", "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["name"], "Ann");
  peer.send({{"cmd", "disconnect"}, {"id", "a"}});
  EXPECT_TRUE(peer.wait_for("disconnected", "a"));

  ASSERT_TRUE(server.process->write_line("quit"));
  EXPECT_EQ(server.process->wait_exit(test::PROCESS_WAIT), 0);
  EXPECT_EQ(server.process->stderr_text(), "");
}

}  // namespace
}  // namespace orvane
