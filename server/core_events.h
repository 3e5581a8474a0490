// What the core reports as it runs: log events for the console and events for the plugins.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "orvane-net/socket_addr.h"
#include "orvane-proto/packet.h"

namespace orvane {

// Log events the core records; the main loop takes `Server::events` and prints them.
namespace server_event {
struct Joined {
  std::uint8_t id = 0;
  SocketAddr addr;
  std::string name;
  bool operator==(const Joined&) const = default;
};
struct Left {
  std::uint8_t id = 0;
  std::string reason;  // "timed out", "bye", "kicked", "banned", "rejoined under a new name", ...
  std::string name;
  bool operator==(const Left&) const = default;
};
struct Refused {
  SocketAddr addr;
  RefuseReason reason = RefuseReason::WrongBuild;
  std::string text;  // as sent to the client
  bool operator==(const Refused&) const = default;
};
struct Chat {
  std::uint8_t id = 0;
  std::string text;
  bool operator==(const Chat&) const = default;
};
struct World {
  std::uint8_t id = 0;
  std::uint8_t host = 0;  // 0: no host
  bool operator==(const World&) const = default;
};
struct Perm {
  std::uint8_t id = 0;
  std::string node;
  std::string outcome;
  bool operator==(const Perm&) const = default;
};
}  // namespace server_event

using ServerEvent = std::variant<server_event::Joined, server_event::Left, server_event::Refused, server_event::Chat,
                                 server_event::World, server_event::Perm>;

// Events for the plugins; queued on `Server::plugin_events` only while plugins are loaded.
namespace plugin_event {
struct PlayerJoined {
  std::uint8_t id = 0;
  std::string name;
  bool scripts = false;  // the client runs scripts (build NET_EVENT_BUILD or newer)
  bool operator==(const PlayerJoined&) const = default;
};
struct PlayerLeft {
  std::uint8_t id = 0;
  std::string name;
  bool operator==(const PlayerLeft&) const = default;
};
struct Net {
  std::uint8_t id = 0;  // the sender
  std::string name;     // never empty
  std::string payload;
  bool operator==(const Net&) const = default;
};
struct Command {
  std::uint8_t id = 0;
  std::string name;  // the player's
  std::string cmd;   // the command word
  std::string args;  // the rest of the line, possibly empty
  bool operator==(const Command&) const = default;
};
}  // namespace plugin_event

using PluginEvent =
    std::variant<plugin_event::PlayerJoined, plugin_event::PlayerLeft, plugin_event::Net, plugin_event::Command>;

}  // namespace orvane
