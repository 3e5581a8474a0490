/*
 * Routes a player's line either to ordinary chat or through a chain of command handlers, and keeps
 * RP names up to date. The first handler that gives an answer ends the chain; the answer goes back
 * to the sender and may carry a second text for a broadcast. A slash line without an answer
 * becomes a plugin event when plugins are on, and plain chat otherwise. Players are looked up by
 * id in the server's map, and replies are queued on their connections.
 */
#include "server/chat.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/builds.h"
#include "server/commands.h"
#include "server/perms.h"
#include "server/pvp.h"

namespace orvane {

namespace {

// Arguments of this many bytes or more were certainly cut to the RP name's 32 bytes.
constexpr std::size_t RP_NAME_CUT_ARGS = CHARACTER_BYTES + 1;

// Characters without a decoded code do not count, so a name made only of signs or broken bytes
// fails.
bool has_letter_or_digit(std::string_view text) {
  return std::ranges::any_of(Utf8Chars(text),
                             [](const Utf8Char& ch) { return ch.code && is_unicode_alphanumeric(*ch.code); });
}

// Returns a copy, and an empty string for an id that is not joined.
std::string sender_name(const Server& server, std::uint8_t sender) {
  const auto found = server.players.find(sender);
  return found != server.players.end() ? found->second.name : std::string();
}

void say(Server& server, std::uint8_t sender, std::string_view text) {
  // The event takes the full text, before the cut and before the blank check, so a line of spaces
  // is recorded here but goes no further.
  server.events.emplace_back(server_event::Chat{sender, std::string(text)});
  std::string cut = clip_text(text, CHAT_LINE_CHARS);
  if (trim_white_space(cut).empty()) return;
  // The feed entry has to be made before the next line moves the cut text away.
  push_feed(server, FeedKind::Chat, fmt::format("{}: {}", sender_name(server, sender), cut));
  broadcast_event(server, ChatLine{sender, std::move(cut)}, sender);
}

void deliver_answer(Server& server, std::uint8_t sender, CommandReply answer) {
  // A sender who is not in the map gets no reply, but the broadcast below still goes out.
  if (auto found = server.players.find(sender); found != server.players.end()) {
    found->second.connection.queue_event(ChatLine{0, std::move(answer.reply)});
  }
  if (!answer.broadcast) return;
  // Kicks and bans wrote their own feed entry; a name can make any broadcast look like one.
  const std::string& text = *answer.broadcast;
  if (text.find(" banned ") == std::string::npos && text.find(" kicked ") == std::string::npos) {
    push_feed(server, FeedKind::Command, text);
  }
  broadcast_event(server, ChatLine{0, text}, sender);
}

// Compares with both the player name and the RP name of the others. The sender is skipped, so
// players may use their own player name as RP name.
bool names_someone_else(const Server& server, std::uint8_t sender, std::string_view name) {
  for (const auto& [id, player] : server.players) {
    if (id == sender) continue;
    if (ascii_iequal(player.name, name) || ascii_iequal(player.character, name)) return true;
  }
  return false;
}

// Keeps the player's RP name for its next visit; gives up the first remembered name of a
// player who is away when the memory is full.
void remember_rp_name(Server& server, const std::string& key, const std::string& rp_name) {
  if (server.rp_names.size() >= RP_NAMES_CAPACITY) {
    for (auto it = server.rp_names.begin(); it != server.rp_names.end(); ++it) {
      // Keys are player names in lower case, so each joined name is lowered the same way before
      // comparing.
      const bool joined = std::any_of(server.players.begin(), server.players.end(),
                                      [&](const auto& entry) { return unicode_lower(entry.second.name) == it->first; });
      if (!joined) {
        server.rp_names.erase(it);
        // Erasing makes the iterator invalid, so the loop must end here; one free place is enough.
        break;
      }
    }
  }
  // Still full means that each remembered name belongs to a joined player. The new name is then
  // not stored for later, though it already applies now.
  if (server.rp_names.size() >= RP_NAMES_CAPACITY) return;
  server.rp_names[key] = rp_name;
}

CommandReply rp_name_command(Server& server, std::uint8_t sender, std::string_view args) {
  // Throws for an id that is not joined; the caller checks that first.
  const Player& player = server.players.at(sender);
  const std::string name = player.name;
  // A copy, because setting the new name overwrites the player's field and the old name is still
  // needed for the broadcast.
  const std::string old = player.character;

  if (args.empty()) {
    if (!old.empty()) {
      return CommandReply{fmt::format("Your RP name is {}. /name <name> changes it, /name off clears it.", old), {}};
    }
    return CommandReply{
        "You have no RP name. /name <name> sets one (shown on your tag, map blip and chat); /name off clears it.", {}};
  }

  std::string rp_name;
  const std::string lowered = ascii_lower(args);
  // With one of these words the name stays empty, which means clearing it from here on.
  if (lowered != "off" && lowered != "none" && lowered != "clear" && lowered != "reset") {
    std::string joined;
    // Runs of blanks between words shrink to one, so "John   Smith" becomes "John Smith" before
    // cleaning and the byte limit apply.
    for (const std::string_view word : command_words(args)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    rp_name = clean_character(joined, CHARACTER_BYTES);
    if (!has_letter_or_digit(rp_name)) return CommandReply{"An RP name needs at least one letter or digit.", {}};
    if (names_someone_else(server, sender, rp_name)) {
      return CommandReply{fmt::format("{} is already someone else's name here.", rp_name), {}};
    }
  }

  // Compared after cleaning, so input that differs only in what cleaning removes changes nothing
  // and is not announced.
  if (rp_name == old) {
    if (rp_name.empty()) return CommandReply{"You have no RP name.", {}};
    return CommandReply{fmt::format("Your RP name is already {}.", rp_name), {}};
  }

  set_rp_name(server, sender, rp_name);
  const std::string key = unicode_lower(name);
  // Done for a new name as well as for clearing: it frees the player's own place first, so a
  // rename with a full memory does not push out somebody else's entry.
  server.rp_names.erase(key);
  if (rp_name.empty()) {
    return CommandReply{"Your RP name is cleared: others see your player name again.",
                        fmt::format("{} dropped the RP name {}.", name, old)};
  }
  remember_rp_name(server, key, rp_name);
  std::string reply = args.size() >= RP_NAME_CUT_ARGS
                          ? fmt::format("Your RP name is now {} (cut to {} bytes): others see it over @{}.", rp_name,
                                        CHARACTER_BYTES, name)
                          : fmt::format("Your RP name is now {}: others see it over @{}.", rp_name, name);
  return CommandReply{std::move(reply), fmt::format("{} is now known as {}.", name, rp_name)};
}

void handle_command(Server& server, std::uint8_t sender, std::string_view text, std::uint64_t now_us,
                    std::vector<Outgoing>& result) {
  // Taken as a copy before any handler runs, so it stays good even if a command changes the player
  // map.
  const std::string name = sender_name(server, sender);
  const auto [word, rest] = split_first_word(trim_white_space(text));
  const std::string command = ascii_lower(word);

  std::optional<CommandReply> answer;
  if ((command == "/name" || command == "/nick" || command == "/rpname") && server.players.contains(sender)) {
    answer = rp_name_command(server, sender, rest);
  }
  // The order decides who wins when two handlers know the same word: each one is asked only while
  // there is no answer yet.
  if (!answer) answer = handle_pvp_command(server.pvp, name, text, now_us);
  if (!answer) answer = run_command(server, sender, text, now_us, result);
  if (!answer) answer = server.perms.handle_role_command(name, text, now_us);

  if (answer) {
    deliver_answer(server, sender, std::move(*answer));
    return;
  }
  if (server.plugins_enabled) {
    // Dropping the first character relies on the caller having seen a slash there. "/ Heal  Olga "
    // gives command "heal" and arguments "Olga"; a lone slash gives an empty command.
    const std::string_view line = trim_white_space(text.substr(1));
    const std::size_t blank = line.find(' ');
    const std::string_view cmd = line.substr(0, blank);
    const std::string_view args = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    server.plugin_events.emplace_back(
        plugin_event::Command{sender, name, unicode_lower(cmd), std::string(trim_white_space(args))});
    // With plugins on, an unknown command ends here and is not shown to the other players.
    return;
  }
  // Nobody took it: it was meant for the others after all.
  say(server, sender, text);
}

}  // namespace

void handle_chat_line(Server& server, std::uint8_t sender, std::string_view text, std::uint64_t now_us,
                      std::vector<Outgoing>& result) {
  // Set before any handling, so code that reads the server's clock during this line sees the same
  // time as the handlers that get it as an argument.
  server.now_us = now_us;
  // Only the very first character counts: a line with a blank before the slash is ordinary chat.
  if (!text.empty() && text.front() == '/') {
    handle_command(server, sender, text, now_us, result);
  } else {
    say(server, sender, text);
  }
}

void set_rp_name(Server& server, std::uint8_t id, std::string_view text) {
  std::string rp_name = clean_character(text, CHARACTER_BYTES);
  const auto found = server.players.find(id);
  if (found == server.players.end()) return;
  // The flag has to change together with the text: it is true exactly when the cleaned name is not
  // empty.
  found->second.has_character = !rp_name.empty();
  found->second.character = rp_name;
  // The player itself too: its own tag shows the name the server settled on.
  for (auto& [other_id, other] : server.players) {
    // Clearing is announced too, as an empty name. Older builds are passed over because they do
    // not understand this event.
    if (build_at_least(other.build, CHARACTER_NAME_BUILD)) other.connection.queue_event(CharacterName{id, rp_name});
  }
}

}  // namespace orvane
