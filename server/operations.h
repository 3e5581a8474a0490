// What the plugin host and the voice server change in the game through the core: a net
// event to one client, a player's character name, a player's voice connection and hearing
// range. The RP-name setter of /name and the join, a twin of set_character with other
// rules, is set_rp_name in chat.h.
//
// Every event these operations queue stops at a player whose connection already holds
// PLUGIN_BACKLOG_LIMIT events: it is dropped for that player alone and, when `dropped` is
// given, counted there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/server.h"

namespace orvane {

// The player's connection has room for one more event from a plugin.
bool has_plugin_room(const Player& player);

// Queues an event on the player's connection when it has room for plugins; else drops it and
// counts it in `dropped`. True when queued.
bool queue_plugin_event(Player& player, ReliableEvent event, std::size_t* dropped = nullptr);

// Queues a NetEvent on the player's connection; false (nothing queued) for an unknown
// player, a client older than NET_EVENT_BUILD or a connection without room.
bool send_net_event(Server& server, std::uint8_t id, std::string_view name, std::string_view payload,
                    std::size_t* dropped = nullptr);

// A plugin's character for the player (cleaned like an RP name); the others of build
// CHARACTER_NAME_BUILD or newer hear of a change, the player itself does not. False for an unknown id.
bool set_character(Server& server, std::uint8_t id, std::string_view text, std::size_t* dropped = nullptr);

// Issues a voice ticket and sends the player's client "voice:connect", then one
// "voice:range" per other player. False, with no ticket issued, without a voice server,
// for an unknown player, a client older than NET_EVENT_BUILD or a connection without room
// (counted as dropped). The ticket is never logged.
bool voice_connect(Server& server, std::uint8_t id, std::size_t* dropped = nullptr);

// Stores the player's hearing range (clamped, or the default for a value that is not
// finite) and announces it to every player of build NET_EVENT_BUILD or newer, the player itself
// included. None without a voice server.
std::optional<float> set_voice_range(Server& server, std::uint8_t id, float range, std::size_t* dropped = nullptr);

}  // namespace orvane
