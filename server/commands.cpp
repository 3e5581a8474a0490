/*
 * Chat commands are split into words, matched by name and word count, and handed to a function
 * that checks the sender's permission before it changes the server. That function returns the text
 * for the sender and, for some commands, a second text that names the actor. Packets for removed
 * players travel separately, through the outgoing vector, because those players' records are gone
 * by the time the caller sends. The kick command and the ban sweep share one removal path. The
 * world clock is kept as a start minute plus a speed, so setting the time means solving for the
 * start minute.
 */
#include "server/commands.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/builds.h"
#include "server/remove.h"

namespace orvane {

namespace {

constexpr std::uint16_t MINUTES_PER_DAY = 1440;
// A frozen clock told to run again goes at the default speed.
constexpr double RUNNING_SECONDS_PER_MINUTE = 2.0;

CommandReply reply_only(std::string text) { return CommandReply{std::move(text), std::nullopt}; }

// Game minutes the clock has run since server time 0 at `seconds_per_minute`.
double elapsed_minutes(double seconds_per_minute, std::uint64_t now_us) {
  // fmax, so that a speed that is not a number counts as the fastest one.
  return static_cast<double>(now_us) / 1'000'000.0 / std::fmax(seconds_per_minute, 0.001);
}

// The whole part of a non-negative minute count, saturated to 64 bits, as a minute of the day.
std::uint16_t minute_of_day(double minutes) {
  std::uint64_t whole = 0;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined, so such values are caught
  // first. A value that is not a number fails both tests and leaves 0.
  if (minutes >= 18446744073709551616.0) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (minutes > 0) {
    whole = static_cast<std::uint64_t>(minutes);
  }
  // 1500.7 minutes become 1500 and then 60, which is 01:00 on the next day.
  return static_cast<std::uint16_t>(whole % MINUTES_PER_DAY);
}

std::string actor_role(const Server& server, std::string_view actor) {
  return std::string(role_name(server.perms.effective_role(actor)));
}

CommandReply weather_command(Server& server, std::uint8_t id, std::string_view actor, std::string_view word,
                             std::uint64_t now_us) {
  // The role is checked before the rate gate, so a player without the permission reads the real
  // reason and not the too-fast reply.
  if (!server.perms.has_node(actor, "world.weather")) {
    return reply_only(fmt::format("Your role ({}) can't change the weather.", actor_role(server, actor)));
  }
  // The gate is asked before the word is read, so a mistyped choice passes through it as well.
  // time_command does it the other way round.
  if (server.perms.gate_node(actor, "world.weather", now_us).decision != GateDecision::Allowed) {
    return reply_only(std::string(TOO_FAST_REPLY));
  }
  const std::string choice = ascii_lower(word);
  if (choice == "mine") {
    server.weather_authority = id;
    return CommandReply{"Everyone now gets your weather.", fmt::format("{} set the weather for everyone.", actor)};
  }
  if (choice == "auto") {
    // 0 stands for no player here, so it gives the weather back to the server.
    server.weather_authority = 0;
    return reply_only("The weather is automatic again.");
  }
  return reply_only("Use /weather mine or /weather auto.");
}

CommandReply time_command(Server& server, std::string_view actor, const std::vector<std::string_view>& words,
                          std::uint64_t now_us) {
  if (!server.perms.has_node(actor, "world.time")) {
    return reply_only(fmt::format("Your role ({}) can't change the time.", actor_role(server, actor)));
  }
  const std::string_view when = words[1];
  const std::size_t colon = when.find(':');
  // Without a colon the position is npos and substr takes the whole word: "7" gives hour 7 and
  // minute 0, "7:30" gives 7 and 30.
  const auto hours = parse_unsigned_as<std::uint16_t>(when.substr(0, colon));
  const auto minutes = colon == std::string_view::npos ? std::optional<std::uint16_t>(0)
                                                       : parse_unsigned_as<std::uint16_t>(when.substr(colon + 1));
  // Both optionals are tested before they are read. The limits keep hours * 60 + minutes at 1439
  // or less, the range set_world_clock expects.
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    return reply_only("Use /time HH or /time HH:MM, then freeze or run.");
  }
  if (server.perms.gate_node(actor, "world.time", now_us).decision != GateDecision::Allowed) {
    return reply_only(std::string(TOO_FAST_REPLY));
  }
  // A missing third word, or one that is neither run nor freeze, leaves the speed as it is.
  ClockMode mode = ClockMode::Keep;
  if (words.size() > 2) {
    const std::string word = ascii_lower(words[2]);
    if (word == "run") mode = ClockMode::Run;
    if (word == "freeze") mode = ClockMode::Freeze;
  }
  set_world_clock(server, static_cast<std::uint16_t>(*hours * 60 + *minutes), mode, now_us);
  // Read after the clock is set, since the call may have changed the speed. A clock that was
  // already frozen and only got a new time is reported as frozen too.
  const std::string_view suffix = clock_frozen(server.config.seconds_per_minute) ? ", frozen" : "";
  return CommandReply{fmt::format("Time set to {:02}:{:02}{}.", *hours, *minutes, suffix),
                      fmt::format("{} set the time to {:02}:{:02}{}.", actor, *hours, *minutes, suffix)};
}

CommandReply kick_command(Server& server, std::string_view actor, std::string_view name, std::uint64_t now_us,
                          std::vector<Outgoing>& outgoing) {
  const auto target = find_player_by_name(server, name);
  if (!target) return reply_only(fmt::format("No player {} here.", debug_quote(name)));
  // A copy, because kick_player removes the record and the reply still needs the name.
  const std::string target_name = server.players.at(*target).name;
  if (auto allowed = server.perms.act_on_target(actor, target_name, "players.kick", now_us); !allowed) {
    return reply_only(std::move(allowed.error()));
  }
  for (Outgoing& packet : kick_player(server, *target, BYE_KICKED, "kicked", now_us)) {
    outgoing.push_back(std::move(packet));
  }
  // The kick's own announcement tells the others.
  return reply_only(fmt::format("{} was kicked.", target_name));
}

CommandReply ban_command(Server& server, std::string_view actor, std::string_view name, std::uint64_t now_us,
                         std::vector<Outgoing>& outgoing) {
  // A name nobody here has can be banned too, as typed; but not one longer than any player
  // name, which could never join and which the roles file could not keep.
  const auto online = find_player_by_name(server, name);
  if (!online && name.size() > PLAYER_NAME_BYTES)
    return reply_only(fmt::format("No player {} here.", debug_quote(name)));
  // A joined player is banned under the name in its record, which is the name the sweep below
  // looks up.
  const std::string target = online ? server.players.at(*online).name : std::string(name);
  if (auto allowed = server.perms.ban_name(actor, target, now_us); !allowed) {
    return reply_only(std::move(allowed.error()));
  }
  // The ban must be recorded first: the sweep finds its players by asking is_banned for each
  // joined name. It yields no packets when nobody banned is here.
  for (Outgoing& packet : kick_banned(server, now_us)) outgoing.push_back(std::move(packet));
  return reply_only(fmt::format("{} is banned.", target));
}

}  // namespace

