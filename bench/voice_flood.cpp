// orvane-voice-flood: starts the built server with voice on and a plugin that connects every
// joining player, then floods its voice port from A addresses, 127.0.0.2 onwards (each holding
// H connections and opening new ones as fast as it can: idle TCP, or TLS handshakes and then
// nothing, or junk: a line that is no TLS handshake on each connection, each then failing its
// handshake on the server) while players from 127.0.0.1 sign in one after another and one of
// them speaks to another. Prints the players' sign-in times, the flood's connection rate, what the listener
// heard, and the server's CPU, memory and console lines during the flood.
//
// With --keep 1 each address replaces only the connections the server closed; --pause P makes
// each address wait P ms after each connection (500 or more keeps it within its connect rate).
//
//   orvane-voice-flood [--mode idle|tls|junk] [--seconds S] [--addresses A] [--hold H] [--keep 0|1]
//                      [--pause P]
//                      [--players N] [--server PATH]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_stats.h"
#include "orvane-voice/voice_packet.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"
#include "testing/voice_client.h"
#include "testing/voice_flood.h"
#include "testing/voice_game.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 10s;
constexpr int AUDIO_PACKETS = 20;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Player {
  std::unique_ptr<FakeClient> game;
  std::string ticket;
  std::unique_ptr<VoiceTestClient> voice;
  std::uint32_t session = 0;
  double sign_in_ms = -1;  // below 0: not signed in
};

// What each flooding connection does.
enum class Mode { Idle, Tls, Junk };

