// Game-side helpers for voice over the real server program: the "voice:connect" payload a
// game client receives when a plugin connects it to voice, and the plugin that does so for
// every player who joins.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_client.h"

namespace orvane {

// Writes plugins/voice/server.lua into `config_folder`: a plugin that connects every joining
// player to voice.
void add_voice_connect_plugin(const std::filesystem::path& config_folder);

// "port=...;cert=...;token=...;range=..." as a map of its fields.
std::map<std::string, std::string> voice_payload_fields(std::string_view payload);

// Sends a State at x (and y, z = 0) every 50 ms and reads the server's packets until the
// client has received "voice:connect"; its fields, or none at the deadline.
std::optional<std::map<std::string, std::string>> await_voice_connect(FakeClient& client, float x,
                                                                      std::chrono::milliseconds timeout);

}  // namespace orvane