// The isfinite test is needed for a speed that is not a number, which would fail the comparison
// alone.
bool clock_frozen(double seconds_per_minute) { return !std::isfinite(seconds_per_minute) || seconds_per_minute > 1e9; }

std::optional<CommandReply> run_command(Server& server, std::uint8_t id, std::string_view text, std::uint64_t now_us,
                                        std::vector<Outgoing>& outgoing) {
  const auto sender = server.players.find(id);
  if (sender == server.players.end()) return std::nullopt;
  const std::vector<std::string_view> words = command_words(text);
  if (words.empty()) return std::nullopt;
  // Copied: a kick below can remove the sender's record.
  const std::string actor = sender->second.name;
  const std::string command = ascii_lower(words[0]);
  const std::size_t count = words.size();

  // The word count is part of each match, so "/weather" alone gives no reply from here, just like
  // an unknown command.
  if (command == "/weather" && count == 2) return weather_command(server, id, actor, words[1], now_us);
  if (command == "/time" && count >= 2) return time_command(server, actor, words, now_us);
  if (command == "/kick" && count == 2) return kick_command(server, actor, words[1], now_us, outgoing);
  // The command word matches in any ASCII case, but "banned" must be in lower case. Other roles
  // fall through to the empty result.
  if ((command == "/ban" && count == 2) || (command == "/role" && count == 3 && words[2] == "banned")) {
    return ban_command(server, actor, words[1], now_us, outgoing);
  }
  return std::nullopt;
}

