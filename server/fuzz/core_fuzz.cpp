// The server core driven by three clients at fixed addresses: joins (with and without the
// password, old and new builds, any name), bodies and reliable events made of the fuzzer's
// bytes, raw datagrams, acknowledgements, side queries and ticks at any pace. After every
// step the address index matches the players exactly, every bounded structure holds its
// bound, every packet the core hands out encodes, and every console line is one line.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "orvane-proto/info.h"
#include "orvane-proto/packet.h"
#include "server/chat.h"
#include "server/config.h"
#include "server/console_lines.h"
#include "server/packets.h"
#include "server/perms.h"
#include "server/pvp.h"
#include "server/random.h"
#include "server/server.h"
#include "server/tick.h"
#include "testing/fake_client.h"
#include "testing/fuzz/fuzz_support.h"

namespace orvane {
namespace {

// Repeatable tokens and nonces: the run depends on the input alone.
class CountingRandom final : public RandomSource {
 public:
  std::uint64_t next_u64() override {
    state_ += 0x9E37'79B9'7F4A'7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

constexpr std::array<Version, 5> BUILDS = {{{0, 1, 97}, {0, 0, 68}, {0, 0, 99}, {0, 0, 123}, {1, 0, 0}}};
// The clients start as Ann, Bob and Cy; "ann" is Ann's name in another case.
constexpr std::array<std::string_view, 4> NAMES = {"Ann", "Bob", "Cy", "ann"};

class Driver {
 public:
  explicit Driver(fuzz::Input& input) : input_(input) {
    Config config;
    const std::uint8_t setup = input_.u8();
    config.max_players = static_cast<std::uint8_t>(1 + setup % 3);
    if (setup & 0x04) config.password = "pw";
    config.ambient = (setup & 0x08) != 0;
    config.pvp = static_cast<PvpMode>((setup >> 4) % 4);
    if (setup & 0x40) config.perms.roles["ann"] = Role::Admin;
    server_ = std::make_unique<Server>(std::move(config), 0 | (std::uint64_t{1} << 16) | (std::uint64_t{97} << 32),
                                       std::make_unique<CountingRandom>());
    for (std::uint8_t i = 0; i < clients_.size(); ++i) {
      ClientIdentity identity;
      identity.name = NAMES[i];
      clients_[i] = std::make_unique<FakeClient>(std::move(identity));
      clients_[i]->set_addr(SocketAddr::v4({10, 0, 0, static_cast<std::uint8_t>(i + 1)}, 40000));
    }
  }

  void step() {
    const std::uint8_t op = input_.u8();
    FakeClient& client = *clients_[op % clients_.size()];
    switch ((op / clients_.size()) % 8) {
      case 0: {  // a Hello, as the client is set up now or after a change of identity
        const std::uint8_t change = input_.u8();
        ClientIdentity& identity = client.identity();
        if (change & 0x01) identity.name = change & 0x02 ? input_.text(40) : std::string(NAMES[change % NAMES.size()]);
        if (change & 0x04) identity.password = change & 0x08 ? "pw" : "wrong";
        if (change & 0x10) identity.version = BUILDS[(change >> 5) % BUILDS.size()];
        send(client, client.hello());
        break;
      }
      case 1: {  // a body of any kind the client might send
        const std::uint8_t kind = input_.u8();
        const auto bytes = input_.bytes(input_.u8());
        Reader reader(bytes);
        auto body = decode_body(kind, reader);
        send(client, client.packet(body ? std::move(*body) : Body{Empty{}}));
        break;
      }
      case 2: {  // reliable events, then a packet to carry them
        for (std::size_t n = 1 + input_.below(3); n > 0; --n) {
          const auto bytes = input_.bytes(input_.u8());
          Reader reader(bytes);
          if (auto event = decode_event(reader)) client.queue_event(std::move(*event));
        }
        send(client, client.packet(Empty{}));
        break;
      }
      case 3: {  // a raw datagram from the client's address
        const Datagram datagram = classify_datagram(input_.bytes(input_.u16() % 1300));
        if (const auto* packet = std::get_if<Packet>(&datagram)) send(client, *packet);
        break;
      }
      case 4:  // an acknowledgement of everything received
        send(client, client.packet(Empty{}));
        break;
      case 5: {  // time passes and the tick runs
        now_us_ += std::uint64_t{input_.u16()} * 1000;
        deliver(tick(*server_, now_us_));
        break;
      }
      case 6: {  // info and feed queries, answered as the main loop does
        const auto info = info_snapshot(*server_, now_us_);
        ORVANE_FUZZ_CHECK(info.player_names.size() == server_->players.size());
        encode_info_reply(info, input_.u32());
        const auto items = feed_since(*server_, input_.u32(), now_us_);
        ORVANE_FUZZ_CHECK(items.size() <= FEED_CAPACITY);
        ORVANE_FUZZ_CHECK(encode_feed_reply(0, items).size() <= MAX_PACKET_BYTES);
        break;
      }
      default:  // a little time without a tick
        now_us_ += input_.u8();
        break;
    }
    check();
  }

 private:
  void send(FakeClient& client, const Packet& packet) {
    deliver(handle_packet(*server_, client.addr(), packet, now_us_));
  }

  void deliver(const std::vector<Outgoing>& out) {
    for (const Outgoing& item : out) {
      const auto bytes = encode_packet(item.packet);
      ORVANE_FUZZ_CHECK(bytes.has_value());
    }
    for (auto& client : clients_) {
      client->take_addressed(out);
      client->take_events();
    }
  }

  // What must hold between any two steps.
  void check() {
    Server& s = *server_;
    ORVANE_FUZZ_CHECK(s.addr_index.size() == s.players.size());
    for (const auto& [id, player] : s.players) {
      ORVANE_FUZZ_CHECK(id >= 1 && player.id == id);
      const auto found = s.addr_index.find(player.addr);
      ORVANE_FUZZ_CHECK(found != s.addr_index.end() && found->second == id);
      ORVANE_FUZZ_CHECK(player.name.size() <= PLAYER_NAME_BYTES);
      ORVANE_FUZZ_CHECK(player.character.size() <= CHARACTER_BYTES);
      ORVANE_FUZZ_CHECK(player.connection.in_flight().size() <= Connection::MAX_IN_FLIGHT);
      ORVANE_FUZZ_CHECK(player.connection.held_back() <= Connection::DELIVERY_WINDOW);
    }
    ORVANE_FUZZ_CHECK(s.players.size() <= s.config.max_players);
    ORVANE_FUZZ_CHECK(s.challenges.size() <= MAX_PENDING_CHALLENGES);
    ORVANE_FUZZ_CHECK(s.feed.size() <= FEED_CAPACITY);
    ORVANE_FUZZ_CHECK(s.rp_names.size() <= RP_NAMES_CAPACITY);
    ORVANE_FUZZ_CHECK(s.object_states.entries.size() <= MAX_OBJECT_STATES);
    ORVANE_FUZZ_CHECK(s.perms.audit.size() <= AUDIT_CAPACITY);
    ORVANE_FUZZ_CHECK(s.pvp.departed.size() <= MAX_DEPARTED);

    // The main loop prints and drops the core's events after every pass.
    for (const ServerEvent& event : s.events) {
      ORVANE_FUZZ_CHECK(event_line(event).find_first_of("\r\n") == std::string::npos);
    }
    s.events.clear();
    s.plugin_events.clear();
  }

  fuzz::Input& input_;
  std::unique_ptr<Server> server_;
  std::array<std::unique_ptr<FakeClient>, 3> clients_;
  std::uint64_t now_us_ = 1'000'000;
};

}  // namespace
}  // namespace orvane

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzz::Input input(data, size);
  orvane::Driver driver(input);
  while (!input.empty()) driver.step();
  return 0;
}
