// orvane-flood: starts the built server on loopback, joins two playing clients and a third
// that leaves halfway, then lets one client flood every event kind that is copied to the
// others (and Hellos under new names) at full speed, and prints what the players saw:
// ping round trips before and during the flood, snapshots a second, how long the news of
// the leaver took, and the server's memory before and after.
//
//   orvane-flood [--seconds N] [--server PATH]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "testing/fake_client.h"
#include "testing/flood.h"
#include "testing/server_process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default for `now` is evaluated at each call, so the one-argument form measures up to the
// moment of calling.
double ms_since(Clock::time_point then, Clock::time_point now = Clock::now()) {
  return std::chrono::duration<double, std::milli>(now - then).count();
}

// What one player saw in one phase. The values add up over calls of `play`, so the two halves of
// the flood can share one of these.
struct Figures {
  std::vector<double> rtt_ms;
  std::uint64_t snapshots = 0;
  // Stays empty if the news did not arrive, which the report prints as such.
  std::optional<double> leave_heard_ms;  // after the goodbye was sent
};

// One playing client: sends its state every 10 ms and a ping every 100 ms, reads everything.
class Player {
 public:
  Player(std::unique_ptr<FakeClient> client, std::uint8_t leaver) : client_(std::move(client)), leaver_(leaver) {}

  // Plays until `until`, noting round trips and snapshots into `figures`.
  void play(Clock::time_point until, Figures& figures, std::optional<Clock::time_point> leave_sent) {
    // The first ping of each call goes out at once. Unanswered pings stay in `pings_` between
    // calls, so a late reply is credited to the figures of the call that reads it.
    auto next_ping = Clock::now();
    while (Clock::now() < until) {
      const auto now = Clock::now();
      if (now >= next_ping) {
        pings_[++ping_] = now;
        (void)client_->send(PingRequest{ping_});
        // Counted from this ping and not from the planned time, so a stall is not followed by a
        // burst of pings.
        next_ping = now + 100ms;
      }
      State state;
      // Carries the number of the latest ping, not a clock reading, so about ten states in a row
      // hold the same value.
      state.client_time = ping_;
      (void)client_->send(state);
      // This reading window also paces the loop: its length sets the 10 ms between states. The
      // last wait may start just before the end, so a round can overrun by about 2 ms.
      const auto read_until = Clock::now() + 10ms;
      while (Clock::now() < read_until) {
        auto got = client_->receive(2ms);
        if (!got || !*got) continue;
        const Body& body = (*got)->body;
        if (std::holds_alternative<Snapshot>(body)) ++figures.snapshots;
        if (const auto* reply = std::get_if<PingReply>(&body)) {
          // Erasing the entry makes a duplicate reply count once. A lost ping adds no round trip;
          // it shows as a lower ping count in the report.
          if (const auto sent = pings_.find(reply->echo); sent != pings_.end()) {
            figures.rtt_ms.push_back(ms_since(sent->second));
            pings_.erase(sent);
          }
        }
      }
      // Looked at once per round, after the reading window, so the delay is coarse by some 10 ms.
      // Removals of other ids, such as the flood's extra names, are passed over.
      if (leave_sent && !figures.leave_heard_ms) {
        for (const RosterRemove& removed : client_->events_of<RosterRemove>()) {
          if (removed.id == leaver_) figures.leave_heard_ms = ms_since(*leave_sent);
        }
      }
    }
  }

  FakeClient& client() { return *client_; }

 private:
  std::unique_ptr<FakeClient> client_;
  std::uint8_t leaver_;
  std::uint64_t ping_ = 0;
  std::map<std::uint64_t, Clock::time_point> pings_;
};

// Sorts a copy and picks by index: of 200 values the median is index 100 and p99 index 198; of 20
// values p99 is index 19, the same as the maximum.
std::string describe(const std::vector<double>& values) {
  if (values.empty()) return "none";
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : sorted) sum += v;
  return fmt::format("mean {:.2f} ms, median {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} pings)",
                     sum / static_cast<double>(sorted.size()), sorted[sorted.size() / 2],
                     sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)], sorted.back(), sorted.size());
}

