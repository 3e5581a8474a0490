/*
 * Settles who may hurt whom and answers the player commands, working on a PvpState that the caller
 * passes in with the current time. No timer runs here: deadlines are absolute microsecond times
 * compared with now_us on each call. Reads of a player's passive flag therefore go through
 * pvp_record, which folds the name, creates a missing record and applies an exit that has come
 * due. Joins and leaves keep the departed queue and the record map in step. Nothing here takes a
 * lock, so calls on one state must not overlap.
 */
#include "server/pvp.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane-base/elapsed.h"
#include "orvane-base/text.h"

namespace orvane {

namespace {

constexpr std::uint64_t US_PER_S = 1'000'000;

// Whole seconds until `end`, a part second counting as one more.
std::uint64_t seconds_left(std::uint64_t end, std::uint64_t now_us) {
  const std::uint64_t left = elapsed_us(end, now_us);
  // Rounding up keeps a running wait from showing as 0 s: 1,500,000 us left gives 1 + 1 = 2, and
  // exactly 2,000,000 also gives 2.
  return left / US_PER_S + (left % US_PER_S != 0 ? 1 : 0);
}

// The key must already be in lower case, or one player would get two records. Only a new record
// takes its passive flag from the mode; an existing one keeps the player's choice.
PvpRecord& find_or_create(PvpState& state, const std::string& key) {
  auto [it, inserted] = state.records.try_emplace(key);
  if (inserted) it->second.passive = state.mode == PvpMode::OptIn;
  return it->second;
}

// "+3", "0", "008": a team number; anything else (also a number above 255) is none.
std::optional<std::uint8_t> parse_team(std::string_view word) {
  const auto value = parse_unsigned(word, MAX_TEAM);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

// Leaves the second text empty, as nothing changed; replies that change a record fill it with a
// sentence naming the actor.
CommandReply reply_only(std::string text) { return CommandReply{std::move(text), std::nullopt}; }

CommandReply passive_on(PvpState& state, std::string_view actor, std::uint64_t now_us) {
  if (state.mode == PvpMode::Off) return reply_only("PvP is off on this server: nobody can hurt you.");
  PvpRecord& record = pvp_record(state, actor, now_us);
  // The lock stops only players who are not passive. One still waiting to leave passive mode
  // passes this test and may cancel the exit even during a lock.
  if (!record.passive && record.hurt_lock_until > now_us) {
    return reply_only(fmt::format("You hurt a player recently: passive mode unlocks in {} s.",
                                  seconds_left(record.hurt_lock_until, now_us)));
  }
  if (record.passive && !record.pending_until) return reply_only("You are already in passive mode.");
  // Not passive and not locked, or on the way out of passive mode, which this cancels.
  record.passive = true;
  record.pending_until.reset();
  return CommandReply{"Passive mode on: players can't hurt you and you can't hurt them.",
                      fmt::format("{} is in passive mode.", actor)};
}

CommandReply leave_passive(PvpState& state, std::string_view actor, std::uint64_t now_us) {
  if (state.mode == PvpMode::Off) return reply_only("PvP is off on this server.");
  PvpRecord& record = pvp_record(state, actor, now_us);
  if (!record.passive) return reply_only("PvP is already on for you.");
  if (record.pending_until) {
    return reply_only(fmt::format("PvP turns on in {} s.", seconds_left(*record.pending_until, now_us)));
  }
  // The passive flag stays set during the wait, so the player remains protected and harmless.
  // Asked at 5,000,000, the exit falls due at 35,000,000, and repeating the command before then
  // only reports the time left.
  record.pending_until = now_us + PASSIVE_EXIT_US;
  const std::uint64_t wait_s = PASSIVE_EXIT_US / US_PER_S;
  return CommandReply{
      fmt::format("Leaving passive mode: PvP turns on in {} s. Keep your weapon away until then.", wait_s),
      fmt::format("{} leaves passive mode in {} s.", actor, wait_s)};
}

CommandReply team_command(PvpState& state, std::string_view actor, std::optional<std::string_view> word,
                          std::uint64_t now_us) {
  if (state.mode != PvpMode::Teams) return reply_only("This server doesn't use teams.");
  // A missing word and an unreadable one both end as no value and get the usage reply, while "0"
  // yields a value and so means leaving the team.
  const std::optional<std::uint8_t> team = word ? parse_team(*word) : std::nullopt;
  if (!team) return reply_only(fmt::format("Use /team N with N from 1 to {} (0 leaves your team).", MAX_TEAM));
  pvp_record(state, actor, now_us).team = *team;
  if (*team == 0) return CommandReply{"You left your team.", fmt::format("{} left their team.", actor)};
  return CommandReply{fmt::format("You are on team {}.", *team), fmt::format("{} joined team {}.", actor, *team)};
}

constexpr std::string_view USAGE = "Use /passive, /pvp, /pvp status (and /team N on a teams server).";

}  // namespace

PvpRecord& pvp_record(PvpState& state, std::string_view name, std::uint64_t now_us) {
  PvpRecord& record = find_or_create(state, ascii_lower(name));
  // An exit is due at the exact microsecond too. Both fields change together, so a pending time
  // never remains on a record made non-passive here.
  if (record.pending_until && *record.pending_until <= now_us) {
    record.pending_until.reset();
    record.passive = false;
  }
  return record;
}

std::uint8_t may_hurt(PvpState& state, std::string_view attacker, std::string_view victim, std::uint64_t now_us) {
  if (state.mode == PvpMode::Off) return HURT_PVP_OFF;
  // Both records are looked at (and so exist) whatever the answer.
  const PvpRecord attacker_record = pvp_record(state, attacker, now_us);
  const PvpRecord victim_record = pvp_record(state, victim, now_us);
  // Passive mode is tested before teams, and the attacker's before the victim's, so two passive
  // players get HURT_ATTACKER_PASSIVE.
  if (attacker_record.passive) return HURT_ATTACKER_PASSIVE;
  if (victim_record.passive) return HURT_VICTIM_PASSIVE;
  if (state.mode != PvpMode::Teams) return HURT_ALLOWED;
  // Team 0 is excluded because two players without a team would otherwise count as teammates.
  if (attacker_record.team != 0 && attacker_record.team == victim_record.team) return HURT_SAME_TEAM;
  return HURT_ALLOWED;
}

PvpRecord& pvp_on_join(PvpState& state, std::string_view name, std::uint64_t now_us) {
  const std::string key = ascii_lower(name);
  // Taking the name out first keeps the sweep below from erasing the joining player's record, and
  // later overflow from evicting it while they play.
  std::erase(state.departed, key);
  std::erase_if(state.departed, [&](const std::string& gone) {
    const auto record = state.records.find(gone);
    if (record != state.records.end() && now_us < record->second.hurt_lock_until) return false;
    if (record != state.records.end()) state.records.erase(record);
    return true;
  });
  return find_or_create(state, key);
}

void pvp_on_leave(PvpState& state, std::string_view name, std::uint64_t now_us) {
  const std::string key = ascii_lower(name);
  const auto record = state.records.find(key);
  if (record == state.records.end()) return;
  // Dropping the record also forgets team and passive choice, so a later join starts from the
  // mode's default.
  if (now_us >= record->second.hurt_lock_until) {
    state.records.erase(record);
    return;
  }
  // The lock outlives the visit, so that leaving and rejoining can't shed it.
  std::erase(state.departed, key);
  state.departed.push_back(key);
  // One name is added per call, so removing one restores the limit. The record goes first because
  // its key is read from the queue's front, which pop_front destroys.
  if (state.departed.size() > MAX_DEPARTED) {
    state.records.erase(state.departed.front());
    state.departed.pop_front();
  }
}

std::vector<PvpStatusEntry> pvp_status_list(PvpState& state,
                                            const std::vector<std::pair<std::uint8_t, std::string>>& players,
                                            std::uint64_t now_us) {
  std::vector<PvpStatusEntry> list;
  list.reserve(players.size());
  // Shifting leaves the low four bits for the flags: a mode value of 2 gives 0x20, and 0x21 once
  // PVP_FLAG_ON is added.
  const auto mode_bits = static_cast<std::uint8_t>(static_cast<std::uint8_t>(state.mode) << 4);
  for (const auto& [id, name] : players) {
    const PvpRecord& record = pvp_record(state, name, now_us);
    std::uint8_t flags = mode_bits;
    if (state.mode != PvpMode::Off && !record.passive) flags |= PVP_FLAG_ON;
    if (record.passive) flags |= PVP_FLAG_PASSIVE;
    if (record.hurt_lock_until > now_us) flags |= PVP_FLAG_HURT_LOCK;
    // A pending player is still passive, so this bit appears together with PVP_FLAG_PASSIVE.
    if (record.pending_until) flags |= PVP_FLAG_PENDING;
    const std::uint8_t team = state.mode == PvpMode::Teams ? record.team : 0;
    list.push_back(PvpStatusEntry{id, flags, team});
  }
  return list;
}

std::string pvp_status_text(PvpState& state, std::string_view name, std::uint64_t now_us) {
  std::string text = fmt::format("Server PvP rule: {}. ", pvp_mode_name(state.mode));
  if (state.mode == PvpMode::Off) return text + "Nobody can hurt another player.";
  const PvpRecord& record = pvp_record(state, name, now_us);
  // Tested before the passive flag, which is also set during the wait and would hide the
  // countdown.
  if (record.pending_until) {
    text += fmt::format("You are passive; PvP turns on in {} s.", seconds_left(*record.pending_until, now_us));
  } else if (record.passive) {
    text += "You are in passive mode.";
  } else {
    text += "PvP is on for you.";
  }
  if (record.hurt_lock_until > now_us) {
    text += fmt::format(" Passive mode unlocks in {} s.", seconds_left(record.hurt_lock_until, now_us));
  }
  if (state.mode == PvpMode::Teams) {
    text += record.team != 0 ? fmt::format(" Team {}.", record.team) : std::string(" No team.");
  }
  return text;
}

std::optional<CommandReply> handle_pvp_command(PvpState& state, std::string_view actor, std::string_view text,
                                               std::uint64_t now_us) {
  const std::vector<std::string_view> words = command_words(text);
  if (words.empty()) return std::nullopt;
  const std::string command = ascii_lower(words[0]);
  const std::optional<std::string> second =
      words.size() > 1 ? std::optional<std::string>(ascii_lower(words[1])) : std::nullopt;

  if (command == "/passive") {
    // A bare /passive turns the mode on, whereas a bare /pvp starts leaving it. Words after the
    // second are ignored.
    if (!second || *second == "on") return passive_on(state, actor, now_us);
    if (*second == "off") return leave_passive(state, actor, now_us);
    if (*second == "status") return reply_only(pvp_status_text(state, actor, now_us));
    return reply_only(std::string(USAGE));
  }
  if (command == "/pvp") {
    if (!second || *second == "on") return leave_passive(state, actor, now_us);
    if (*second == "status") return reply_only(pvp_status_text(state, actor, now_us));
    return reply_only(std::string(USAGE));
  }
  if (command == "/team") {
    // The view points into the local string `second`, which outlives the call.
    return team_command(state, actor, second ? std::optional<std::string_view>(*second) : std::nullopt, now_us);
  }
  return std::nullopt;
}

}  // namespace orvane