void set_world_clock(Server& server, std::uint16_t minute, ClockMode mode, std::uint64_t now_us) {
  double& scale = server.config.seconds_per_minute;
  // The speed is settled before the elapsed time is computed, because the new speed applies to all
  // the time since server start. At the frozen speed an hour of server time is only 3.6e-9 game
  // minutes.
  if (mode == ClockMode::Freeze) {
    scale = FROZEN_SECONDS_PER_MINUTE;
  } else if (mode == ClockMode::Run && clock_frozen(scale)) {
    scale = RUNNING_SECONDS_PER_MINUTE;
  }
  const double elapsed = elapsed_minutes(scale, now_us);

  // The base is a whole minute such that base + elapsed lands on the requested minute.
  double base = std::fmod(static_cast<double>(minute) - elapsed, static_cast<double>(MINUTES_PER_DAY));
  // fmod keeps the sign of its first operand. With 1800 minutes elapsed and 450 (07:30) wanted,
  // the remainder is -1350 and the base becomes 90; 90 + 1800 = 1890, which is 450 in the day.
  if (base < 0) base += MINUTES_PER_DAY;
  base = std::round(base);
  if (!(base >= 0)) base = 0;  // also a remainder that is not a number
  if (base > 65535) base = 65535;
  // Rounding can lift 1439.6 to 1440, which the modulo turns into 0.
  server.config.clock_start = static_cast<std::uint16_t>(static_cast<std::uint16_t>(base) % MINUTES_PER_DAY);

  // The minute sent is worked out from the stored base, so players get what the configuration now
  // yields.
  broadcast_event(server, ClockSync{minute_of_day(static_cast<double>(server.config.clock_start) + elapsed)});
  server.clock_synced_us = now_us;
}

std::vector<Outgoing> kick_player(Server& server, std::uint8_t id, std::uint8_t reason, std::string_view reason_text,
                                  std::uint64_t now_us) {
  std::vector<Outgoing> out;
  if (auto found = server.players.find(id); found != server.players.end()) {
    const bool banned = reason == BYE_BANNED;
    const std::string announcement = found->second.name + (banned ? " was banned" : " was kicked");
    server.now_us = now_us;
    push_feed(server, banned ? FeedKind::Banned : FeedKind::Kicked, announcement);
    for (auto& [other_id, other] : server.players) {
      // The kicked player is skipped because it gets the Bye instead, and builds below
      // NOTICE_BUILD get no chat line.
      if (other_id != id && build_at_least(other.build, NOTICE_BUILD))
        other.connection.queue_event(ChatLine{0, announcement});
    }
    // Sent twice: the player should learn why it was dropped even when one datagram is lost.
    Player& player = server.players.at(id);
    // The packet and the address both come from the player's record, so this must happen before
    // remove_player.
    Packet bye = player.connection.build_packet(Bye{reason});
    out.push_back(Outgoing{bye, player.addr});
    out.push_back(Outgoing{std::move(bye), player.addr});
  }
  // Also called for an id that is not joined; the result is then empty.
  remove_player(server, id, reason_text, now_us);
  return out;
}

std::vector<Outgoing> kick_banned(Server& server, std::uint64_t now_us) {
  // The ids are collected first because kick_player erases from the map, which would break a loop
  // still walking it.
  std::vector<std::uint8_t> banned;
  for (const auto& [id, player] : server.players) {
    if (server.perms.is_banned(player.name)) banned.push_back(id);
  }
  std::vector<Outgoing> out;
  for (const std::uint8_t id : banned) {
    for (Outgoing& packet : kick_player(server, id, BYE_BANNED, "banned", now_us)) out.push_back(std::move(packet));
  }
  return out;
}

}  // namespace orvane
