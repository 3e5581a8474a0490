// Client build gates: the first 0.0.x build that understands each event a gate holds back.
// A client whose major or minor number is not 0 passes every gate (`build_at_least`).
#pragma once

#include <cstdint>

namespace orvane {

inline constexpr std::uint16_t PVP_STATUS_BUILD = 79;       // PvpStatus
inline constexpr std::uint16_t HEAVY_REQUEST_BUILD = 87;    // entity request action 3, to a relay host
inline constexpr std::uint16_t WORLD_EVENT_BUILD = 93;      // WorldEvent and PlayerPairs
inline constexpr std::uint16_t TRAINER_BUILD = 95;          // the answer to a TrainerRequest
inline constexpr std::uint16_t ROLE_LIST_BUILD = 100;       // RoleList
inline constexpr std::uint16_t NOTICE_BUILD = 100;          // the server's lines on deaths, kicks and bans
inline constexpr std::uint16_t CHARACTER_NAME_BUILD = 123;  // CharacterName
inline constexpr std::uint16_t NET_EVENT_BUILD = 124;       // NetEvent: the client runs scripts

}  // namespace orvane