// Returns 1 when the setup fails and 0 once the figures are printed, whatever they say: it
// measures and does not judge.
int run(int seconds, const std::string& server_path) {
  auto started = ServerProcess::start(server_path, {"--port", "0", "--bind", "127.0.0.1"});
  if (!started) {
    fmt::print(stderr, "can't start {}: {}\n", server_path, started.error());
    return 1;
  }
  ServerProcess& server = **started;
  const auto port = server.wait_listening(10s);
  if (!port) {
    fmt::print(stderr, "the server did not listen: {}\n", server.stderr_text());
    return 1;
  }
  std::atomic<bool> done{false};  // ends the flood

  auto ann = join_loopback("Ann", *port, 10s), bob = join_loopback("Bob", *port, 10s),
       dave = join_loopback("Dave", *port, 10s), mal = join_loopback("Mal", *port, 10s);
  if (!ann || !bob || !dave || !mal) {
    fmt::print(stderr, "a client was not welcomed\n");
    return 1;
  }
  const std::uint8_t dave_id = dave->id();
  // The players take over Ann's and Bob's clients, so `ann` and `bob` are null from here on. Dave
  // and Mal stay with this function.
  Player players[] = {Player(std::move(ann), dave_id), Player(std::move(bob), dave_id)};

  // Quiet play first: the figures to compare with.
  Figures quiet[2];
  // Read after all four joins, so the cost of these clients is not counted as growth.
  const long rss_before = server.resident_kib();
  {
    // Each thread works on its own player and its own figures, so neither needs a lock; the join
    // must come before the figures are read.
    std::thread other([&] { players[1].play(Clock::now() + 2s, quiet[1], std::nullopt); });
    players[0].play(Clock::now() + 2s, quiet[0], std::nullopt);
    other.join();
  }
  while (server.read_line(0ms)) {
  }

  ClientIdentity alt_identity;
  alt_identity.name = "alts";
  FakeClient alts(alt_identity);
  if (!alts.connect(SocketAddr::v4({127, 0, 0, 1}, *port))) return 1;
  std::atomic<std::uint64_t> flood_events{0};
  std::atomic<std::uint64_t> flood_datagrams{0};
  Flood flood(mal->id(), mal->connection()->token());
  // The thread borrows these locals by reference, and destroying a joinable `std::thread` ends the
  // program, so no return may come between here and the join.
  std::thread flooder([&] { flood_until(flood, *mal, alts, done, flood_datagrams, flood_events); });

  const auto flood_start = Clock::now();
  const auto flood_end = flood_start + std::chrono::seconds(seconds);
  // Whole-second division: 7 seconds give 3 s before the goodbye and 4 s after it.
  const auto leave_at = flood_start + std::chrono::seconds(seconds) / 2;
  Figures flooded[2];
  std::optional<Clock::time_point> leave_sent;
  {
    // No goodbye time is passed in this half, so the players do not look for Dave's removal yet.
    std::thread other([&] { players[1].play(leave_at, flooded[1], std::nullopt); });
    players[0].play(leave_at, flooded[0], std::nullopt);
    other.join();
    // Dave says goodbye a few times: the flood may fill the server's socket.
    leave_sent = Clock::now();
    // The clock was read before the first of these, so the delay includes any copies that were
    // lost.
    for (int i = 0; i < 5; ++i) (void)dave->send(Bye{0});
    std::thread other_half([&] { players[1].play(flood_end, flooded[1], leave_sent); });
    players[0].play(flood_end, flooded[0], leave_sent);
    other_half.join();
  }
  // The flag must be set before the join, or the join would wait on a flood that has not been told
  // to stop. After the join both counters are final.
  done = true;
  flooder.join();
  // The real length, including the flooder's last pass, and the divisor for all the flood's rates.
  const double flood_s = ms_since(flood_start) / 1000.0;
  // Must be read before the server is told to quit, while it still has memory to report.
  const long rss_after = server.resident_kib();

  (void)server.write_line("quit");
  (void)server.wait_exit(10s);
  std::size_t leaves = 0, lagging = 0;
  // Reads what the server printed up to its exit, so that the count below covers its last lines
  // too.
  while (server.read_line(0ms)) {
  }
  for (const std::string& line : server.lines()) {
    // Both counts hang on the exact wording of the server's log; if that changes, they fall to
    // zero without an error.
    if (line.find("] leave #") != std::string::npos) ++leaves;
    if (line.find("(can't keep up)") != std::string::npos) ++lagging;
  }

  fmt::print("flood: {:.1f} s, {} datagrams ({:.0f}/s: event packets of 8 and Hellos under new names), {} events\n",
             flood_s, flood_datagrams.load(), static_cast<double>(flood_datagrams.load()) / flood_s,
             flood_events.load());
  const char* names[] = {"Ann", "Bob"};
  for (int i = 0; i < 2; ++i) {
    // The 2.0 below is the length of the quiet play in seconds and must change along with the `2s`
    // above.
    fmt::print("{} quiet:    round trip {}; {:.1f} snapshots/s\n", names[i], describe(quiet[i].rtt_ms),
               static_cast<double>(quiet[i].snapshots) / 2.0);
    fmt::print("{} flooded:  round trip {}; {:.1f} snapshots/s\n", names[i], describe(flooded[i].rtt_ms),
               static_cast<double>(flooded[i].snapshots) / flood_s);
    if (flooded[i].leave_heard_ms) {
      fmt::print("{} heard Dave leave {:.1f} ms after his goodbye\n", names[i], *flooded[i].leave_heard_ms);
    } else {
      fmt::print("{} did not hear Dave leave\n", names[i]);
    }
  }
  fmt::print("server memory: {} KiB before the flood, {} KiB after\n", rss_before, rss_after);
  fmt::print("server log: {} leave lines (rejoins under new names included), {} removed for not keeping up\n", leaves,
             lagging);
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  int seconds = 6;
  std::string server = ORVANE_SERVER_BIN;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      // Text that is not a number reads as 0 and is raised to 2, which leaves at least one second
      // on each side of the goodbye. A flag without its value falls through to the usage text.
      seconds = std::max(2, std::atoi(argv[++i]));
    } else if (arg == "--server" && i + 1 < argc) {
      server = argv[++i];
    } else {
      fmt::print(stderr, "usage: orvane-flood [--seconds N] [--server PATH]\n");
      return 2;
    }
  }
  return orvane::run(seconds, server);
}
