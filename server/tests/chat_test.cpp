// Chat lines, the order in which slash commands are offered, plugin commands and RP names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "orvane-base/text.h"
#include "server/chat.h"
#include "server/remove.h"
#include "server/tests/core_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Line = std::pair<std::uint8_t, std::string>;  // (from, text) of a ChatLine

// A server with players put straight into its maps, and what their connections receive.
struct Room : CoreFixture {
  // The moved config is not used again here; the server under test is built from it by the fixture
  // before the members below are initialised.
  explicit Room(Config config = {}) : CoreFixture(std::move(config), VERSION_0_1_97, {.port_per_id = true}) {}

  // Players appear without a handshake, so no join leaves events or feed entries behind and the
  // tests can match whole lists exactly. A test passes an older build to reach the version gates.
  std::uint8_t add(std::uint8_t id, std::string name, Version build = {0, 1, 97}) {
    put(id, std::move(name), build);
    return id;
  }

  // With the default time, every line a test types falls on the same instant, 5 s. The /name steps
  // below run that way, one straight after another, and each still gets its answer.
  void type(std::uint8_t id, std::string_view text, std::uint64_t now_us = 5'000'000) {
    handle_chat_line(server, id, text, now_us, out);
  }

  // Reading takes the lines away: a second call returns just what was queued since the first. The
  // loops below depend on this to match one reply per step.
  std::vector<Line> lines(std::uint8_t id) {
    std::vector<Line> result;
    for (const auto& line : taken<ChatLine>(id)) result.emplace_back(line.from, line.text);
    return result;
  }

  // Drains like lines(), which is why an empty result after a repeated command means that nothing
  // new was sent.
  std::vector<CharacterName> names_sent(std::uint8_t id) { return taken<CharacterName>(id); }

  // Unlike lines(), this copies and leaves the feed as it is, so entries from earlier steps of a
  // test are still in the result.
  std::vector<std::pair<std::uint8_t, std::string>> feed() const {
    std::vector<std::pair<std::uint8_t, std::string>> entries;
    for (const auto& entry : server.feed) entries.emplace_back(entry.kind, entry.text);
    return entries;
  }

  // Bound once the base class is complete, so core() already has a server to refer to. Declaring
  // it as a reference lets tests change the server's state directly.
  Server& server = core();
  // Packets that must go out at once, gathered over all the lines typed in a test. Chat lines are
  // not among them: they wait on the receivers' connections.
  std::vector<Outgoing> out;
};

// The same line takes three routes: an event for the log, a ChatLine for the other two players,
// and a feed entry of kind 0 with the name in front. The sender gets nothing back.
TEST(ChatLines, GoToTheOthersAndTheFeedButNotBackToTheSender) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  room.add(3, "carl", {0, 0, 50});  // chat lines have no build gate

  room.type(1, "hello there");

  EXPECT_THAT(room.server.events, ElementsAre(ServerEvent{server_event::Chat{1, "hello there"}}));
  EXPECT_THAT(room.lines(1), IsEmpty());
  EXPECT_THAT(room.lines(2), ElementsAre(Line{1, "hello there"}));
  EXPECT_THAT(room.lines(3), ElementsAre(Line{1, "hello there"}));
  EXPECT_THAT(room.feed(), ElementsAre(std::pair<std::uint8_t, std::string>{0, "alice: hello there"}));
  // The lines for bob and carl were queued as events on their connections, so the call itself
  // hands back no packet.
  EXPECT_THAT(room.out, IsEmpty());
}

TEST(ChatLines, EmptyOrBlankLinesAreOnlyLogged) {
  // The last two inputs become blank or empty once control characters are dropped: " \t " leaves
  // two blanks and "\x01\x02" leaves nothing.
  for (const std::string text : {"", "   ", " \t ", "\x01\x02"}) {
    // A new room for each input keeps the event list at exactly one entry.
    Room room;
    room.add(1, "alice");
    room.add(2, "bob");
    room.type(1, text);
    // The event holds the text as typed, control characters included, since it is recorded
    // whatever becomes of the line.
    EXPECT_THAT(room.server.events, ElementsAre(ServerEvent{server_event::Chat{1, text}})) << debug_quote(text);
    EXPECT_THAT(room.lines(2), IsEmpty()) << debug_quote(text);
    EXPECT_THAT(room.feed(), IsEmpty()) << debug_quote(text);
  }
}

