/*
 * Decides the answer to a client's Hello: nothing, a Challenge, a Refuse or a Welcome.
 * handle_hello runs its checks in order, from version and build through password to ban, capacity
 * and name, and the first failure ends the attempt. Password state lives in two places: the
 * pending challenges of addresses still to prove themselves, and the nonce kept with a joined
 * player. Players are stored by id and found by address through addr_index, so the two must agree:
 * at() throws for an indexed id without a player. A new or restarted session is filled on a local
 * connection before it is stored.
 */
#include "server/join.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "orvane-base/elapsed.h"
#include "orvane-base/text.h"
#include "server/builds.h"
#include "server/chat.h"
#include "server/pvp.h"
#include "server/relay_events.h"
#include "server/remove.h"

namespace orvane {

namespace {

// Clients older than this can't even be told what is wrong in their own terms.
constexpr std::uint16_t OLDEST_CLIENT_PATCH = 69;
// How long a same-name session from the same IP must have been silent to be replaced.
constexpr std::uint64_t SILENT_SESSION_US = 999'999;
constexpr std::size_t REPLAYED_OBJECT_STATES = 300;

// A packet sent before a connection exists: no events, every header field zero.
Outgoing connectionless(Body body, const SocketAddr& to) {
  Packet packet;
  packet.token = 0;
  packet.seq = 0;
  packet.ack = 0;
  packet.ack_bits = 0;
  packet.body = std::move(body);
  return Outgoing{std::move(packet), to};
}

// Repeats a nonce without touching the pending list, so a client that asks again adds no second
// entry.
Outgoing challenge_packet(const Nonce& nonce, const SocketAddr& to) { return connectionless(Challenge{nonce}, to); }

// A fresh nonce for `from`, replacing the oldest pending challenge when 64 are pending.
Outgoing issue_challenge(Server& server, const SocketAddr& from) {
  Nonce nonce{};
  const std::uint64_t low = random_u64(server);
  const std::uint64_t high = random_u64(server);
  // Splits both numbers lowest byte first: a low of 0x0102 gives nonce[0] = 0x02 and nonce[1] =
  // 0x01, and high fills bytes 8 to 15 the same way.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[i] = static_cast<std::uint8_t>(low >> (8 * i));
    nonce[8 + i] = static_cast<std::uint8_t>(high >> (8 * i));
  }
  // Room is made before the push, so the list stays within its limit. An address dropped here is
  // simply challenged again on its next Hello, unless it has already joined.
  if (server.challenges.size() >= MAX_PENDING_CHALLENGES) server.challenges.pop_front();
  server.challenges.push_back(PasswordChallenge{from, nonce});
  return challenge_packet(nonce, from);
}

bool all_zero(const std::array<std::uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The id is skipped for a player that is already stored, as in welcome_again; during accept_player
// the newcomer is not in the map yet.
std::vector<RosterEntry> others_roster(const Server& server, std::uint8_t id) {
  std::vector<RosterEntry> roster;
  for (const auto& [other_id, other] : server.players) {
    if (other_id != id) roster.push_back(RosterEntry{other_id, other.name});
  }
  return roster;
}

// The nonce whose proof the Hello carries, or the packet to answer with instead.
struct PasswordOutcome {
  // Set when the Hello may go on, either because the proof matched or because the server has no
  // password.
  std::optional<Nonce> nonce;
  std::optional<Outgoing> answer;
};

// Neither a nonce nor an answer: the Hello goes unanswered.
PasswordOutcome check_password(Server& server, const SocketAddr& from, const Hello& hello, std::uint64_t now_us) {
  const std::string& password = server.config.password;
  if (password.empty()) return {Nonce{}, std::nullopt};

  // A pending challenge wins over a joined player's stored nonce, because it is the one most
  // recently sent to that address.
  const auto pending = std::find_if(server.challenges.begin(), server.challenges.end(),
                                    [&](const PasswordChallenge& c) { return c.addr == from; });
  Nonce nonce{};
  bool from_pending = false;
  if (pending != server.challenges.end()) {
    nonce = pending->nonce;
    from_pending = true;
  } else if (const auto joined = server.addr_index.find(from); joined != server.addr_index.end()) {
    // Success drops the pending challenge, so a Hello repeated after a lost Welcome can be proved
    // only against the nonce saved with the player.
    nonce = server.players.at(joined->second).nonce;
  } else {
    return {std::nullopt, issue_challenge(server, from)};
  }

  const auto expected = password_proof(password, nonce);
  // The comparison takes the same time wherever the first difference is, so the delay of an answer
  // says nothing about how much of the proof matched.
  if (CRYPTO_memcmp(expected.data(), hello.proof.data(), expected.size()) == 0) {
    drop_challenge(server.challenges, from);
    return {nonce, std::nullopt};
  }
  if (all_zero(hello.proof)) {
    // Not answered yet: the pending nonce again, or a fresh one for a joined player.
    if (from_pending) return {std::nullopt, challenge_packet(nonce, from)};
    return {std::nullopt, issue_challenge(server, from)};
  }
  // A wrong proof uses up its challenge even when the rate limit then suppresses the answer. An
  // address that has not joined must fetch a new nonce before its next try.
  drop_challenge(server.challenges, from);
  // Guesses count against the address like joins: over the rate they get no answer.
  if (!server.join_rate.take(from, now_us)) return {};
  return {std::nullopt, refuse_join(server, from, RefuseReason::Password, "wrong password")};
}

// A Hello from a joined player's own address under its own (or no) name.
Outgoing welcome_again(Server& server, std::uint8_t id, const Nonce& nonce, std::uint64_t now_us) {
  // When this is false the Welcome was probably lost: the connection and the events queued on it
  // stay, and just the Welcome is built again.
  if (server.players.at(id).connection.remote_known()) {
    // The client has started over: a fresh connection and a fresh picture of the others.
    Connection connection(new_token(server));
    std::deque<ReliableEvent> relay_queue = queue_join_catch_up(server, connection, id);
    replay_object_states(server, relay_queue);
    Player& player = server.players.at(id);
    player.connection = std::move(connection);
    player.welcome_roster = others_roster(server, id);
    player.relay_queue = std::move(relay_queue);
    player.pvp_sent.clear();
  }
  Player& player = server.players.at(id);
  // Kept so that the same Hello, arriving once more, still passes check_password after its
  // challenge is gone.
  player.nonce = nonce;
  player.last_heard_us = now_us;
  return welcome_packet(server, id, now_us);
}

// The id must be free, since emplace would leave an existing player in place. Until that emplace
// the newcomer is absent from server.players, so the loops before it see just the others;
// welcome_packet needs the player stored and therefore comes after.
Outgoing accept_player(Server& server, const SocketAddr& from, const Hello& hello, std::uint8_t id, std::string name,
                       const Nonce& nonce, std::uint64_t now_us) {
  const Version build = hello.version;
  Connection connection(new_token(server));

  if (!server.config.motd.empty()) connection.queue_event(ChatLine{0, server.config.motd});
  connection.queue_event(ClockSync{clock_minute(server, now_us)});
  if (server.config.weather != 0) connection.queue_event(ServerWeather{server.config.weather, 1.0f});
  if (server.weather_sync) connection.queue_event(*server.weather_sync);

  if (server.config.ambient) relay_join(server, id);

  std::deque<ReliableEvent> relay_queue = queue_join_catch_up(server, connection, id);
  replay_object_states(server, relay_queue);

  // The newcomer's own build decides which of these events it gets, so a client too old for one is
  // not sent it.
  if (build_at_least(build, WORLD_EVENT_BUILD)) connection.queue_event(WorldEvent{});
  if (server.plugins_enabled && build_at_least(build, NET_EVENT_BUILD)) connection.queue_event(NetEvent{});
  if (build_at_least(build, CHARACTER_NAME_BUILD)) {
    connection.queue_event(CharacterName{id, ""});
    for (const auto& [other_id, other] : server.players) {
      if (!other.character.empty()) connection.queue_event(CharacterName{other_id, other.character});
    }
  }

  // The new connection is still local here, so this announcement goes to the others and not to the
  // newcomer, who learns its id from the Welcome.
  broadcast_event(server, RosterAdd{id, name});

  std::vector<RosterEntry> roster = others_roster(server, id);
  Player player(id, name, std::move(connection), from, build, now_us);
  // The roster is fixed at this moment and stored, so a repeated Welcome lists the same players as
  // the first; later arrivals are announced by their own RosterAdd.
  player.welcome_roster = std::move(roster);
  player.relay_queue = std::move(relay_queue);
  player.nonce = nonce;
  server.players.emplace(id, std::move(player));

  // Looked up by the lowercased name, so a remembered name is found again whatever case the player
  // types. It is applied by id, hence after the player is stored.
  if (const auto remembered = server.rp_names.find(unicode_lower(name)); remembered != server.rp_names.end()) {
    set_rp_name(server, id, remembered->second);
  }

  if (server.plugins_enabled) {
    server.plugin_events.emplace_back(plugin_event::PlayerJoined{id, name, build_at_least(build, NET_EVENT_BUILD)});
  }
  server.addr_index[from] = id;
  pvp_on_join(server.pvp, name, now_us);
  server.perms.record_display_name(name);

  // push_feed takes no time argument, so the server's clock is brought up to date first.
  server.now_us = now_us;
  push_feed(server, FeedKind::Joined, name + " joined");
  server.events.emplace_back(server_event::Joined{id, from, name});

  // Built before send_role_list, so nothing that call adds can be part of this packet.
  Outgoing welcome = welcome_packet(server, id, now_us);
  send_role_list(server);
  return welcome;
}

}  // namespace

// Folds ASCII letters only: "Ann" and "ANN" clash, while names that differ in the case of an
// accented letter count as different.
bool name_taken(const std::map<std::uint8_t, Player>& players, std::string_view name) {
  return std::any_of(players.begin(), players.end(), [&](const auto& entry) {
    return entry.second.name.size() == name.size() && ascii_iequal(entry.second.name, name);
  });
}

void drop_challenge(std::deque<PasswordChallenge>& challenges, const SocketAddr& from) {
  std::erase_if(challenges, [&](const PasswordChallenge& c) { return c.addr == from; });
}

// Each call adds an event to the console log, so callers here take from the join rate first. The
// event copies the text before the packet takes it by move.
Outgoing refuse_join(Server& server, const SocketAddr& from, RefuseReason reason, std::string text) {
  server.events.emplace_back(server_event::Refused{from, reason, text});
  return connectionless(Refuse{static_cast<std::uint8_t>(reason), std::move(text)}, from);
}

// The connection is passed in rather than looked up by id, because accept_player and welcome_again
// both fill one that is not yet stored with a player.
std::deque<ReliableEvent> queue_join_catch_up(Server& server, Connection& connection, std::uint8_t id) {
  for (const auto& [other_id, other] : server.players) {
    if (other_id != id && other.attributes) connection.queue_event(PlayerAttributes{other_id, *other.attributes});
  }
  std::deque<ReliableEvent> relay_queue;
  relay_join_catch_up(server, connection, id, relay_queue);
  return relay_queue;
}

void replay_object_states(const Server& server, std::deque<ReliableEvent>& relay_queue) {
  // Sorting pointers avoids copying the entries; they stay valid because the map is not changed in
  // this function.
  std::vector<std::pair<const ObjectStates::Key*, const ObjectStates::Entry*>> newest;
  newest.reserve(server.object_states.entries.size());
  for (const auto& [key, entry] : server.object_states.entries) newest.emplace_back(&key, &entry);
  std::sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.second->seq > b.second->seq; });
  // With 450 entries numbered 1 to 450, those from 151 to 450 remain and the older ones are not
  // sent to this player at all.
  if (newest.size() > REPLAYED_OBJECT_STATES) newest.resize(REPLAYED_OBJECT_STATES);
  // Newest first onto the front, so the queue starts with them oldest first.
  for (const auto& [key, entry] : newest) {
    // For states 5, 7 and 9 the pushes run 9, 7, 5, leaving 5, 7, 9 ahead of whatever the queue
    // already held.
    relay_queue.push_front(ObjectState{0, std::get<0>(*key), entry->x, entry->y, entry->z, entry->flags});
  }
}

