/*
 * Checks how roles, node patterns and bans are read from configuration text and how a Perms object
 * then decides who may do what. The text goes through apply_perms_key into a PermsConfig, which a
 * Perms takes over and overlays with runtime roles and bans. Node uses pass through gate_node,
 * which keeps cool-downs, token buckets, counters and an audit; kicks, bans and role changes build
 * on it, and the chat commands on those. Times are passed in as microseconds instead of being read
 * from a clock, so a test can hit an exact boundary. Calls on one Perms share its state, so their
 * order and times matter.
 */
#include "server/perms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/token_bucket.h"

namespace orvane {
namespace {

constexpr std::uint64_t SECOND = 1'000'000;

// hana is the host, alice and adam admins, mona and mike moderators, gus a guest; every
// other name is a player.
PermsConfig team_config() {
  PermsConfig config;
  // value() throws if the key was refused, so a broken fixture fails the test instead of leaving a
  // role out. The capital in "Hana" is deliberate input: names are folded to lower case when
  // stored, and the tests look her up as "hana".
  EXPECT_TRUE(apply_perms_key(config, "host", "Hana").value());
  EXPECT_TRUE(apply_perms_key(config, "admins", "alice, Adam").value());
  EXPECT_TRUE(apply_perms_key(config, "moderators", "mona,mike").value());
  EXPECT_TRUE(apply_perms_key(config, "guests", "gus").value());
  return config;
}

// Applies one "nodes.ROLE" line that is expected to succeed and returns a copy of that role's list
// as it stands afterwards. The key must start with the six characters of "nodes.", since what
// follows them is parsed as the role and used as the index into node_lists.
std::vector<std::string> apply_ok(PermsConfig& config, std::string_view key, std::string_view value) {
  const auto applied = apply_perms_key(config, key, value);
  // error() may be read only when there is no value, hence the conditional inside the message.
  EXPECT_TRUE(applied.has_value()) << key << " = " << value << ": " << (applied ? "" : applied.error());
  return config.node_lists[static_cast<std::size_t>(parse_role(key.substr(6)).value_or(Role::Guest))];
}

TEST(Roles, ParseNamesAndArticles) {
  // Case is folded but blanks are not trimmed: " mod" is no role here, so a caller that accepts
  // padded input, as the default_role key does, must trim first. "banned" is a configuration key
  // and not a role.
  const std::pair<std::string_view, std::optional<Role>> cases[] = {
      {"guest", Role::Guest},   {"PLAYER", Role::Player}, {"MOD", Role::Moderator}, {"Moderator", Role::Moderator},
      {"admin", Role::Admin},   {"Host", Role::Host},     {" mod", std::nullopt},   {"", std::nullopt},
      {"banned", std::nullopt}, {"owner", std::nullopt},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(parse_role(text), role) << text;
  EXPECT_EQ(role_name(Role::Moderator), "moderator");
  EXPECT_EQ(role_article(Role::Admin), "an");
  EXPECT_EQ(role_article(Role::Host), "a");
}

TEST(Nodes, TableOrderAndPatternRule) {
  // Positions are pinned as well as names, because node_index hands them out; moving an entry
  // changes those numbers. Index 26 is the last of 27 entries.
  EXPECT_EQ(NODES[0], "trainer.self.heal");
  EXPECT_EQ(NODES[18], "trainer.teleport.back");
  EXPECT_EQ(NODES[26], "server.config");
  EXPECT_EQ(node_index("players.role"), 25u);
  EXPECT_EQ(node_index("players"), std::nullopt);

  // The text on the right may itself be a pattern, which list editing relies on to drop narrower
  // entries. A wildcard keeps its dot when matching: "trainer.*" needs the prefix "trainer.", so
  // neither "trainer" nor "trainerx.self" fits. Without a wildcard the two must be equal, and case
  // counts, unlike in role and player names.
  const struct {
    std::string_view pattern, text;
    bool covers;
  } cases[] = {
      {"*", "anything", true},
      {"trainer.*", "trainer.self.heal", true},
      {"trainer.*", "trainer.vehicle.*", true},
      {"trainer.*", "trainer", false},
      {"trainer.*", "trainerx.self", false},
      {"trainer.*", "Trainer.self.heal", false},
      {"trainer.self.heal", "trainer.self.heal", true},
      {"trainer.self.heal", "trainer.self.heal.x", false},
      {"trainer.self", "trainer.self.heal", false},
      {"trainer.vehicle.*", "trainer.*", false},
      {"world.*", "world.time", true},
  };
  for (const auto& c : cases) EXPECT_EQ(node_pattern_covers(c.pattern, c.text), c.covers) << c.pattern << " " << c.text;

  EXPECT_EQ(node_cooldown_us("world.density"), 3 * SECOND);
  EXPECT_EQ(node_cooldown_us("trainer.vehicle.spawn"), 2 * SECOND);
  EXPECT_EQ(node_cooldown_us("players.role"), SECOND);
  // Zero means that the node has no cool-down, so it can be used again at the same instant.
  EXPECT_EQ(node_cooldown_us("players.mute"), 0u);
}

TEST(Nodes, DefaultListsBuildOnTheRoleBelow) {
  EXPECT_TRUE(default_nodes(Role::Guest).empty());
  EXPECT_EQ(default_nodes(Role::Player).size(), 10u);
  const auto mod = default_nodes(Role::Moderator);
  // The ten player entries come first, then five of the moderator's own, which is why the first
  // added one sits at index 10.
  EXPECT_EQ(mod.size(), 15u);
  EXPECT_EQ(mod[10], "trainer.vehicle.*");
  EXPECT_EQ(mod.back(), "players.mute");
  EXPECT_EQ(default_nodes(Role::Admin).back(), "players.*");
  EXPECT_EQ(default_nodes(Role::Host).back(), "*");
}

TEST(PermsKeys, NameListsAndDefaultRole) {
  PermsConfig config;
  // Items are split at commas and trimmed, and empty ones are skipped, so the doubled and trailing
  // commas add no nameless entry: two roles result, not four.
  EXPECT_TRUE(apply_perms_key(config, "admins", " Alice , ,BOB,").value());
  EXPECT_EQ(config.roles.at("alice"), Role::Admin);
  EXPECT_EQ(config.roles.at("bob"), Role::Admin);
  EXPECT_EQ(config.roles.size(), 2u);
  // A later key or name replaces the earlier role.
  EXPECT_TRUE(apply_perms_key(config, "guests", "bob").value());
  EXPECT_EQ(config.roles.at("bob"), Role::Guest);

  // Names before a too-long one stay set.
  const std::string long_name(25, 'x');
  // The failure stops the list where it stands. carl, already stored, keeps his role and dora is
  // not reached, so a caller that sees an error can't assume an unchanged config.
  const auto failed = apply_perms_key(config, "moderators", "carl, " + long_name + ", dora");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "moderators: name \"" + long_name + "\" is too long");
  EXPECT_EQ(config.roles.at("carl"), Role::Moderator);
  EXPECT_FALSE(config.roles.contains("dora"));
  // 24 characters is the longest name a role list takes; the one above had 25.
  EXPECT_TRUE(apply_perms_key(config, "moderators", std::string(24, 'y')).has_value());

  // Bans take any length and fold case.
  EXPECT_TRUE(apply_perms_key(config, "banned", "Eve, " + long_name).value());
  EXPECT_EQ(config.banned, (std::set<std::string>{"eve", long_name}));

  EXPECT_TRUE(apply_perms_key(config, "default_role", " Guest ").value());
  EXPECT_EQ(config.default_role, Role::Guest);
  EXPECT_TRUE(apply_perms_key(config, "default_role", "mod").value());
  EXPECT_EQ(config.default_role, Role::Moderator);
  // Two different refusals: "host" is a role but not allowed as a default, while " boss " is no
  // role at all. The second message quotes the value with its blanks, although a valid value is
  // trimmed before use.
  EXPECT_EQ(apply_perms_key(config, "default_role", "host").error(),
            "default_role: must be guest, player or moderator");
  EXPECT_EQ(apply_perms_key(config, "default_role", " boss ").error(), "default_role: \" boss \" is not a role");
  // The refused values left the last good one in place.
  EXPECT_EQ(config.default_role, Role::Moderator);

  // A listed name gets its own role whatever its case; an unlisted one falls back to default_role,
  // which the lines above set to moderator.
  EXPECT_EQ(config_role(config, "ALICE"), Role::Admin);
  EXPECT_EQ(config_role(config, "stranger"), Role::Moderator);

  // False is not an error: it says that the key belongs to something else and nothing was changed.
  // Errors are kept for keys that are recognised but hold bad values.
  EXPECT_FALSE(apply_perms_key(config, "port", "1").value());
  EXPECT_TRUE(is_perms_key("nodes."));
  // This test looks only at the prefix. "nodes.anything" is claimed as a permission key here, and
  // whether the rest names a role is left to apply_perms_key, which reports an error if not.
  EXPECT_TRUE(is_perms_key("nodes.anything"));
  EXPECT_FALSE(is_perms_key("Admins"));
  EXPECT_FALSE(is_perms_key("nodes"));
}

TEST(PermsKeys, NodeListEdits) {
  {
    // Each role's list is its own copy: the player loses heal, the moderator keeps it.
    PermsConfig config;
    // Blanks are allowed around an item and also between its sign and the pattern, as in " +
    // world.time ".
    const auto player = apply_ok(config, "nodes.player", "-trainer.self.heal, + world.time ");
    EXPECT_EQ(std::count(player.begin(), player.end(), "trainer.self.heal"), 0);
    EXPECT_EQ(player.back(), "world.time");
    EXPECT_EQ(config.node_lists[2], default_nodes(Role::Moderator));
  }
  {
    // Adding what is there already changes nothing; a pattern without a sign is added.
    PermsConfig config;
    // The role in the key may be in any case. "trainer.self.heal" is in the default list already,
    // and the second trainer.self.god finds the first, so the three items add one entry.
    const auto player = apply_ok(config, "nodes.PLAYER", "trainer.self.heal, trainer.self.god, +trainer.self.god");
    auto expected = default_nodes(Role::Player);
    expected.push_back("trainer.self.god");
    EXPECT_EQ(player, expected);
  }
  {
    // Removing trainer.* from the admin drops every trainer entry and appends nothing.
    PermsConfig config;
    const auto admin = apply_ok(config, "nodes.admin", "-trainer.*");
    // players.kick and players.mute stay next to players.*, which covers them both: the lists are
    // not reduced to their broadest entries. That matters if players.* is removed or narrowed
    // later.
    EXPECT_EQ(admin, (std::vector<std::string>{"players.kick", "players.mute", "world.*", "players.*"}));
  }
  {
    // A broader entry is replaced by the nodes nothing else covers.
    PermsConfig config;
    // trainer.vehicle.* has to go, or it would still grant the spawn. Repair and colour have
    // entries of their own from the player's list, which leaves delete as the one node to write
    // out.
    const auto mod = apply_ok(config, "nodes.mod", "-trainer.vehicle.spawn");
    EXPECT_EQ(std::count(mod.begin(), mod.end(), "trainer.vehicle.*"), 0);
    EXPECT_EQ(mod.back(), "trainer.vehicle.delete");
    // One entry out and one in: the size stays at 15.
    EXPECT_EQ(mod.size(), default_nodes(Role::Moderator).size());
  }
  {
    // On the admin, trainer.* gives up the one node: every other trainer node that no
    // entry already covers is listed one by one.
    PermsConfig config;
    const auto admin = apply_ok(config, "nodes.admin", "-trainer.vehicle.spawn");
    EXPECT_EQ(std::count(admin.begin(), admin.end(), "trainer.*"), 0);
    EXPECT_EQ(std::count(admin.begin(), admin.end(), "trainer.vehicle.*"), 0);
    EXPECT_EQ(std::count(admin.begin(), admin.end(), "trainer.vehicle.spawn"), 0);
    // The narrowing appends at the end, so the last four entries are what replaced the two
    // wildcards. Nodes such as trainer.vehicle.repair are missing from them because the entries
    // inherited from the player still cover them.
    const std::vector<std::string> appended(admin.end() - 4, admin.end());
    // Broader entries are narrowed in list order: trainer.vehicle.* came before trainer.*.
    EXPECT_EQ(appended, (std::vector<std::string>{"trainer.vehicle.delete", "trainer.self.god", "trainer.self.wanted",
                                                  "trainer.self.noclip"}));
    for (const auto node : NODES) {
      const bool granted =
          std::any_of(admin.begin(), admin.end(), [&](const auto& p) { return node_pattern_covers(p, node); });
      // The check on the effect goes through the whole node table: the admin loses the spawn and
      // nothing else. server.config is the other exception because the admin's default list
      // doesn't grant it in the first place.
      EXPECT_EQ(granted, node != "trainer.vehicle.spawn" && node != "server.config") << node;
    }
  }
  {
    // On the host, '*' and world.* are both broader than world.time.
    PermsConfig config;
    const auto host = apply_ok(config, "nodes.host", "-world.time");
    EXPECT_EQ(std::count(host.begin(), host.end(), "*"), 0);
    for (const auto node : NODES) {
      const bool granted =
          std::any_of(host.begin(), host.end(), [&](const auto& p) { return node_pattern_covers(p, node); });
      EXPECT_EQ(granted, node != "world.time") << node;
    }
    // Both removed wildcards would supply world.weather. It appears once because a node is written
    // out only if no entry covers it by then.
    EXPECT_EQ(std::count(host.begin(), host.end(), "world.weather"), 1);
    // Of the host's default entries only '*' covered server.config, so it has to be written out
    // when '*' goes.
    EXPECT_EQ(std::count(host.begin(), host.end(), "server.config"), 1);
  }
  {
    // Only removing '*' empties a list; later lines edit the list as left by earlier ones.
    PermsConfig config;
    // This test reuses one config for both calls, so the second starts from the emptied list and
    // not from the defaults: its result is the single entry it adds.
    EXPECT_TRUE(apply_ok(config, "nodes.host", "-*").empty());
    EXPECT_EQ(apply_ok(config, "nodes.host", "world.time"), std::vector<std::string>{"world.time"});
  }
  {
    // An unknown pattern fails; items before it have taken effect.
    PermsConfig config;
    // A wildcard is checked against the known nodes too, so a mistyped group is reported instead
    // of sitting in the list without effect. The message gives the pattern without its sign and
    // blanks.
    const auto failed = apply_perms_key(config, "nodes.guest", "trainer.self.heal, -madeup.* ");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "nodes.guest: unknown node \"madeup.*\"");
    EXPECT_EQ(config.node_lists[0], std::vector<std::string>{"trainer.self.heal"});
    // A sign alone leaves an empty pattern, which is refused; an empty item between commas in a
    // name list, by contrast, is skipped.
    EXPECT_EQ(apply_perms_key(config, "nodes.guest", "+").error(), "nodes.guest: unknown node \"\"");
    EXPECT_EQ(apply_perms_key(config, "nodes.guest", "trainer").error(), "nodes.guest: unknown node \"trainer\"");
    EXPECT_EQ(apply_perms_key(config, "nodes.owner", "*").error(), "nodes.owner: \"owner\" is not a role");
  }
}

TEST(Perms, EffectiveRoleRuntimeWinsOverConfig) {
  Perms perms(team_config());
  EXPECT_EQ(perms.effective_role("ALICE"), Role::Admin);
  EXPECT_EQ(perms.effective_role("nobody"), Role::Player);
  // Writes straight into the runtime map, past set_role and its checks. The key has to be lower
  // case, because lookups fold the name before searching.
  perms.roles["alice"] = Role::Guest;
  EXPECT_EQ(perms.effective_role("Alice"), Role::Guest);
  // The runtime role also decides the nodes: as a guest, alice has none, although the
  // configuration still lists her as an admin.
  EXPECT_FALSE(perms.has_node("alice", "trainer.self.heal"));
  EXPECT_TRUE(perms.has_node("pete", "trainer.self.heal"));
  // has_node looks only at the patterns: no table check.
  EXPECT_TRUE(perms.has_node("hana", "not.a.node"));
}

TEST(Gate, DecisionsWithInjectedTime) {
  Perms perms(team_config());
  // The rows run in order against one Perms, so a row depends on the uses before it. They also
  // show the order of the checks: an unknown node is refused before the role is looked at, even
  // for the host, whose '*' covers any text. A cool-down ends exactly on its boundary: world.time
  // used at 10 s is refused at 11 s with 2 s left, refused at 12.999999 s with 1 µs left, and
  // allowed again at 13 s.
  const struct {
    std::string_view actor, node;
    std::uint64_t now;
    GateDecision decision;
    std::uint64_t left;
  } steps[] = {
      {"gus", "trainer.self.heal", 0, GateDecision::Denied, 0},
      {"pete", "world.time", 0, GateDecision::Denied, 0},
      {"pete", "?", 0, GateDecision::UnknownNode, 0},
      {"hana", "trainer.self.heal.x", 0, GateDecision::UnknownNode, 0},
      {"hana", "", 0, GateDecision::UnknownNode, 0},
      {"pete", "trainer.self.heal", 0, GateDecision::Allowed, 0},
      // A cool-down runs per actor and node, and reports what is left of it.
      {"alice", "world.time", 10 * SECOND, GateDecision::Allowed, 0},
      {"alice", "world.time", 11 * SECOND, GateDecision::Cooldown, 2 * SECOND},
      {"ALICE", "world.time", 12 * SECOND + 999'999, GateDecision::Cooldown, 1},
      {"alice", "world.weather", 12 * SECOND, GateDecision::Allowed, 0},
      {"adam", "world.time", 12 * SECOND, GateDecision::Allowed, 0},
      {"alice", "world.time", 13 * SECOND, GateDecision::Allowed, 0},
      // The host skips cool-downs and the bucket.
      {"hana", "world.time", 20 * SECOND, GateDecision::Allowed, 0},
      {"hana", "world.time", 20 * SECOND, GateDecision::Allowed, 0},
      {"mona", "trainer.vehicle.spawn", 30 * SECOND, GateDecision::Allowed, 0},
      {"mona", "trainer.vehicle.spawn", 31 * SECOND, GateDecision::Cooldown, SECOND},
      {"mona", "players.mute", 31 * SECOND, GateDecision::Allowed, 0},
      {"mona", "players.mute", 31 * SECOND, GateDecision::Allowed, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(perms.gate_node(s.actor, s.node, s.now), (GateResult{s.decision, s.left}))
        << s.actor << " " << s.node << " at " << s.now;
  }
  // The four counters add up to the 18 rows, because each call ends in exactly one decision and
  // leaves one audit entry.
  EXPECT_EQ(perms.denied, 2u);
  EXPECT_EQ(perms.unknown_node, 3u);
  EXPECT_EQ(perms.cooldown, 3u);
  EXPECT_EQ(perms.allowed, 10u);
  EXPECT_EQ(perms.audit.size(), std::size(steps));
  // Entry 7 is alice's refused use at 11 s, with the time left recorded. Entry 8 shows that the
  // audit keeps the name as it was passed, although the cool-down was found under the folded one.
  EXPECT_EQ(perms.audit[7].us, 2 * SECOND);
  EXPECT_EQ(perms.audit[7].role, Role::Admin);
  EXPECT_EQ(perms.audit[8].actor, "ALICE");
}

TEST(Gate, TokenBucketEmptiesAndRefills) {
  Perms perms(team_config());
  const std::uint64_t t0 = 5 * SECOND;
  EXPECT_EQ(perms.token_wait_us("pete", t0), 0u);  // no bucket yet
  // A new bucket starts full with ten tokens and each allowed use takes one. The time stands still
  // here, so nothing is refilled in between.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(perms.gate_node("pete", "trainer.self.heal", t0).decision, GateDecision::Allowed) << i;
  }
  // A different node, but still refused: the bucket belongs to the actor, unlike a cool-down,
  // which belongs to actor and node together.
  EXPECT_EQ(perms.gate_node("pete", "trainer.self.armor", t0).decision, GateDecision::RateLimited);
  EXPECT_EQ(perms.rate_limited, 1u);
  // Tokens come back at two a second, so a whole one takes 500,000 µs. After 200,000 µs there are
  // 0.4 tokens, and the missing 0.6 need another 300,000. Asking for the wait takes no token.
  EXPECT_EQ(perms.token_wait_us("pete", t0), 500'000u);
  EXPECT_EQ(perms.token_wait_us("PETE", t0 + 200'000), 300'000u);
  EXPECT_EQ(perms.token_wait_us("pete", t0 + 500'000), 0u);
  // Half a second later one more is allowed, and the bucket is empty again.
  EXPECT_EQ(perms.gate_node("pete", "trainer.self.heal", t0 + 500'000).decision, GateDecision::Allowed);
  // The refill gave exactly one token and the use just before took it.
  EXPECT_EQ(perms.gate_node("pete", "trainer.self.heal", t0 + 500'000).decision, GateDecision::RateLimited);
  // A long pause refills to ten at most.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(perms.gate_node("pete", "trainer.self.heal", t0 + 60 * SECOND).decision, GateDecision::Allowed);
  }
  // 59.5 seconds at two a second would be 119 tokens; the cap of ten makes the eleventh use fail.
  EXPECT_EQ(perms.gate_node("pete", "trainer.self.heal", t0 + 60 * SECOND).decision, GateDecision::RateLimited);
  // Another actor has its own bucket; the host never has one.
  EXPECT_EQ(perms.gate_node("paula", "trainer.self.heal", t0).decision, GateDecision::Allowed);
  // Fifty uses at one instant would empty a bucket five times over. The host is let through before
  // a bucket is created, so none exists and the wait is 0.
  for (int i = 0; i < 50; ++i) perms.gate_node("hana", "trainer.self.heal", t0);
  EXPECT_FALSE(perms.buckets.contains("hana"));
  EXPECT_EQ(perms.token_wait_us("hana", t0), 0u);
}

TEST(Gate, CooldownTakesNoTokenAndDoesNotRenew) {
  Perms perms(team_config());
  ASSERT_EQ(perms.gate_node("alice", "world.time", 0).decision, GateDecision::Allowed);
  // Read after the allowed use, so the bucket exists and holds nine of its ten tokens. The
  // assertion above matters: at() throws if the bucket is missing.
  const double tokens = perms.buckets.at("alice").tokens;
  EXPECT_EQ(perms.gate_node("alice", "world.time", 2 * SECOND).decision, GateDecision::Cooldown);
  // The cool-down is checked before the bucket is touched, refill included. Had the refused use
  // refilled it, two seconds would have brought the nine tokens back to ten.
  EXPECT_EQ(perms.buckets.at("alice").tokens, tokens);
  // Still counted from the allowed use at 0, not from the refused one at 2 s.
  EXPECT_EQ(perms.gate_node("alice", "world.time", 3 * SECOND).decision, GateDecision::Allowed);
}

TEST(Gate, RateLimitedKeepsTheRefillAndSetsNoCooldown) {
  Perms perms(team_config());
  // Uses up the ten tokens at time 0 with a node that can be repeated at once, so that the next
  // refusal comes from the bucket and not from a cool-down.
  for (int i = 0; i < 10; ++i) perms.gate_node("alice", "trainer.self.heal", 0);
  EXPECT_EQ(perms.gate_node("alice", "world.time", 250'000).decision, GateDecision::RateLimited);
  // The half token refilled by then is kept, so another quarter second is enough.
  EXPECT_EQ(perms.token_wait_us("alice", 250'000), 250'000u);
  // world.time was refused a quarter second earlier. If that had started its 3 s cool-down, this
  // use would be refused although a token is ready.
  EXPECT_EQ(perms.gate_node("alice", "world.time", 500'000).decision, GateDecision::Allowed);
}

TEST(Gate, ForgetActorStartsAfresh) {
  Perms perms(team_config());
  // Ten uses within 90 µs leave alice blocked, whether by the cool-down or by an empty bucket. The
  // use at 100 µs below can succeed only because her state was dropped. bob is there to show that
  // other actors keep theirs.
  for (int i = 0; i < 10; ++i) perms.gate_node("alice", "world.weather", static_cast<std::uint64_t>(i) * 10);
  perms.gate_node("bob", "trainer.self.heal", 0);
  perms.forget_actor("Alice");
  EXPECT_FALSE(perms.buckets.contains("alice"));
  EXPECT_TRUE(perms.buckets.contains("bob"));
  EXPECT_EQ(perms.gate_node("alice", "world.weather", 100).decision, GateDecision::Allowed);
}

TEST(Gate, AuditKeepsTheNewest256AndCutsNodes) {
  Perms perms(team_config());
  // 40 single-byte characters, eight of two bytes each and two more: 50 characters in 58 bytes.
  // The audit keeps 48 characters, here 56 bytes. Counting bytes instead would cut four of the
  // two-byte characters too many, or could split one.
  const std::string long_node =
      std::string(40, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9zz";
  for (std::uint64_t i = 0; i < 300; ++i) perms.gate_node("pete", i == 299 ? long_node : "?", i);
  EXPECT_EQ(perms.audit.size(), 256u);
  // 300 entries went in and 256 stay, so those from times 0 to 43 were dropped and 44 is the
  // oldest.
  EXPECT_EQ(perms.audit.front().time_us, 44u);
  EXPECT_EQ(perms.audit.back().node,
            std::string(40, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  // The counters don't shrink with the audit: dropped entries still count.
  EXPECT_EQ(perms.unknown_node, 300u);
}

TEST(Perms, ActOnTarget) {
  // A target must rank strictly below the actor, so equals such as mona and mike can't act on each
  // other. The self check folds case, and the messages repeat the target as typed. Rank alone is
  // not enough: gus is below mona, yet her role lacks players.ban.
  const struct {
    std::string_view actor, target, node;
    std::string error;  // empty = ok
  } cases[] = {
      {"pete", "paula", "players.kick", "Your role (player) can't do that."},
      {"mona", "MONA", "players.kick", "Not on yourself."},
      {"mona", "pete", "players.kick", ""},
      {"mona", "mike", "players.kick", "mike is a moderator: only someone above that can."},
      {"mona", "Alice", "players.kick", "Alice is a admin: only someone above that can."},
      {"alice", "mike", "players.kick", ""},
      {"alice", "adam", "players.ban", "adam is a admin: only someone above that can."},
      {"hana", "alice", "players.ban", ""},
      {"mona", "gus", "players.ban", "Your role (moderator) can't do that."},
  };
  for (const auto& c : cases) {
    // A fresh object for each row keeps one kick's cool-down from refusing the next, since they
    // share time 0.
    Perms perms(team_config());
    const auto result = perms.act_on_target(c.actor, c.target, c.node, 0);
    EXPECT_EQ(result.has_value(), c.error.empty()) << c.actor << " on " << c.target;
    if (!result) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // A refused role check still goes through the gate for its audit.
  Perms perms(team_config());
  (void)perms.act_on_target("pete", "paula", "players.kick", 0);
  EXPECT_EQ(perms.denied, 1u);
  // A moderator kicking twice within a second meets the cool-down.
  EXPECT_TRUE(perms.act_on_target("mona", "pete", "players.kick", 0).has_value());
  // The target is another one, but the cool-down counts by actor and node. It is still running at
  // 999,999 µs and over at exactly one second.
  EXPECT_EQ(perms.act_on_target("mona", "paula", "players.kick", 999'999).error(), "Too fast: try again in a moment.");
  EXPECT_TRUE(perms.act_on_target("mona", "paula", "players.kick", SECOND).has_value());
}

TEST(Perms, BanAndUnban) {
  Perms perms(team_config());
  // Inserted directly, so it must be in lower case already: is_banned folds the name it is asked
  // about, not the stored ones.
  perms.config.banned.insert("oldtroll");
  EXPECT_TRUE(perms.is_banned("OldTroll"));

  EXPECT_EQ(perms.ban_name("pete", "carl", 0).error(), "Your role (player) can't do that.");
  // Being refused for naming herself starts no cool-down: the ban of Carl at the same instant goes
  // through.
  EXPECT_EQ(perms.ban_name("alice", "Alice", 0).error(), "Not on yourself.");
  EXPECT_EQ(perms.generation, 0u);
  ASSERT_TRUE(perms.ban_name("alice", "Carl", 0).has_value());
  EXPECT_TRUE(perms.is_banned("carl"));
  EXPECT_EQ(perms.banned, std::set<std::string>{"carl"});
  // Moves by one for a successful change. The two refusals before it left it at 0, so a difference
  // in this number means that roles or bans have changed.
  EXPECT_EQ(perms.generation, 1u);
  EXPECT_EQ(perms.ban_name("alice", "dave", 500'000).error(), "Too fast: try again in a moment.");

  const std::size_t audited = perms.audit.size();
  EXPECT_EQ(perms.unban_name("mona", "carl", SECOND).error(), "You can't ban or unban.");
  EXPECT_EQ(perms.audit.size(), audited);  // that refusal does not touch the gate
  EXPECT_EQ(perms.unban_name("alice", "nobody", 2 * SECOND).error(), "nobody isn't banned.");
  // Unbanning works during a cool-down or an empty bucket.
  for (int i = 0; i < 10; ++i) perms.gate_node("alice", "trainer.self.heal", 2 * SECOND);
  ASSERT_TRUE(perms.unban_name("alice", "CARL", 2 * SECOND).has_value());
  EXPECT_FALSE(perms.is_banned("carl"));
  // One for the ban and one for this unban; the refused attempts in between don't count.
  EXPECT_EQ(perms.generation, 2u);
  EXPECT_EQ(perms.rate_limited, 1u);
  // A ban from the configuration can be lifted too, until the next start.
  ASSERT_TRUE(perms.unban_name("alice", "oldtroll", 2 * SECOND).has_value());
  EXPECT_FALSE(perms.is_banned("oldtroll"));
  EXPECT_TRUE(perms.config.banned.empty());
  EXPECT_EQ(perms.generation, 3u);
}

TEST(Perms, UnbanTakesTheRuntimeBanFirst) {
  Perms perms(team_config());
  perms.config.banned.insert("eve");
  perms.banned.insert("eve");
  ASSERT_TRUE(perms.unban_name("hana", "eve", 0).has_value());
  // The name is in both sets and one unban removes it from one of them, so eve stays banned until
  // the second call reaches the configured entry.
  EXPECT_TRUE(perms.is_banned("eve"));
  ASSERT_TRUE(perms.unban_name("hana", "eve", 0).has_value());
  EXPECT_FALSE(perms.is_banned("eve"));
}

TEST(Perms, SetRole) {
  // Two ranks are compared with the actor's, and both must be lower: the new role, which is why
  // alice can't make pete an admin, and the target's present role, which is why she can't demote
  // adam. Giving alice the role she already has still succeeds and still moves the generation.
  const struct {
    std::string_view actor, target;
    Role role;
    std::string error;
  } cases[] = {
      {"mona", "pete", Role::Guest, "You can't change roles."},
      {"alice", "ALICE", Role::Guest, "You can't change your own role."},
      {"alice", "pete", Role::Admin, "A admin can only set roles below admin on players below it."},
      {"alice", "adam", Role::Player, "A admin can only set roles below admin on players below it."},
      {"alice", "pete", Role::Moderator, ""},
      {"alice", "mona", Role::Guest, ""},
      {"hana", "alice", Role::Admin, ""},
      {"hana", "pete", Role::Host, "A host can only set roles below host on players below it."},
  };
  for (const auto& c : cases) {
    Perms perms(team_config());
    const auto result = perms.set_role(c.actor, c.target, c.role, 0);
    EXPECT_EQ(result.has_value(), c.error.empty()) << c.actor << " " << c.target;
    if (!result) {
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(perms.generation, 0u);
    } else {
      // For mona this also shows the overlay at work: the configuration still says moderator, and
      // the runtime entry wins.
      EXPECT_EQ(perms.effective_role(c.target), c.role);
      EXPECT_EQ(perms.generation, 1u);
    }
  }
  Perms perms(team_config());
  ASSERT_TRUE(perms.set_role("alice", "Pete", Role::Moderator, 0).has_value());
  EXPECT_EQ(perms.roles.at("pete"), Role::Moderator);
  // players.role has a cool-down of one second, so 10 µs later even another target is refused.
  EXPECT_EQ(perms.set_role("alice", "paula", Role::Guest, 10).error(), "Too fast: try again in a moment.");
}

// One chat line and what it should give. An empty reply means that the line was not taken as a
// role command at all, which differs from a reply holding an error text.
struct CommandCase {
  std::string_view actor;
  std::string_view line;
  std::optional<CommandReply> reply;
};

TEST(RoleCommands, RepliesAndBroadcasts) {
  // Builds a reply without a broadcast, so the rows using it also check that nothing is announced
  // to others.
  const auto reply = [](std::string text) { return std::optional<CommandReply>(CommandReply{std::move(text), {}}); };
  const std::string player_nodes =
      "player: trainer.self.heal, trainer.self.armor, trainer.self.model, trainer.self.outfit, "
      "trainer.vehicle.repair, trainer.vehicle.colour, trainer.weapon.ammo, trainer.teleport.waypoint, "
      "trainer.teleport.place, trainer.teleport.back";
  // Commands and roles are read in any case and outer blanks are ignored, but names come back as
  // typed, and the alias "mod" is answered with the full role name. A wrong number of words gets a
  // usage text from /role and /perms, while /unban without exactly one name is left unhandled.
  const CommandCase cases[] = {
      {"pete", "/role", reply("Your role: player.")},
      {"Alice", "/ROLE", reply("Your role: admin.")},
      {"gus", "  /role  ", reply("Your role: guest.")},
      {"alice", "/role bob moderator",
       CommandReply{"bob is now a moderator.", std::string("alice made bob a moderator.")}},
      {"hana", "/role Bob admin", CommandReply{"Bob is now an admin.", std::string("hana made Bob an admin.")}},
      {"alice", "/role bob mod", CommandReply{"bob is now a moderator.", std::string("alice made bob a moderator.")}},
      {"alice", "/role bob admin", reply("A admin can only set roles below admin on players below it.")},
      {"alice", "/role adam guest", reply("A admin can only set roles below admin on players below it.")},
      {"alice", "/role alice guest", reply("You can't change your own role.")},
      {"mona", "/role pete guest", reply("You can't change roles.")},
      {"alice", "/role bob boss", reply("\"boss\" is not a role: guest, player, moderator, admin.")},
      {"alice", "/role bob BANNED", reply("\"BANNED\" is not a role: guest, player, moderator, admin.")},
      {"alice", "/role bob", reply("Use /role, /perms, or /role NAME ROLE.")},
      {"alice", "/role a b c", reply("Use /role, /perms, or /role NAME ROLE.")},
      {"gus", "/perms", reply("Your role (guest) has no trainer or admin nodes.")},
      {"pete", "/perms", reply(player_nodes)},
      {"hana", "/perms x", reply("Use /role, /perms, or /role NAME ROLE.")},
      {"mona", "/unban troll", reply("You can't ban or unban.")},
      {"alice", "/unban nobody", reply("nobody isn't banned.")},
      {"alice", "/unban", std::nullopt},
      {"alice", "/unban a b", std::nullopt},
      {"alice", "/kick bob", std::nullopt},
      {"alice", "role", std::nullopt},
      {"alice", "", std::nullopt},
      {"alice", " \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Several rows change a role as alice at time 0; on a shared object the second would meet the
    // cool-down.
    Perms perms(team_config());
    EXPECT_EQ(perms.handle_role_command(c.actor, c.line, 0), c.reply) << c.actor << ": " << c.line;
  }
}

TEST(RoleCommands, PermsListsEveryNodeForTheHost) {
  Perms perms(team_config());
  const auto reply = perms.handle_role_command("hana", "/perms", 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->reply.starts_with("host: trainer.self.heal, trainer.self.armor, "));
  EXPECT_TRUE(reply->reply.ends_with(", players.role, server.config"));
  // The host's '*' is spelled out as the nodes it covers: 27 names joined by 26 commas.
  EXPECT_EQ(std::count(reply->reply.begin(), reply->reply.end(), ','), 26);
}

TEST(RoleCommands, UnbanLiftsABanAndKeepsTheNameAsTyped) {
  Perms perms(team_config());
  perms.banned.insert("troll");
  EXPECT_EQ(perms.handle_role_command("alice", "/unban TROLL", 0), (CommandReply{"TROLL can join again.", {}}));
  EXPECT_FALSE(perms.is_banned("troll"));
}

TEST(RoleCommands, RoleChangeMovesTheGenerationOnlyOnSuccess) {
  Perms perms(team_config());
  (void)perms.handle_role_command("alice", "/role bob guest", 0);
  EXPECT_EQ(perms.generation, 1u);
  // The use 1 µs earlier started the cool-down. The refusal comes back as a normal reply, so the
  // line still counts as handled.
  EXPECT_EQ(perms.handle_role_command("alice", "/role carl guest", 1)->reply, "Too fast: try again in a moment.");
  EXPECT_EQ(perms.generation, 1u);
  EXPECT_EQ(perms.effective_role("bob"), Role::Guest);
}

TEST(DisplayNames, RememberTheLastJoinedForm) {
  Perms perms(team_config());
  // A name that was not recorded comes back as it was asked for.
  EXPECT_EQ(perms.display_name("bob"), "bob");
  perms.record_display_name("BoB");
  // Records are found under the folded name, so "bob" finds "BoB", and a later spelling replaces
  // the earlier one instead of adding a second record.
  EXPECT_EQ(perms.display_name("bob"), "BoB");
  perms.record_display_name("bOb");
  EXPECT_EQ(perms.display_name("bob"), "bOb");
}

TEST(TokenBucketTake, KeepsStartingTokensUntilPrimedThenRefills) {
  // Starts with two tokens. The calls below pass the time, the refill per second and the cap, in
  // that order.
  TokenBucket bucket(2.0);
  EXPECT_TRUE(bucket.take(100 * SECOND, 1.0, 2.0));  // unprimed: no refill, however late
  EXPECT_EQ(bucket.tokens, 1.0);
  EXPECT_TRUE(bucket.take(100 * SECOND, 1.0, 2.0));
  EXPECT_FALSE(bucket.take(100 * SECOND + 500'000, 1.0, 2.0));
  // Half a second at one token a second gives 0.5, a value a double holds exactly, so comparing
  // for equality works. The next half second completes the token.
  EXPECT_EQ(bucket.tokens, 0.5);  // a failed take keeps the refill
  EXPECT_TRUE(bucket.take(101 * SECOND, 1.0, 2.0));
  EXPECT_TRUE(bucket.take(200 * SECOND, 1.0, 2.0));  // capped at 2
  EXPECT_TRUE(bucket.take(200 * SECOND, 1.0, 2.0));
  EXPECT_FALSE(bucket.take(200 * SECOND, 1.0, 2.0));
  // Time going backwards refills nothing.
  EXPECT_FALSE(bucket.take(150 * SECOND, 1.0, 2.0));
}

}  // namespace
}  // namespace orvane