TEST(ChatLines, AreLoggedWholeButSentAndFedWithoutControlsAndCutTo200Characters) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  // 250 characters, two of them taking two bytes, and a control character that is dropped.
  const std::string text =
      "\x1b"
      "é" +
      std::string(247, 'a') + "ü";
  // Dropping comes before cutting, and the cut counts characters, not bytes. Without the escape
  // 249 characters remain; the first 200 are é and 199 times a, which is 201 bytes, and the ü
  // falls away. Cutting first would leave one a fewer.
  const std::string cut = "é" + std::string(199, 'a');

  room.type(1, text);

  EXPECT_THAT(room.server.events, ElementsAre(ServerEvent{server_event::Chat{1, text}}));
  EXPECT_THAT(room.lines(2), ElementsAre(Line{1, cut}));
  // The "alice: " prefix is added after the cut and does not count towards the 200.
  EXPECT_THAT(room.feed(), ElementsAre(std::pair<std::uint8_t, std::string>{0, "alice: " + cut}));
}

TEST(ChatLines, KeepTheirBlanksWhenTheyAreSent) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  room.type(1, "  spaced out  ");
  // The test for a blank line does not trim the text that is sent: both pairs of outer blanks
  // arrive.
  EXPECT_THAT(room.lines(2), ElementsAre(Line{1, "  spaced out  "}));
}

// ---- Slash commands ----

TEST(SlashCommands, AreOfferedToPvpThenCoreThenRoleHandlers) {
  Config config;
  // Banning through /role needs a high role; a moderator is refused it. The role is in the
  // configuration before the server is built.
  config.perms.roles["alice"] = Role::Admin;
  Room room(config);
  room.add(1, "alice");
  room.add(2, "bob");

  struct Case {
    std::string line;
    std::vector<std::string> to_sender;
    // Left empty where the command concerns the sender alone, and also where bob is removed by it,
    // as his lines are then not read.
    std::vector<std::string> others;  // what the others read from the server
  };
  const std::vector<Case> cases = {
      // PvP first: its /passive is taken before anybody else sees it.
      {"/passive", {"Passive mode on: players can't hurt you and you can't hurt them."}, {"alice is in passive mode."}},
      // The core's "/role NAME banned" is taken before the role handler (the kick's own
      // announcement reaches the sender first)...
      {"/role bob banned", {"bob was banned", "bob is banned."}, {}},
      // ...but with the word in capitals it is the role handler's.
      {"/role bob BANNED", {"\"BANNED\" is not a role: guest, player, moderator, admin."}, {}},
      {"/ROLE", {"Your role: admin."}, {}},
  };
  // One room serves all cases, so each pass first restores what the previous one may have changed.
  // The ban case removes bob and leaves his name banned.
  for (const Case& c : cases) {
    if (!room.server.players.contains(2)) room.add(2, "bob");
    room.server.perms.banned.clear();
    // Empties both queues, so that announcements left over from the case before are not counted in
    // this one.
    room.take(1);
    room.take(2);
    room.type(1, c.line);
    std::vector<Line> to_sender;
    for (const auto& text : c.to_sender) to_sender.emplace_back(0, text);
    EXPECT_EQ(room.lines(1), to_sender) << c.line;
    // After the ban case bob's connection is gone and there is nothing to read from.
    if (room.server.players.contains(2)) {
      std::vector<Line> expected;
      for (const auto& text : c.others) expected.emplace_back(0, text);
      EXPECT_EQ(room.lines(2), expected) << c.line;
    }
  }
}

TEST(SlashCommands, NobodysCommandIsSaidAsAChatLineWithoutPlugins) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  // Unknown words, and known words with a word count no handler takes.
  for (const std::string line : {"/dance now", "/weather", "/kick", "/ban bob carl", "/time", "/unban", "/"}) {
    // The room is shared by all the lines, and the exact match on events below needs a list that
    // starts empty.
    room.server.events.clear();
    room.type(1, line);
    EXPECT_THAT(room.lines(1), IsEmpty()) << line;
    // The line is passed on whole, slash included, under the sender's own id rather than the
    // server's 0.
    EXPECT_THAT(room.lines(2), ElementsAre(Line{1, line})) << line;
    EXPECT_THAT(room.server.events, ElementsAre(ServerEvent{server_event::Chat{1, line}})) << line;
  }
  EXPECT_THAT(room.server.plugin_events, IsEmpty());
}

