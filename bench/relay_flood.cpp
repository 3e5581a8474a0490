// Load program: one relay host floods the server with Ambient packets and entity messages
// (attributes and data for ever other entities) as fast as one thread can send them, while
// the other players keep playing. Prints, once a second, the server's resident memory, the
// newest host message that reached a player (the relay still flows) and the snapshots each
// other player received, then a summary.
//
//   orvane-relay-flood [SECONDS] [PLAYERS]     (defaults: 10 seconds, 3 other players)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "orvane-proto/events.h"
#include "orvane-proto/packet.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the host thread sent.
struct FloodCounts {
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> entity_messages{0};
};

// Sends raw packets on the host's connection token, its sequence and event ids carrying on
// from where its client left them, without waiting for acknowledgements. Every packet carries
// an Ambient body and the host's eight newest entity messages, two of them new: a message
// rides on four packets in a row, so a few datagrams lost to a full socket buffer don't
// stall the in-order stream. Each attribute message's first pair carries its serial number.
void flood(FakeClient& host, const std::atomic<bool>& stop, FloodCounts& counts) {
  const Connection& connection = *host.connection();
  const std::uint32_t token = connection.token();
  std::uint16_t seq = connection.next_seq();
  std::uint16_t event_id = connection.next_event_id();
  std::mt19937 random(7);
  std::uniform_int_distribution<int> entity_id(1, 4000);
  std::uniform_real_distribution<double> offset(-120.0, 120.0);
  std::deque<std::pair<std::uint16_t, ReliableEvent>> newest;

  for (std::uint32_t serial = 1; !stop.load(std::memory_order_relaxed); ++serial) {
    newest.emplace_back(event_id++, EntityAttributes{static_cast<std::uint16_t>(entity_id(random)),
                                                     std::vector<U32Pair>{{serial, 0}, {1, 2}, {3, 4}, {5, 6}}});
    newest.emplace_back(event_id++, EntityData{0, static_cast<std::uint16_t>(entity_id(random)),
                                               std::vector<std::uint32_t>(20, serial)});
    while (newest.size() > MAX_EVENTS_PER_PACKET) newest.pop_front();

    Packet packet;
    packet.token = token;
    packet.seq = seq++;
    packet.ack = Connection::NO_ACK;
    packet.events.assign(newest.begin(), newest.end());
    Ambient ambient{serial, {}};
    for (int i = 0; i < 8; ++i) {
      AmbientEntity e;
      e.id = static_cast<std::uint16_t>(entity_id(random));
      e.kind = static_cast<std::uint8_t>(i % 2);
      e.x = offset(random);
      e.y = offset(random);
      e.z = 30;
      e.flags = static_cast<std::uint8_t>(i % 3 == 0 ? 0x40 : 0);
      ambient.entities.push_back(e);
    }
    packet.body = std::move(ambient);
    auto bytes = encode_packet(packet);
    if (!bytes) {
      std::fprintf(stderr, "orvane-relay-flood: a flood packet does not encode\n");
      std::exit(1);
    }
    if (host.send_raw(*bytes)) {
      counts.datagrams.fetch_add(1, std::memory_order_relaxed);
      counts.entity_messages.fetch_add(2, std::memory_order_relaxed);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int others = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds <= 0 || others <= 0 || others > 14) {
    std::fprintf(stderr, "usage: orvane-relay-flood [SECONDS] [PLAYERS 1..14]\n");
    return 2;
  }

  auto started = ServerProcess::start(ORVANE_SERVER_BIN, {"--port", "0", "--bind", "127.0.0.1", "--ambient"});
  if (!started) {
    std::fprintf(stderr, "orvane-relay-flood: %s\n", started.error().c_str());
    return 1;
  }
  ServerProcess& server = **started;
  const auto port = server.wait_listening(10s);
  if (!port) {
    std::fprintf(stderr, "orvane-relay-flood: the server did not start: %s\n", server.stderr_text().c_str());
    return 1;
  }

  auto host = join_loopback("Host", *port, 10s);
  std::vector<std::unique_ptr<FakeClient>> players;
  for (int i = 0; i < others; ++i) players.push_back(join_loopback("Player" + std::to_string(i + 1), *port, 10s));
  if (!host) return 1;
  for (const auto& p : players) {
    if (!p) return 1;
  }

  // The host offers to host and everyone stands together; wait until the others follow it.
  host->queue_event(RelayEligible{true});
  const std::uint8_t host_id = host->id();
  std::uint64_t step = 0;
  const auto settle_deadline = Clock::now() + 10s;
  bool settled = false;
  while (!settled && Clock::now() < settle_deadline) {
    ++step;
    (void)host->send(state_at(0, step));
    while (true) {
      auto got = host->receive(0ms);
      if (!got || !*got) break;
    }
    settled = host->connection()->held_events() == 0;
    for (auto& p : players) {
      (void)p->send(state_at(10, step));
      while (true) {
        auto got = p->receive(5ms);
        if (!got || !*got) break;
      }
      bool follows = false;
      for (const RelayHost& r : p->events_of<RelayHost>()) follows = r.host == host_id;
      settled = settled && follows;
    }
  }
  if (!settled) {
    std::fprintf(stderr, "orvane-relay-flood: the players did not settle around the host\n");
    return 1;
  }

  const long rss_before = server.resident_kib();
  std::printf("orvane-relay-flood: %d players follow host #%d; server memory before the flood %ld KiB\n", others,
              host_id, rss_before);

  std::atomic<bool> stop{false};
  FloodCounts counts;
  std::thread flooder([&] { flood(*host, stop, counts); });

  long rss_max = rss_before;
  long rss_last = rss_before;
  double min_snapshots = 1e9;
  std::uint64_t total_snapshots = 0;
  std::uint64_t total_ambient = 0;
  std::uint64_t last_datagrams = 0;
  std::uint64_t newest_seen = 0;  // the highest serial of a host message a player received
  std::uint64_t relayed = 0;      // host attribute messages the players received
  for (int second = 1; second <= seconds; ++second) {
    std::vector<std::uint64_t> snapshots(players.size(), 0);
    std::vector<std::uint64_t> ambient(players.size(), 0);
    const auto end = Clock::now() + 1s;
    auto next_state = Clock::now();
    while (Clock::now() < end) {
      const bool state_due = Clock::now() >= next_state;
      if (state_due) next_state += 50ms;
      for (std::size_t i = 0; i < players.size(); ++i) {
        if (state_due) (void)players[i]->send(state_at(10, ++step));
        while (true) {
          auto got = players[i]->receive(0ms);
          if (!got || !*got) break;
          if (std::holds_alternative<Snapshot>((*got)->body)) ++snapshots[i];
          if (std::holds_alternative<Ambient>((*got)->body)) ++ambient[i];
        }
        for (const ReliableEvent& event : players[i]->take_events()) {
          const auto* attributes = std::get_if<EntityAttributes>(&event);
          if (attributes != nullptr && !attributes->pairs.empty()) {
            newest_seen = std::max<std::uint64_t>(newest_seen, attributes->pairs.front().first);
            ++relayed;
          }
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    rss_last = server.resident_kib();
    rss_max = std::max(rss_max, rss_last);
    const std::uint64_t datagrams = counts.datagrams.load();
    std::printf(
        "second %2d: server memory %7ld KiB, host sent %7llu datagrams, newest host message a player "
        "got %7llu of %7llu; snapshots per player:",
        second, rss_last, static_cast<unsigned long long>(datagrams - last_datagrams),
        static_cast<unsigned long long>(newest_seen),
        static_cast<unsigned long long>(counts.entity_messages.load() / 2));
    last_datagrams = datagrams;
    for (std::size_t i = 0; i < players.size(); ++i) {
      std::printf(" %llu", static_cast<unsigned long long>(snapshots[i]));
      min_snapshots = std::min(min_snapshots, static_cast<double>(snapshots[i]));
      total_snapshots += snapshots[i];
      total_ambient += ambient[i];
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  stop.store(true);
  flooder.join();

  std::printf(
      "summary: %d s; host sent %llu datagrams (%llu new entity messages, 8 entities each); the players got "
      "%llu of its attribute messages; server memory %ld KiB before, %ld KiB at the end, %ld KiB at most; "
      "snapshots per player and second: %.1f on average, %.0f at least; Ambient packets per player and "
      "second: %.1f\n",
      seconds, static_cast<unsigned long long>(counts.datagrams.load()),
      static_cast<unsigned long long>(counts.entity_messages.load()), static_cast<unsigned long long>(relayed),
      rss_before, rss_last, rss_max,
      static_cast<double>(total_snapshots) / (seconds * static_cast<double>(players.size())), min_snapshots,
      static_cast<double>(total_ambient) / (seconds * static_cast<double>(players.size())));

  server.write_line("quit");
  server.wait_exit(10s);
  return 0;
}