int run(Mode mode, int seconds, int addresses, std::size_t hold, bool keep, std::chrono::milliseconds pause,
        int player_count, const std::string& server_bin) {
  const TempDir dir;
  if (!dir.ok()) return fmt::print(stderr, "{}\n", dir.error()), 1;
  std::ofstream(dir / "orvane-server.toml") << "voice = true\n";
  add_voice_connect_plugin(dir.path());
  auto started = ServerProcess::start(server_bin, {"--port", "0", "--bind", "127.0.0.1"}, dir.path());
  if (!started) return fmt::print(stderr, "{}\n", started.error()), 1;
  auto& server = **started;
  const auto port = server.wait_listening(WAIT);
  if (!port) return fmt::print(stderr, "the server did not start: {}\n", server.stderr_text()), 1;
  const SocketAddr voice_address = SocketAddr::v4({127, 0, 0, 1}, *port);

  // Every player stands within 10 m of the first, so each one's speech reaches it.
  std::vector<Player> players(static_cast<std::size_t>(player_count));
  for (int i = 0; i < player_count; ++i) {
    ClientIdentity identity;
    identity.name = fmt::format("p{}", i);
    Player& p = players[static_cast<std::size_t>(i)];
    p.game = std::make_unique<FakeClient>(identity);
    if (!p.game->connect(voice_address)) return 1;
    auto joined = p.game->join(WAIT);
    if (!joined || !*joined || !std::holds_alternative<Welcome>(**joined)) {
      return fmt::print(stderr, "{} was not welcomed\n", identity.name), 1;
    }
    auto fields = await_voice_connect(*p.game, static_cast<float>(i % 10), WAIT);
    if (!fields) return fmt::print(stderr, "{} got no voice:connect\n", identity.name), 1;
    p.ticket = fields->at("token");
  }

  std::atomic<bool> stop{false};
  // Keeps the game clients from timing out and reads what the server sends them.
  std::thread game_thread([&] {
    std::uint64_t step = 1000;
    while (!stop.load()) {
      for (auto& p : players) {
        State state;
        state.client_time = ++step;
        p.game->send(state);
        while (true) {
          auto got = p.game->receive(0ms);
          if (!got || !*got) break;
        }
        p.game->take_events();
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  const long rss_before = status_kib(server.pid(), "VmRSS");
  const double cpu_before = cpu_seconds(server.pid());
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::unique_ptr<VoiceFlood>> floods;
  for (int a = 0; a < addresses; ++a) {
    VoiceFloodOptions options;
    options.server = voice_address;
    options.local = SocketAddr::v4({127, 0, 0, static_cast<std::uint8_t>(2 + a)}, 0);
    options.hold = hold;
    options.tls = mode == Mode::Tls;
    options.junk = mode == Mode::Junk;
    options.keep = keep;
    options.pause = pause;
    floods.push_back(std::make_unique<VoiceFlood>(options));
  }

  // The players sign in spread over the run, the first after a second of flood.
  long rss_peak = rss_before;
  const auto spacing = (until - start - 1s) / (player_count + 1);
  for (int i = 0; i < player_count; ++i) {
    std::this_thread::sleep_until(start + 1s + spacing * i);
    rss_peak = std::max(rss_peak, status_kib(server.pid(), "VmRSS"));
    Player& p = players[static_cast<std::size_t>(i)];
    const auto begun = Clock::now();
    auto voice = VoiceTestClient::connect(voice_address, WAIT);
    if (!voice) {
      fmt::print(stderr, "p{}: {}\n", i, voice.error());
      continue;
    }
    p.voice = std::move(*voice);
    p.voice->send(mumble::Authenticate{"flood", p.ticket, true});
    auto sync = p.voice->next_of<mumble::ServerSync>(WAIT);
    if (!sync) {
      fmt::print(stderr, "p{} was not signed in\n", i);
      continue;
    }
    p.session = sync->session;
    p.sign_in_ms = ms_between(begun, Clock::now());
  }

  // The last player speaks; the first listens.
  std::uint64_t heard = 0;
  Player& speaker = players.back();
  Player& listener = players.front();
  if (speaker.voice && listener.voice && speaker.sign_in_ms >= 0 && listener.sign_in_ms >= 0) {
    for (int n = 0; n < AUDIO_PACKETS; ++n) {
      VoicePacket packet;
      packet.sequence = static_cast<std::uint64_t>(n);
      packet.data.assign(60, 0x5A);
      speaker.voice->send(mumble::UDPTunnel{encode_voice_packet(packet, std::nullopt)});
    }
    const auto deadline = Clock::now() + WAIT;
    while (heard < AUDIO_PACKETS && Clock::now() < deadline) {
      auto message = listener.voice->next(100ms);
      if (message && std::holds_alternative<mumble::UDPTunnel>(*message)) ++heard;
    }
  }
  while (Clock::now() < until) {
    rss_peak = std::max(rss_peak, status_kib(server.pid(), "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(server.pid()) - cpu_before;
  std::uint64_t opened = 0;
  std::uint64_t handshakes = 0;
  std::uint64_t failed = 0;
  std::uint64_t rejected = 0;
  for (const auto& flood : floods) {
    opened += flood->opened();
    handshakes += flood->handshakes();
    failed += flood->failed();
    rejected += flood->rejected();
  }
  floods.clear();
  stop = true;
  game_thread.join();

  std::vector<double> times;
  for (const Player& p : players) {
    if (p.sign_in_ms >= 0) times.push_back(p.sign_in_ms);
  }
  std::sort(times.begin(), times.end());
  const std::string from =
      addresses == 1 ? "127.0.0.2" : fmt::format("{} addresses (127.0.0.2 to 127.0.0.{})", addresses, 1 + addresses);
  fmt::print("voice flood: {} from {}, each holding {}{}{}, for {:.1f} s; {} players from 127.0.0.1\n",
             mode == Mode::Tls    ? "TLS handshakes then nothing"
             : mode == Mode::Junk ? "connections sending no TLS"
                                  : "idle TCP connections",
             from, hold, keep ? " (replacing only closed ones)" : "",
             pause.count() > 0 ? fmt::format(", {} ms between connections", pause.count()) : "", elapsed,
             player_count);
  fmt::print("  players signed in                 {:>10} of {}\n", times.size(), player_count);
  if (!times.empty()) {
    fmt::print("  sign-in time (connect to sync)    {:>10.1f} ms median, {:.1f} ms min, {:.1f} ms max\n",
               times[times.size() / 2], times.front(), times.back());
  }
  fmt::print("  audio heard by the listener       {:>10} of {}\n", heard, AUDIO_PACKETS);
  fmt::print("  flood connections opened          {:>10}  ({:.0f}/s)\n", opened, static_cast<double>(opened) / elapsed);
  if (mode == Mode::Junk) {
    fmt::print("  flood connections the server closed {:>8}  ({:.1f}/s)\n", rejected,
               static_cast<double>(rejected) / elapsed);
  }
  if (mode == Mode::Tls) {
    fmt::print("  flood TLS handshakes completed    {:>10}  ({:.1f}/s)\n", handshakes,
               static_cast<double>(handshakes) / elapsed);
  }
  fmt::print("  flood connects or handshakes failed {:>8}\n", failed);
  fmt::print("  server CPU                        {:>10.3f} s  ({:.1f}% of one core)\n", cpu, 100.0 * cpu / elapsed);
  fmt::print("  server memory                     {:>10} KiB resident before, {} KiB peak sampled, {} KiB high-water\n",
             rss_before, rss_peak, status_kib(server.pid(), "VmHWM"));

  server.write_line("quit");
  const auto code = server.wait_exit(WAIT);
  const std::string errors = server.stderr_text();
  fmt::print("  server standard-error lines       {:>10}\n", std::count(errors.begin(), errors.end(), '\n'));
  if (!errors.empty()) fmt::print("{}", errors);
  fmt::print("  server exit code                  {:>10}\n", code ? std::to_string(*code) : "none");
  return code == 0 && times.size() == players.size() ? 0 : 1;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  orvane::Mode mode = orvane::Mode::Idle;
  int seconds = 10;
  int addresses = 1;
  std::size_t hold = 200;
  bool keep = false;
  int pause_ms = 0;
  int players = 4;
  std::string server = ORVANE_SERVER_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mode") {
      const std::string value = argv[i + 1];
      mode = value == "tls" ? orvane::Mode::Tls : value == "junk" ? orvane::Mode::Junk : orvane::Mode::Idle;
    }
    if (option == "--seconds") seconds = std::clamp(std::atoi(argv[i + 1]), 3, 120);
    if (option == "--addresses") addresses = std::clamp(std::atoi(argv[i + 1]), 1, 200);
    if (option == "--hold") hold = static_cast<std::size_t>(std::clamp(std::atoi(argv[i + 1]), 1, 2000));
    if (option == "--keep") keep = std::string(argv[i + 1]) == "1";
    if (option == "--pause") pause_ms = std::clamp(std::atoi(argv[i + 1]), 0, 10000);
    if (option == "--players") players = std::clamp(std::atoi(argv[i + 1]), 2, 16);
    if (option == "--server") server = argv[i + 1];
  }
  return orvane::run(mode, seconds, addresses, hold, keep, std::chrono::milliseconds(pause_ms), players, server);
}