TEST(SlashCommands, NobodysCommandBecomesAPluginCommandWhilePluginsAreLoaded) {
  Room room;
  // The flag alone changes the route: the same kind of line that was said as chat in the previous
  // test now becomes a plugin event.
  room.server.plugins_enabled = true;
  room.add(1, "alice");
  room.add(2, "bob");

  struct Case {
    std::string line;
    // The first word without its slash, in lower case for letters beyond ASCII too: "/ÉCHO" gives
    // "écho".
    std::string cmd;
    // The rest of the line with its outer blanks removed but its inner ones kept, so a plugin sees
    // "bob  and  carl" with both double blanks. Empty when the command stands alone.
    std::string args;
  };
  const std::vector<Case> cases = {
      {"/Dance now", "dance", "now"},  {"/HUG   bob  and  carl ", "hug", "bob  and  carl"},
      {"/ÉCHO x", "écho", "x"},        {"/solo", "solo", ""},
      {"/unban", "unban", ""},          // the role handler takes /unban only with one name
      {"/tab\there", "tab\there", ""},  // only a blank separates the arguments
  };
  for (const Case& c : cases) {
    room.server.plugin_events.clear();
    room.type(1, c.line);
    // The event carries the sender's name beside the id.
    EXPECT_THAT(room.server.plugin_events, ElementsAre(PluginEvent{plugin_event::Command{1, "alice", c.cmd, c.args}}))
        << c.line;
    // Neither a reply nor a chat line is produced; answering is left to the plugins.
    EXPECT_THAT(room.lines(1), IsEmpty()) << c.line;
    EXPECT_THAT(room.lines(2), IsEmpty()) << c.line;
  }
  EXPECT_THAT(room.feed(), IsEmpty());
}

TEST(SlashCommands, ABroadcastThatReadsLikeAKickOrBanMakesNoFeedEntry) {
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");

  room.type(1, "/name Sir Grey");
  room.type(1, "/name the banned one");
  room.type(1, "/name x kicked y");

  // Three broadcasts went out but one entry was made. The other two texts contain "banned" or
  // "kicked" and are passed over, while bob still reads all three below. Real kicks and bans have
  // entries of their own kinds, 4 and 5.
  EXPECT_THAT(room.feed(), ElementsAre(std::pair<std::uint8_t, std::string>{6, "alice is now known as Sir Grey."}));
  EXPECT_THAT(room.lines(2),
              ElementsAre(Line{0, "alice is now known as Sir Grey."}, Line{0, "alice is now known as the banned one."},
                          Line{0, "alice is now known as x kicked y."}));
}

// ---- RP names ----

TEST(RpNames, AnswerEachStepOfANameChange) {
  // A single room is used for the whole table, so the order of the rows matters: each row starts
  // from the name the row before it left.
  Room room;
  room.add(1, "alice");
  room.add(2, "bob");
  // Gives bob two names to collide with, his player name and his RP name. The rows try both in
  // other letters, "BOB" and "the CAPTAIN", and both are refused.
  room.server.players.at(2).character = "The Captain";

  struct Case {
    std::string line;
    std::string reply;
    // Without a value, bob must read nothing at all: queries, refusals and a name that is already
    // set are answered privately.
    std::optional<std::string> broadcast;
    std::string character;  // alice's afterwards
  };
  const std::string no_name =
      "You have no RP name. /name <name> sets one (shown on your tag, map blip and chat); /name off clears it.";
  const std::vector<Case> cases = {
      {"/name", no_name, {}, ""},
      {"/name off", "You have no RP name.", {}, ""},
      {"/NAME  Jack   Sparrow  ", "Your RP name is now Jack Sparrow: others see it over @alice.",
       "alice is now known as Jack Sparrow.", "Jack Sparrow"},
      {"/nick", "Your RP name is Jack Sparrow. /name <name> changes it, /name off clears it.", {}, "Jack Sparrow"},
      {"/rpname Jack Sparrow", "Your RP name is already Jack Sparrow.", {}, "Jack Sparrow"},
      {"/name ...!?", "An RP name needs at least one letter or digit.", {}, "Jack Sparrow"},
      {"/name ¿¡ —", "An RP name needs at least one letter or digit.", {}, "Jack Sparrow"},
      {"/name BOB", "BOB is already someone else's name here.", {}, "Jack Sparrow"},
      {"/name the CAPTAIN", "the CAPTAIN is already someone else's name here.", {}, "Jack Sparrow"},
      {"/name alice", "Your RP name is now alice: others see it over @alice.", "alice is now known as alice.", "alice"},
      {"/name Zoë 2", "Your RP name is now Zoë 2: others see it over @alice.", "alice is now known as Zoë 2.", "Zoë 2"},
      {"/Name OFF", "Your RP name is cleared: others see your player name again.", "alice dropped the RP name Zoë 2.",
       ""},
      {"/name reset", "You have no RP name.", {}, ""},
  };
  for (const Case& c : cases) {
    room.type(1, c.line);
    EXPECT_THAT(room.lines(1), ElementsAre(Line{0, c.reply})) << c.line;
    std::vector<Line> others;
    if (c.broadcast) others.emplace_back(0, *c.broadcast);
    EXPECT_EQ(room.lines(2), others) << c.line;
    EXPECT_EQ(room.server.players.at(1).character, c.character) << c.line;
    // The flag and the text must agree after every step, including a refused one.
    EXPECT_EQ(room.server.players.at(1).has_character, !c.character.empty()) << c.line;
  }
}

