// The recorder's files: the run's session folder and the open track files inside it, where
// the main loop carries out the recorder's events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/record.h"

namespace orvane {

struct Server;

// "session-{unix seconds}".
std::string session_folder_name(std::uint64_t unix_seconds);

// A session folder made for this run.
struct SessionFolder {
  std::filesystem::path path;
  // True when "session-{seconds}" was already there (another run of the same second) and the
  // folder took the next free "-2", "-3", ... name instead.
  bool renamed = false;
};

// Makes `base`/"session-{seconds}" with any missing parents. A folder of that name that
// already exists is never shared: the next free name with "-2", "-3", ... is made instead.
// The error is the system's text.
std::expected<SessionFolder, std::string> make_session_folder(const std::filesystem::path& base,
                                                              std::uint64_t unix_seconds);

// The most one run's recording writes. A track file is made per join, so without a bound one
// client joining again and again could fill the disk; a full server (16 players, ten sample
// lines of about 60 bytes a second each) fills the bytes in about two and a half days, and a
// join every nine seconds for a whole day stays under the files.
inline constexpr std::uint32_t MAX_RECORDING_FILES = 10'000;
inline constexpr std::uint64_t MAX_RECORDING_BYTES = std::uint64_t{2} << 30;

struct RecordingBound {
  std::uint32_t files = MAX_RECORDING_FILES;  // track files made
  std::uint64_t bytes = MAX_RECORDING_BYTES;  // headers and lines written, over all files
};

// The track files open in one session folder. Move-only; closes its files when dropped.
class RecordingFiles {
 public:
  explicit RecordingFiles(std::filesystem::path folder, RecordingBound bound = {})
      : folder_(std::move(folder)), bound_(bound) {}
  RecordingFiles(RecordingFiles&& other) noexcept;
  RecordingFiles& operator=(RecordingFiles&& other) noexcept;
  RecordingFiles(const RecordingFiles&) = delete;
  RecordingFiles& operator=(const RecordingFiles&) = delete;
  ~RecordingFiles();

  // Carries out the events in order. The first failure stops there and returns the system's
  // error text; the events after it are not carried out. A track file that already exists is
  // never opened over its content (that is a failure too). An event that would pass the bound
  // is a failure as well, before any of it is written, so a run never writes more than the bound.
  std::expected<void, std::string> apply(const std::vector<RecordEvent>& events);

  const std::filesystem::path& folder() const { return folder_; }
  std::size_t open_files() const { return files_.size(); }

 private:
  void close_all();

  // The error when `bytes` more would pass the bound; otherwise they are counted as written.
  std::optional<std::string> take_bytes(std::size_t bytes);

  std::filesystem::path folder_;
  RecordingBound bound_;
  std::map<std::string, int> files_;  // file name -> descriptor
  std::uint32_t files_made_ = 0;
  std::uint64_t bytes_written_ = 0;
};

// A running recording: the recorder with the session's open files.
struct Recording {
  Recorder recorder;
  RecordingFiles files;

  // The recorder's step over the server's players, carried out in the files; the system's
  // text of the first failure (the rest of this tick's events are then dropped).
  std::expected<void, std::string> tick(const Server& server);
};

struct StartedRecording {
  Recording recording;
  std::string line;  // the start-up line naming the folder
};

// Makes the run's session folder under `record` and a recorder that counts from `now_us`,
// writing at most `bound`. The error is the message for standard error.
std::expected<StartedRecording, std::string> start_recording(const std::filesystem::path& record,
                                                             std::uint64_t unix_seconds, std::string version,
                                                             std::uint64_t now_us, RecordingBound bound = {});

// Whole seconds of the wall clock since the Unix epoch; 0 when the clock is earlier.
std::uint64_t unix_seconds_now();

}  // namespace orvane
