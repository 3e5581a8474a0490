/*
 * Makes a run's session folder and writes the track files inside it. start_recording creates the
 * folder and pairs a Recorder with a RecordingFiles for it; after that Recording::tick passes each
 * tick's events straight to apply. RecordingFiles owns the descriptors in files_, and its two
 * counters only grow, so closing a file gives nothing back to the bound.
 */
#include "server/record_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>

#include "orvane-base/fs.h"
#include "server/server.h"

namespace orvane {

namespace {

// Runs started within the same second take "-2" up to this suffix before giving up.
constexpr std::uint32_t MAX_SESSION_SUFFIX = 1000;

// strerror may reuse its buffer on the next call, so the text is copied into a string at once.
std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::string session_folder_name(std::uint64_t unix_seconds) { return fmt::format("session-{}", unix_seconds); }

std::expected<SessionFolder, std::string> make_session_folder(const std::filesystem::path& base,
                                                              std::uint64_t unix_seconds) {
  // An empty base means the working directory: there is nothing to create, and the folder's path
  // is just its name.
  if (!base.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) {
      return std::unexpected(ec.message());
    }
  }
  const std::string name = session_folder_name(unix_seconds);
  for (std::uint32_t suffix = 1; suffix <= MAX_SESSION_SUFFIX; ++suffix) {
    std::filesystem::path path = base / (suffix == 1 ? name : fmt::format("{}-{}", name, suffix));
    // mkdir fails on anything already there, so two runs never end up in one folder.
    if (::mkdir(path.c_str(), 0777) == 0) {
      return SessionFolder{std::move(path), suffix > 1};
    }
    // Only a name already taken is worth another try; other errors, such as a missing permission,
    // end the search.
    if (errno != EEXIST) {
      return std::unexpected(errno_text(errno));
    }
  }
  return std::unexpected(errno_text(EEXIST));
}

// A moved-from map need not be empty. The exchange makes it so, or the source's destructor would
// close descriptors that now belong here.
RecordingFiles::RecordingFiles(RecordingFiles&& other) noexcept
    : folder_(std::move(other.folder_)),
      bound_(other.bound_),
      files_(std::exchange(other.files_, {})),
      files_made_(other.files_made_),
      bytes_written_(other.bytes_written_) {}

RecordingFiles& RecordingFiles::operator=(RecordingFiles&& other) noexcept {
  if (this != &other) {
    // The files held so far are closed first, since replacing the map would lose their
    // descriptors.
    close_all();
    folder_ = std::move(other.folder_);
    bound_ = other.bound_;
    files_ = std::exchange(other.files_, {});
    files_made_ = other.files_made_;
    bytes_written_ = other.bytes_written_;
  }
  return *this;
}

std::optional<std::string> RecordingFiles::take_bytes(std::size_t bytes) {
  // bytes_written_ never exceeds the bound, so this subtraction can't wrap, while adding first
  // could. With a bound of 100 and 90 written, 10 more fit and 11 are refused.
  if (bytes > bound_.bytes - bytes_written_) {
    return fmt::format("the run's bound of {} bytes is reached", bound_.bytes);
  }
  bytes_written_ += bytes;
  return std::nullopt;
}

RecordingFiles::~RecordingFiles() { close_all(); }

void RecordingFiles::close_all() {
  for (auto& [name, fd] : files_) {
    ::close(fd);
  }
  files_.clear();
}

std::expected<void, std::string> RecordingFiles::apply(const std::vector<RecordEvent>& events) {
  for (const RecordEvent& event : events) {
    // A return inside the visitor leaves only the lambda; these two variables carry the outcome to
    // the checks after it.
    int error = 0;
    std::optional<std::string> past_bound;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, record_event::Open>) {
            if (auto held = files_.find(e.file); held != files_.end()) {
              ::close(held->second);
              files_.erase(held);
            }
            if (files_made_ >= bound_.files) {
              past_bound = fmt::format("the run's bound of {} track files is reached", bound_.files);
              return;
            }
            // Both bounds are checked before the file is created, so a refused event leaves no
            // empty file behind.
            if ((past_bound = take_bytes(e.header.size()))) return;
            std::filesystem::path path = folder_ / e.file;
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
            if (fd < 0) {
              // Saved at once, because destroying the path on the way out could change errno.
              error = errno;
              return;
            }
            ++files_made_;
            // Stored before the header is written, so that a failed write still leaves the
            // descriptor to be closed later.
            files_.emplace(e.file, fd);
            error = write_all(fd, e.header);
          } else if constexpr (std::is_same_v<E, record_event::Line>) {
            // The recorder keeps its track even when the Open failed here, so lines for a file
            // that is not open are skipped without an error.
            if (auto held = files_.find(e.file); held != files_.end()) {
              const std::string line = e.text + "\n";
              if ((past_bound = take_bytes(line.size()))) return;
              error = write_all(held->second, line);
            }
          } else {
            if (auto held = files_.find(e.file); held != files_.end()) {
              ::close(held->second);
              files_.erase(held);
            }
          }
        },
        event);
    if (past_bound) {
      return std::unexpected(std::move(*past_bound));
    }
    if (error != 0) {
      return std::unexpected(errno_text(error));
    }
  }
  return {};
}

std::expected<void, std::string> Recording::tick(const Server& server) {
  return files.apply(recorder.tick(recorder_samples(server)));
}

std::expected<StartedRecording, std::string> start_recording(const std::filesystem::path& record,
                                                             std::uint64_t unix_seconds, std::string version,
                                                             std::uint64_t now_us, RecordingBound bound) {
  auto folder = make_session_folder(record, unix_seconds);
  if (!folder) {
    return std::unexpected(fmt::format("can't create recording folder {}: {}",
                                       (record / session_folder_name(unix_seconds)).string(), folder.error()));
  }
  std::string line = fmt::format("recording every player's path into {} (B107)", folder->path.string());
  if (folder->renamed) {
    line += fmt::format("; {} was already in use", session_folder_name(unix_seconds));
  }
  // now_us must come from the clock that stamps the players' states: the recorder drops earlier
  // states and counts its seconds from it.
  return StartedRecording{Recording{Recorder(std::move(version), now_us), RecordingFiles(folder->path, bound)},
                          std::move(line)};
}

std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace orvane