// Throws when the id has not joined. The roster is copied, not moved, so the Welcome can be built
// again.
Outgoing welcome_packet(Server& server, std::uint8_t id, std::uint64_t now_us) {
  Player& player = server.players.at(id);
  Welcome welcome{id, TICK_RATE, now_us, player.welcome_roster};
  return Outgoing{player.connection.build_packet(std::move(welcome)), player.addr};
}

std::vector<Outgoing> handle_hello(Server& server, const SocketAddr& from, const Hello& hello, std::uint64_t now_us) {
  const Version& client = hello.version;
  const Version& own = server.version;

  // Every Hello that logs a refusal, starts a session or starts one over counts against its
  // address; over the rate it gets no answer at all (an answer would only feed the flood,
  // and a client whose Hello goes unanswered sends it again).
  const auto over_rate = [&] { return !server.join_rate.take(from, now_us); };

  // With a server at 0.0.80, a client at 0.0.68 is refused here, 0.0.70 passes this check and the
  // next, and 0.1.0 is left to the next one.
  if (client.major == 0 && client.minor == 0 && client.patch < OLDEST_CLIENT_PATCH && own.major == 0 &&
      own.minor == 0 && own.patch >= OLDEST_CLIENT_PATCH) {
    if (over_rate()) return {};
    return {refuse_join(server, from, RefuseReason::WrongVersion,
                        fmt::format("this server needs Orvane 0.0.{} or newer, you have {}.{}.{}: please update",
                                    OLDEST_CLIENT_PATCH, client.major, client.minor, client.patch))};
  }
  if (client.major != own.major || client.minor != own.minor) {
    if (over_rate()) return {};
    return {refuse_join(server, from, RefuseReason::WrongVersion,
                        fmt::format("server runs Orvane {}.{}.x, you have {}.{}.{}", own.major, own.minor, client.major,
                                    client.minor, client.patch))};
  }
  if (server.config.exe_sha256 && hello.exe_sha256 != *server.config.exe_sha256) {
    if (over_rate()) return {};
    return {refuse_join(server, from, RefuseReason::WrongBuild, "your tarnic.exe differs from the server's (SHA-256)")};
  }

  PasswordOutcome password = check_password(server, from, hello, now_us);
  if (password.answer) return {std::move(*password.answer)};
  // Neither field is set after a wrong proof over the join rate, which stays unanswered.
  if (!password.nonce) return {};
  const Nonce nonce = *password.nonce;

  // Empty after cleaning means no name was given: a joined player keeps its own, and a newcomer
  // gets one made from its id.
  std::string name = clean_join_name(hello.name, PLAYER_NAME_BYTES);

  const auto same_addr = server.addr_index.find(from);
  if (same_addr != server.addr_index.end()) {
    const Player& player = server.players.at(same_addr->second);
    // A Hello repeated because the Welcome was lost is free; a client that started over,
    // or a new name, is a rejoin.
    const bool again = name.empty() || name == player.name;
    // A repeated Hello after a lost Welcome skips over_rate entirely and so costs no token. The
    // name comparison is exact, so a mere change of case counts as a rejoin.
    if (!(again && !player.connection.remote_known()) && over_rate()) return {};
    if (again) return {welcome_again(server, player.id, nonce, now_us)};
    // Neither player nor same_addr is used past this call, since the session they refer to ends
    // with it. The client then goes through the remaining checks as a newcomer.
    remove_player(server, player.id, "rejoined under a new name", now_us);
  } else if (over_rate()) {
    return {};
  }

  if (!name.empty()) {
    std::optional<std::uint8_t> silent;
    // Finds a client that restarted on another port. A silence of exactly 999,999 microseconds is
    // still too short; 1,000,000 is enough. The removal waits until after the loop because it
    // changes the map being walked.
    for (const auto& [id, player] : server.players) {
      if (player.name.size() == name.size() && ascii_iequal(player.name, name) && player.addr.same_ip(from) &&
          elapsed_us(now_us, player.last_heard_us) > SILENT_SESSION_US) {
        silent = id;
        break;
      }
    }
    if (silent) remove_player(server, *silent, "restarted (same name, same IP)", now_us);
  }

  if (!name.empty() && server.perms.is_banned(name)) {
    // A ban shares its reason code with a wrong password, so just the text tells them apart.
    return {refuse_join(server, from, RefuseReason::Password, "you are banned from this server")};
  }
  // Tested after the removals above, so a returning client can take back its own place on a full
  // server.
  if (server.players.size() >= server.config.max_players) {
    return {refuse_join(server, from, RefuseReason::Full,
                        fmt::format("server is full ({} players)", server.config.max_players))};
  }
  const std::optional<std::uint8_t> id = next_player_id(server.players);
  if (!id) return {};
  if (name.empty()) name = fmt::format("player{}", *id);
  // Generated names are checked too: someone may already have picked "player3" when id 3 is handed
  // out, and the newcomer is then refused.
  if (name_taken(server.players, name)) {
    return {refuse_join(server, from, RefuseReason::NameTaken, fmt::format("the name {} is taken", debug_quote(name)))};
  }
  return {accept_player(server, from, hello, *id, std::move(name), nonce, now_us)};
}

}  // namespace orvane
