/*
 * Turns the players' latest states into open, line and close events without touching a file.
 * Recorder::tick keeps one track per player id: an id that is new, or that comes with another
 * name, gets a new file, and an id missing from the samples has its track closed. Each call
 * therefore needs the full list that recorder_samples builds. File numbers only count up, so a
 * returning player gets a fresh file.
 */
#include "server/record.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>
#include <set>
#include <utility>

#include "orvane-base/text.h"
#include "server/server.h"

namespace orvane {

namespace {

constexpr std::size_t FILE_SLUG_CHARS = 24;

// Plain decimal with a fixed number of decimals; the non-finite values as a replay tool
// reads them.
void append_fixed(std::string& out, double value, int decimals) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, decimals);
  }
}

// The vehicle's rotation is not part of this test, so a written line can still hold NaN or inf
// there.
bool finite_position(const PlayerState& state) {
  return std::isfinite(state.x) && std::isfinite(state.y) && std::isfinite(state.z) && std::isfinite(state.heading);
}

}  // namespace

Recorder::Recorder(std::string version, std::uint64_t start_us) : version_(std::move(version)), start_us_(start_us) {}

std::vector<RecordEvent> Recorder::tick(std::vector<PlayerSample> samples) {
  std::vector<RecordEvent> events;
  std::set<std::uint8_t> seen;
  for (const PlayerSample& sample : samples) {
    seen.insert(sample.id);
    auto found = tracks_.find(sample.id);
    // An id can pass to another player between two ticks. The changed name shows it, and the old
    // track is closed before the new one opens.
    if (found != tracks_.end() && found->second.name != sample.name) {
      events.push_back(record_event::Close{std::move(found->second.file)});
      tracks_.erase(found);
      found = tracks_.end();
    }
    if (found == tracks_.end()) {
      ++file_counter_;
      Track track;
      track.name = std::string(sample.name);
      track.file = track_file_name(file_counter_, sample.name);
      events.push_back(record_event::Open{track.file, track_header(version_, sample.id, sample.name)});
      found = tracks_.emplace(sample.id, std::move(track)).first;
    }
    Track& track = found->second;
    // An equal stamp means no new state since the last tick. States from before the start are
    // dropped because the unsigned subtraction below would wrap to a huge time.
    if (sample.state_us == track.last_state_us || sample.state_us < start_us_) {
      continue;
    }
    track.last_state_us = sample.state_us;
    // The interval runs from the last written sample: with states at 0, 60 and 110 ms the middle
    // one is skipped, and the next is due at 210 ms, not 200. A non-finite position does not
    // restart it.
    bool due = !track.last_sample_us || sample.state_us >= *track.last_sample_us + SAMPLE_INTERVAL_US;
    if (due && finite_position(sample.state)) {
      track.last_sample_us = sample.state_us;
      double t = static_cast<double>(sample.state_us - start_us_) / 1'000'000.0;
      events.push_back(record_event::Line{track.file, sample_line(t, sample.state)});
    }
  }
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    events.push_back(record_event::Close{std::move(it->second.file)});
    it = tracks_.erase(it);
  }
  return events;
}

std::vector<PlayerSample> recorder_samples(const Server& server) {
  std::vector<PlayerSample> samples;
  for (const auto& [id, player] : server.players) {
    // The sample borrows the player's name, so the server's players must stay unchanged until the
    // samples are used up.
    if (player.state) {
      samples.push_back(PlayerSample{player.name, player.state_time_us, id, *player.state});
    }
  }
  return samples;
}

std::string sample_line(double t, const PlayerState& state) {
  std::string line;
  append_fixed(line, t, 3);
  for (double value : {state.x, state.y, state.z}) {
    line += ' ';
    append_fixed(line, value, 3);
  }
  line += ' ';
  append_fixed(line, state.heading, 4);
  fmt::format_to(std::back_inserter(line), " {}", state.move);
  if (state.vehicle) {
    const VehicleBlock& vehicle = *state.vehicle;
    // A line has six fields without a vehicle and thirteen with one.
    fmt::format_to(std::back_inserter(line), " {} {} {}", vehicle.model, vehicle.vbyte_a, vehicle.vbyte_b);
    for (float value : vehicle.rotation) {
      line += ' ';
      append_fixed(line, value, 5);
    }
  }
  return line;
}

std::string track_file_name(std::uint32_t counter, std::string_view name) {
  std::string slug = slug_text(name, FILE_SLUG_CHARS);
  if (slug.empty()) {
    slug = "player";
  }
  return fmt::format("{:02}-{}.path", counter, slug);
}

std::string track_header(std::string_view version, std::uint8_t id, std::string_view name) {
  return fmt::format(
      "# orvane-server {} recording (B107): player #{} {}\n"
      "# t = seconds since the recording started; replay: bot/replay/replay\n"
      "# name: {}\n",
      version, id, debug_quote(name), name);
}

}  // namespace orvane