TEST(RpNames, NeedALetterOrANumberOfAnyScript) {
  Room room;
  room.add(1, "alice");
  // Letters and numbers of every kind count: fractions, superscripts, Roman numerals,
  // other scripts' digits and letters.
  for (const std::string name : {"½", "²", "Ⅻ", "٣", "名前", "ǅ", "𐐀"}) {
    // Clearing after each name gives the next one an empty start; the exact comparison shows that
    // the name is stored unaltered.
    room.type(1, "/name " + name);
    EXPECT_EQ(room.server.players.at(1).character, name) << name;
    room.type(1, "/name off");
  }
  // The loop above never read its replies, so they are thrown away before replies are matched
  // again.
  room.take(1);
  // Marks, symbols and punctuation alone do not.
  for (const std::string name : {"\u0301", "☺ ☺", "¿¡ —", "€", "\u200d"}) {
    room.type(1, "/name " + name);
    EXPECT_THAT(room.lines(1), ElementsAre(Line{0, "An RP name needs at least one letter or digit."})) << name;
    EXPECT_EQ(room.server.players.at(1).character, "") << name;
  }
}

TEST(RpNames, LongNamesAreCutTo32BytesAndTheReplySaysSo) {
  Room room;
  room.add(1, "alice");

  room.type(1, "/name " + std::string(40, 'x'));
  // Forty letters are typed and the first 32 are kept; both the stored name and the name quoted in
  // the reply are the cut one.
  EXPECT_EQ(room.server.players.at(1).character, std::string(32, 'x'));
  EXPECT_THAT(room.lines(1),
              ElementsAre(Line{0, fmt::format("Your RP name is now {} (cut to 32 bytes): others see it over @alice.",
                                              std::string(32, 'x'))}));

  // 33 bytes as typed, 31 once the blanks are collapsed: still told of a cut.
  room.type(1, "/name abcdefghijklmno   abcdefghijklmno");
  // The typed name is 15 + 3 + 15 = 33 bytes, which sets the notice, but blanks are collapsed
  // before the cut, leaving 15 + 1 + 15 = 31. Had the cut come first, the last letter would be
  // missing.
  EXPECT_EQ(room.server.players.at(1).character, "abcdefghijklmno abcdefghijklmno");
  EXPECT_THAT(room.lines(1),
              ElementsAre(Line{0,
                               "Your RP name is now abcdefghijklmno abcdefghijklmno (cut to 32 bytes): others see it "
                               "over @alice."}));

  // A cut never splits a character: 16 two-byte letters fill the 32 bytes, the 17th goes.
  std::string wide;
  for (int i = 0; i < 17; ++i) wide += "é";
  room.type(1, "/name " + wide);
  // The typed name is 34 bytes. Here substr counts bytes, so 32 of them are the first 16 letters.
  EXPECT_EQ(room.server.players.at(1).character, wide.substr(0, 32));
}

TEST(RpNames, AChangeIsSentToEveryRecentClientTheSenderIncluded) {
  Room room;
  room.add(1, "alice");
  // Bob and carl stand on either side of the version gate for CharacterName: build 0.0.123 is sent
  // the name, 0.0.122 is not.
  room.add(2, "bob", {0, 0, 123});
  room.add(3, "carl", {0, 0, 122});

  room.type(1, "/name Jack");
  EXPECT_THAT(room.names_sent(1), ElementsAre(CharacterName{1, "Jack"}));
  EXPECT_THAT(room.names_sent(2), ElementsAre(CharacterName{1, "Jack"}));
  EXPECT_THAT(room.names_sent(3), IsEmpty());

  // The same name again changes nothing and sends nothing.
  room.type(1, "/name Jack");
  EXPECT_THAT(room.names_sent(1), IsEmpty());
  EXPECT_THAT(room.names_sent(2), IsEmpty());

  // Set directly (as the join does), an unchanged name is sent to everyone again.
  set_rp_name(room.server, 1, "  Jack\t ");
  // The outer blanks and the tab are removed first, so this is the name she already has. The
  // command stops at that point, but this function sends it regardless.
  EXPECT_THAT(room.names_sent(1), ElementsAre(CharacterName{1, "Jack"}));
  EXPECT_THAT(room.names_sent(2), ElementsAre(CharacterName{1, "Jack"}));
  set_rp_name(room.server, 9, "nobody");  // not joined: nothing happens
  EXPECT_THAT(room.names_sent(1), IsEmpty());

  room.type(1, "/name off");
  // Clearing is sent as an empty name, so there is no separate message for it.
  EXPECT_THAT(room.names_sent(2), ElementsAre(CharacterName{1, ""}));
  EXPECT_FALSE(room.server.players.at(1).has_character);
}

