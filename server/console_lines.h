// The console lines of the core's events and of the once-a-minute status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane-proto/packet.h"
#include "server/core_events.h"

namespace orvane {

// The console line of one core event. Texts that come from players (chat, refusal texts,
// permission nodes and outcomes) go through one_line, so they can never start a line of
// their own.
std::string event_line(const ServerEvent& event);

// "status: {} players [(id, "name"), ...], {} bad datagrams, {} unrelayed events".
std::string status_line(const std::vector<RosterEntry>& roster, std::uint64_t bad_datagrams,
                        std::uint64_t unrelayed_events);

}  // namespace orvane
