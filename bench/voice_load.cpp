// orvane-voice-load: starts the built server with voice on and a plugin that connects every
// joining player, joins N game clients (one listener at the centre, the others standing
// around it within 15 m), signs each into voice with its ticket, and lets every speaker send
// 50 audio packets a second for a while. Prints the server's CPU time per received and per
// delivered audio packet, its memory, and what the listener heard.
//
//   orvane-voice-load [--clients N] [--seconds S] [--server PATH]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "orvane-voice/voice_packet.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"
#include "testing/voice_client.h"
#include "testing/voice_game.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 10s;
constexpr auto PACKET_INTERVAL = 20ms;  // 50 packets a second

std::vector<std::uint8_t> audio_packet(std::uint64_t sequence) {
  VoicePacket packet;
  packet.sequence = sequence;
  packet.data.assign(60, 0x5A);  // about a 20 ms Opus frame at 24 kbit/s
  return encode_voice_packet(packet, std::nullopt);
}

struct VoiceUser {
  std::unique_ptr<VoiceTestClient> client;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> heard{0};
};

int run(int clients, int seconds, const std::string& server_bin) {
  const TempDir dir;
  if (!dir.ok()) return fmt::print(stderr, "{}\n", dir.error()), 1;
  std::ofstream(dir / "orvane-server.toml") << "voice = true\n";
  add_voice_connect_plugin(dir.path());
  auto started = ServerProcess::start(server_bin, {"--port", "0", "--bind", "127.0.0.1"}, dir.path());
  if (!started) return fmt::print(stderr, "{}\n", started.error()), 1;
  auto& server = **started;
  const auto port = server.wait_listening(WAIT);
  if (!port) return fmt::print(stderr, "the server did not start: {}\n", server.stderr_text()), 1;

  std::vector<std::unique_ptr<FakeClient>> games;
  std::vector<std::unique_ptr<VoiceUser>> users;
  for (int i = 0; i < clients; ++i) {
    ClientIdentity identity;
    identity.name = fmt::format("p{}", i);
    auto game = std::make_unique<FakeClient>(identity);
    if (!game->connect(SocketAddr::v4({127, 0, 0, 1}, *port))) return 1;
    auto joined = game->join(WAIT);
    if (!joined || !*joined || !std::holds_alternative<Welcome>(**joined)) {
      return fmt::print(stderr, "{} was not welcomed\n", identity.name), 1;
    }
    // The listener at 0; the speakers on both sides of it, within 15 m.
    const float x = i == 0 ? 0.0f : static_cast<float>((i % 2 == 0 ? 1 : -1) * (1 + (i * 7) % 15));
    auto fields = await_voice_connect(*game, x, WAIT);
    if (!fields) return fmt::print(stderr, "{} got no voice:connect\n", identity.name), 1;
    auto voice = VoiceTestClient::connect(SocketAddr::v4({127, 0, 0, 1}, *port), WAIT);
    if (!voice) return fmt::print(stderr, "voice: {}\n", voice.error()), 1;
    auto user = std::make_unique<VoiceUser>();
    user->client = std::move(*voice);
    user->client->send(mumble::Authenticate{"load", fields->at("token"), true});
    if (!user->client->next_of<mumble::ServerSync>(WAIT)) return fmt::print(stderr, "no sign-in\n"), 1;
    games.push_back(std::move(game));
    users.push_back(std::move(user));
  }

  std::atomic<bool> stop{false};
  // Keeps the game clients from timing out and reads what the server sends them.
  std::thread game_thread([&] {
    std::uint64_t step = 1000;
    while (!stop.load()) {
      for (auto& game : games) {
        State state;
        state.client_time = ++step;
        game->send(state);
        while (true) {
          auto got = game->receive(0ms);
          if (!got || !*got) break;
        }
        game->take_events();
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The cost of the connections' polling alone, while nobody speaks.
  const double idle_start = cpu_seconds(server.pid());
  std::this_thread::sleep_for(2s);
  const double idle_cpu_per_second = (cpu_seconds(server.pid()) - idle_start) / 2.0;

  const double cpu_before = cpu_seconds(server.pid());
  const long rss_before = status_kib(server.pid(), "VmRSS");
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> voice_threads;
  for (std::size_t i = 0; i < users.size(); ++i) {
    voice_threads.emplace_back([&, i] {
      VoiceUser& user = *users[i];
      auto next_send = Clock::now();
      std::uint64_t sequence = 0;
      while (Clock::now() < until) {
        while (i != 0 && Clock::now() >= next_send) {
          user.client->send(mumble::UDPTunnel{audio_packet(++sequence)});
          user.sent.fetch_add(1);
          next_send += PACKET_INTERVAL;
        }
        // Pings keep the listener from falling silent.
        if (i == 0 && sequence++ % 200 == 0) user.client->send(mumble::Ping{sequence});
        auto message = user.client->next(1ms);
        if (message && std::holds_alternative<mumble::UDPTunnel>(*message)) user.heard.fetch_add(1);
      }
    });
  }
  for (auto& thread : voice_threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(server.pid()) - cpu_before;
  const long rss_after = status_kib(server.pid(), "VmRSS");
  const long hwm = status_kib(server.pid(), "VmHWM");
  stop = true;
  game_thread.join();

  std::uint64_t sent = 0, heard = 0;
  for (const auto& user : users) {
    sent += user->sent.load();
    heard += user->heard.load();
  }
  const std::uint64_t listener_heard = users[0]->heard.load();
  fmt::print("voice load: {} voice clients ({} speakers at 50 packets/s around one listener) for {:.1f} s\n", clients,
             clients - 1, elapsed);
  fmt::print("  audio packets sent to the server  {:>10}  ({:.0f}/s)\n", sent, static_cast<double>(sent) / elapsed);
  fmt::print("  audio packets delivered           {:>10}  ({:.0f}/s)\n", heard, static_cast<double>(heard) / elapsed);
  fmt::print("  heard by the listener             {:>10}  ({:.1f}% of those sent)\n", listener_heard,
             sent ? 100.0 * static_cast<double>(listener_heard) / static_cast<double>(sent) : 0.0);
  fmt::print("  server CPU                        {:>10.3f} s  ({:.1f}% of one core)\n", cpu, 100.0 * cpu / elapsed);
  fmt::print("  server CPU per received packet    {:>10.1f} us\n", sent ? 1e6 * cpu / static_cast<double>(sent) : 0.0);
  fmt::print("  server CPU per delivered packet   {:>10.1f} us\n",
             heard ? 1e6 * cpu / static_cast<double>(heard) : 0.0);
  const double routing_cpu = std::max(0.0, cpu - idle_cpu_per_second * elapsed);
  fmt::print("  server CPU while idle             {:>10.1f}% of one core (the connections' polling)\n",
             100.0 * idle_cpu_per_second);
  fmt::print("  less idle, per received packet    {:>10.1f} us\n",
             sent ? 1e6 * routing_cpu / static_cast<double>(sent) : 0.0);
  fmt::print("  server memory                     {:>10} KiB resident before, {} KiB after, {} KiB peak\n", rss_before,
             rss_after, hwm);

  server.write_line("quit");
  const auto code = server.wait_exit(WAIT);
  fmt::print("  server exit code                  {:>10}\n", code ? std::to_string(*code) : "none");
  return code == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  int clients = 16;
  int seconds = 10;
  std::string server = ORVANE_SERVER_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--clients") clients = std::clamp(std::atoi(argv[i + 1]), 2, 16);
    if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--server") server = argv[i + 1];
  }
  return orvane::run(clients, seconds, server);
}