TEST(RpNames, AreRememberedUnderTheLowerCasedPlayerNameAndForgottenWhenCleared) {
  Room room;
  room.add(1, "Ärne");
  room.type(1, "/name Captain Ä");
  // The key is the player name in lower case, Ä included; the RP name keeps its letters as typed.
  EXPECT_THAT(room.server.rp_names, ElementsAre(std::pair<const std::string, std::string>{"ärne", "Captain Ä"}));
  room.type(1, "/name off");
  EXPECT_THAT(room.server.rp_names, IsEmpty());
}

TEST(RpNames, AReturningPlayerGetsItsRpNameBack) {
  // Real joins are needed here, because the remembered name is put back during the join and
  // players added straight to the maps would skip it.
  CoreFixture fixture;
  Server& server = fixture.core();
  GameClient first(addr_v4(1, 5000), "Alice");
  GameClient other(addr_v4(2, 5000), "bob");
  const std::uint8_t bob = join(server, other, 1'000'000);
  std::uint8_t alice = join(server, first, 1'000'000);
  std::vector<Outgoing> out;
  handle_chat_line(server, alice, "/name Jack Sparrow", 2'000'000, out);
  // Leaving removes the player but not the remembered name, which is stored on the server and not
  // with the player.
  remove_player(server, alice, "bye", 3'000'000);

  // Another address, the name in other letters: the same name for the server.
  GameClient again(addr_v4(3, 5000), "ALICE");
  alice = join(server, again, 4'000'000);
  // Id 0 stands for the server itself in chat, so a player who has joined must have another.
  ASSERT_NE(alice, 0);
  EXPECT_EQ(server.players.at(alice).character, "Jack Sparrow");
  EXPECT_TRUE(server.players.at(alice).has_character);
  EXPECT_THAT(held_events(server, bob), ::testing::Contains(ReliableEvent{CharacterName{alice, "Jack Sparrow"}}));

  // Cleared before leaving: nothing comes back.
  handle_chat_line(server, alice, "/name off", 5'000'000, out);
  remove_player(server, alice, "bye", 6'000'000);
  GameClient last(addr_v4(4, 5000), "alice");
  alice = join(server, last, 7'000'000);
  EXPECT_EQ(server.players.at(alice).character, "");
  EXPECT_FALSE(server.players.at(alice).has_character);
}

TEST(RpNames, AFullMemoryGivesUpTheFirstNameOfAPlayerWhoIsAway) {
  Room room;
  room.add(1, "alice");
  room.add(2, "aaa");
  room.server.rp_names["aaa"] = "Here Now";  // first in key order, but its player is here
  // The bound is the size of the map, so the entry for "aaa" counts and the map ends exactly full.
  // Padded numbers make key order follow the counter, which puts away000 first among the absent.
  for (int i = 0; room.server.rp_names.size() < RP_NAMES_CAPACITY; ++i) {
    room.server.rp_names[fmt::format("away{:03}", i)] = "Gone";
  }

  room.type(1, "/name Jack");

  EXPECT_EQ(room.server.rp_names.size(), RP_NAMES_CAPACITY);
  // "aaa" sorts before "away000" yet stays, since its player is joined. One entry goes to make
  // room for alice, so away001 stays as well.
  EXPECT_TRUE(room.server.rp_names.contains("aaa"));
  EXPECT_FALSE(room.server.rp_names.contains("away000"));
  EXPECT_TRUE(room.server.rp_names.contains("away001"));
  EXPECT_EQ(room.server.rp_names.at("alice"), "Jack");
}

TEST(RpNames, TheNameCommandNeedsAJoinedSender) {
  Room room;
  room.add(2, "bob");
  // A sender that has gone: the line is nobody's command and is said as a chat line.
  room.type(7, "/name Ghost");
  // Id 7 has no player, yet the line still goes to bob under that id and nothing is remembered for
  // it.
  EXPECT_THAT(room.lines(2), ElementsAre(Line{7, "/name Ghost"}));
  EXPECT_THAT(room.server.rp_names, IsEmpty());
}

}  // namespace
}  // namespace orvane::test
