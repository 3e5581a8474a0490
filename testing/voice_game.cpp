#include "testing/voice_game.h"

#include <fstream>
#include <sstream>

namespace orvane {

void add_voice_connect_plugin(const std::filesystem::path& config_folder) {
  std::filesystem::create_directories(config_folder / "plugins" / "voice");
  std::ofstream(config_folder / "plugins" / "voice" / "server.lua")
      << "on(\"playerJoined\", function(p) voiceConnect(p.id) end)\n";
}

std::map<std::string, std::string> voice_payload_fields(std::string_view payload) {
  std::map<std::string, std::string> fields;
  std::istringstream parts{std::string(payload)};
  for (std::string part; std::getline(parts, part, ';');) {
    const auto eq = part.find('=');
    if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
  }
  return fields;
}

std::optional<std::map<std::string, std::string>> await_voice_connect(FakeClient& client, float x,
                                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t step = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    State state;
    state.client_time = ++step;
    state.state.x = x;
    if (!client.send(state)) return std::nullopt;
    if (!client.receive(std::chrono::milliseconds(50))) return std::nullopt;
    for (const NetEvent& event : client.events_of<NetEvent>()) {
      if (event.name == "voice:connect") return voice_payload_fields(event.payload);
    }
  }
  return std::nullopt;
}

}  // namespace orvane
