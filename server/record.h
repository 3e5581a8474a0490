// The path recorder: every recorded player's path as a text file of timestamped samples, at
// most ten a second. The recorder does no file I/O itself; each tick it turns the players'
// latest states into file operations that the main loop carries out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane-proto/state.h"

namespace orvane {

struct Server;

// Open a track file and write its header; append a line (the main loop adds "\n"); close it.
namespace record_event {
struct Open {
  std::string file;
  std::string header;
  bool operator==(const Open&) const = default;
};
struct Line {
  std::string file;
  std::string text;
  bool operator==(const Line&) const = default;
};
struct Close {
  std::string file;
  bool operator==(const Close&) const = default;
};
}  // namespace record_event

using RecordEvent = std::variant<record_event::Open, record_event::Line, record_event::Close>;

// One player that has a state, as the recorder sees it in one tick.
struct PlayerSample {
  std::string_view name;       // borrowed from the player
  std::uint64_t state_us = 0;  // when the player's latest State arrived
  std::uint8_t id = 0;
  PlayerState state;
};

// One open track: the file a player's path goes into.
struct Track {
  static constexpr std::uint64_t NEW = UINT64_MAX;  // `last_state_us` before any state

  std::string name;
  std::string file;
  std::uint64_t last_state_us = NEW;
  std::optional<std::uint64_t> last_sample_us;
};

class Recorder {
 public:
  // States closer than this to the last written one are thinned out.
  static constexpr std::uint64_t SAMPLE_INTERVAL_US = 100'000;

  Recorder(std::string version, std::uint64_t start_us);

  // One step over this tick's samples: opens, lines and closes, in the order to carry out.
  std::vector<RecordEvent> tick(std::vector<PlayerSample> samples);

  const std::map<std::uint8_t, Track>& tracks() const { return tracks_; }
  std::uint32_t file_counter() const { return file_counter_; }

 private:
  std::string version_;
  std::uint64_t start_us_;
  std::map<std::uint8_t, Track> tracks_;
  std::uint32_t file_counter_ = 0;
};

// Every player of the server that has a state, in ascending id order.
std::vector<PlayerSample> recorder_samples(const Server& server);

// "{t:.3} {x:.3} {y:.3} {z:.3} {heading:.4} {move}", then with a vehicle
// " {model} {vbyte_a} {vbyte_b}" and its four rotation values with five decimals.
std::string sample_line(double t, const PlayerState& state);

// "{counter:02}-{slug}.path" with the name's first 24 characters as a slug ("player" for
// an empty one).
std::string track_file_name(std::uint32_t counter, std::string_view name);

// The three header lines of a track file.
std::string track_header(std::string_view version, std::uint8_t id, std::string_view name);

}  // namespace orvane
