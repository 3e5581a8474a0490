// orvane-load: what the built server costs under load, next to what a bare UDP echo costs
// for the same datagrams at the same time, so that the figures compare as ratios even on a
// busy machine. The echo is this program started again with --echo: a loop that drains its
// socket, answers each datagram and sleeps 1 ms, as the server's main loop does.
//
// Phases, each measuring the server and the echo side by side: both idle; one client
// pinging each (after a baseline with the pinger joined but silent); N clients sending R
// States a second to the server (snapshots, relay latency, memory) while N sockets send the
// echo the same datagrams and ask for as many answers of the size the server sent. CPU is
// read from /proc/<pid>/stat and, to the nanosecond, from the tasks' schedstat; memory is
// the resident set from /proc/<pid>/status.
//
//   orvane-load [--clients N] [--rate R] [--seconds S] [--idle-seconds S] [--ping-seconds S]
//               [--ping-rate P] [--server PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane-base/process.h"
#include "testing/fake_client.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int clients = 16;
  double rate = 30;
  double seconds = 60;
  double idle_seconds = 10;
  double ping_seconds = 10;
  double ping_rate = 1000;
  std::string server = ORVANE_SERVER_BIN;
};

constexpr double WARMUP_S = 3;  // of the load phase, not measured

// ---- The echo ----

// An echo request: how many answers (u8), their size (u16, little-endian), then whatever
// the asker wants back (its stamp and index), padded to the size of what it stands for.
constexpr std::size_t ECHO_HEADER_BYTES = 3;
constexpr std::size_t ECHO_STAMP_AT = ECHO_HEADER_BYTES;
constexpr std::size_t ECHO_INDEX_AT = ECHO_STAMP_AT + 8;
constexpr std::size_t ECHO_MIN_BYTES = ECHO_INDEX_AT + 2;
constexpr std::size_t ECHO_MAX_BYTES = 1500;

int run_echo() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 1;
  }
  std::fputs(fmt::format("echo listening on udp 127.0.0.1:{}\n", ntohs(local.sin_port)).c_str(), stdout);
  std::fflush(stdout);

  std::array<std::uint8_t, ECHO_MAX_BYTES> in{};
  std::array<std::uint8_t, ECHO_MAX_BYTES> out{};
  for (;;) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // would block: the drain is over
      }
      const auto got = static_cast<std::size_t>(n);
      if (got < ECHO_HEADER_BYTES) continue;
      const std::size_t size = std::min<std::size_t>(in[1] | (in[2] << 8), out.size());
      const std::size_t kept = std::min(got, size);
      std::memcpy(out.data(), in.data(), kept);
      std::memset(out.data() + kept, 0, size - kept);
      for (std::uint8_t r = 0; r < in[0]; ++r) {
        (void)::sendto(fd, out.data(), size, 0, reinterpret_cast<const sockaddr*>(&from), from_length);
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

// ---- Children and what /proc says about them ----

// A started program whose output a thread keeps reading, so it never blocks on a full pipe.
class Watched {
 public:
  static std::unique_ptr<Watched> start(std::vector<std::string> argv, std::filesystem::path cwd) {
    ChildOptions child_options;
    child_options.argv = std::move(argv);
    child_options.cwd = std::move(cwd);
    auto child = Child::start(child_options);
    if (!child) {
      fmt::print(stderr, "orvane-load: {}\n", child.error());
      return nullptr;
    }
    auto watched = std::unique_ptr<Watched>(new Watched(std::move(*child)));
    watched->reader_ = std::thread([w = watched.get()] { w->read_output(); });
    return watched;
  }

  ~Watched() {
    child_.kill();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return child_.pid(); }

  // The port of the first "... listening on udp ADDR:PORT" line; none at the deadline.
  std::optional<std::uint16_t> wait_listening(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::uint16_t> port;
    changed_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        if ((port = ServerProcess::port_of_listening_line(line))) return true;
      }
      return ended_;
    });
    return port;
  }

 private:
  explicit Watched(Child child) : child_(std::move(child)) {}

  void read_output() {
    std::string partial;
    std::array<char, 4096> chunk{};
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      std::array<pollfd, 2> fds{pollfd{out_open ? child_.stdout_fd() : -1, POLLIN, 0},
                                pollfd{err_open ? child_.stderr_fd() : -1, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        if (n < 0 || i == 1) continue;  // standard error is read only so it never fills
        partial.append(chunk.data(), static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
          if (lines_.size() < 1000) lines_.push_back(partial.substr(0, end));
          partial.erase(0, end + 1);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  Child child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // the first lines of standard output
  bool ended_ = false;
};

// CPU time a process used so far, in seconds: from /proc/<pid>/stat (clock ticks) and the
// sum of its tasks' schedstat (nanoseconds).
struct CpuTime {
  double stat_s = 0;
  double sched_s = 0;
  double waited_s = 0;  // runnable but waiting for a CPU (schedstat's second figure)

  CpuTime& operator+=(const CpuTime& other) {
    stat_s += other.stat_s;
    sched_s += other.sched_s;
    waited_s += other.waited_s;
    return *this;
  }
  CpuTime operator-(const CpuTime& other) const {
    return CpuTime{stat_s - other.stat_s, sched_s - other.sched_s, waited_s - other.waited_s};
  }
};

CpuTime cpu_time(pid_t pid) {
  CpuTime time;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (const auto close = text.rfind(')'); close != std::string::npos) {
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      fields.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() == 13) {
      const double ticks = static_cast<double>(std::strtoull(fields[11].c_str(), nullptr, 10) +
                                               std::strtoull(fields[12].c_str(), nullptr, 10));
      time.stat_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long ran_ns = 0;
    unsigned long long waited_ns = 0;
    if (schedstat >> ran_ns >> waited_ns) {
      time.sched_s += static_cast<double>(ran_ns) / 1e9;
      time.waited_s += static_cast<double>(waited_ns) / 1e9;
    }
  }
  return time;
}

// CPU used between two readings as a share of one core, in percent.
struct CpuShare {
  double stat = 0;
  double sched = 0;
  double waited = 0;
};

CpuShare share(const CpuTime& from, const CpuTime& to, double seconds) {
  return CpuShare{100 * (to.stat_s - from.stat_s) / seconds, 100 * (to.sched_s - from.sched_s) / seconds,
                  100 * (to.waited_s - from.waited_s) / seconds};
}

long rss_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// ---- Figures ----

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// CPU of the server and the echo over the same stretch of time.
struct CpuPair {
  CpuShare server;
  CpuShare echo;
};

CpuShare minus(const CpuShare& a, const CpuShare& b) {
  return CpuShare{a.stat - b.stat, a.sched - b.sched, a.waited - b.waited};
}

// One client pings the server and one the echo, in turns: while one is pinged the other
// sits idle (the server with its pinger joined), which is its baseline for that stretch.
// Turns alternate so that a machine whose load drifts weighs on both alike.
struct PingFigures {
  double seconds_each = 0;  // pinging time of each side, all turns together
  CpuTime server_pinged;    // the server's CPU while it was pinged
  CpuTime server_quiet;     // ... while the echo was
  CpuTime echo_pinged;
  CpuTime echo_quiet;
  double server_answered = 0;
  double echo_answered = 0;
  std::vector<double> server_rtt_ms;
  std::vector<double> echo_rtt_ms;

  static double per_ping(double pinged_s, double quiet_s, double answered) {
    return answered > 0 ? (pinged_s - quiet_s) * 1e6 / answered : NAN;
  }
  double server_us(bool precise) const {
    return precise ? per_ping(server_pinged.sched_s, server_quiet.sched_s, server_answered)
                   : per_ping(server_pinged.stat_s, server_quiet.stat_s, server_answered);
  }
  double echo_us(bool precise) const {
    return precise ? per_ping(echo_pinged.sched_s, echo_quiet.sched_s, echo_answered)
                   : per_ping(echo_pinged.stat_s, echo_quiet.stat_s, echo_answered);
  }
};

// What the clients of one side sent and got under load.
struct Traffic {
  double in = 0;                   // datagrams sent to it
  double out = 0;                  // datagrams received from it
  double out_bytes = 0;            // their bytes
  std::vector<double> latency_ms;  // server: state to snapshot; echo: round trip
};

struct LoadFigures {
  CpuPair cpu;
  double seconds = 0;
  Traffic server;
  Traffic echo;
  std::vector<double> per_client_ticks_per_s;  // distinct snapshot times each client saw
  double ticks_per_s = 0;                      // snapshot times any client saw
  std::vector<double> late_gaps_ms;            // gaps between them of over 75 ms
  std::vector<long> rss_kib;                   // the server's, once a second
};

// ---- Driving sockets ----

// Calls `send(i)` for every socket at its pace and `read(i)` whenever socket i is readable,
// until `until`. `fds` and `next` line up by index.
void drive(std::vector<pollfd>& fds, std::vector<Clock::time_point>& next, Clock::duration period,
           Clock::time_point until, const std::function<void(std::size_t)>& send,
           const std::function<void(std::size_t)>& read) {
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    Clock::time_point earliest = until;
    for (std::size_t i = 0; i < next.size(); ++i) {
      while (next[i] <= now) {
        send(i);
        next[i] += period;
      }
      earliest = std::min(earliest, next[i]);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(earliest - now, Clock::duration{}));
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) read(i);
    }
  }
}

// Microseconds since the program started, as carried in states and echo requests.
Clock::time_point program_start;
std::uint32_t stamp_now() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - program_start).count());
}
double ms_since_stamp(std::uint32_t stamp) { return static_cast<double>(stamp_now() - stamp) / 1000; }

std::vector<std::uint8_t> echo_request(std::size_t size, std::uint8_t replies, std::size_t reply_size,
                                       std::uint16_t index) {
  std::vector<std::uint8_t> bytes(std::max(size, ECHO_MIN_BYTES), 0);
  bytes[0] = replies;
  bytes[1] = static_cast<std::uint8_t>(reply_size);
  bytes[2] = static_cast<std::uint8_t>(reply_size >> 8);
  const std::uint64_t stamp = stamp_now();
  for (std::size_t b = 0; b < 8; ++b) bytes[ECHO_STAMP_AT + b] = static_cast<std::uint8_t>(stamp >> (8 * b));
  bytes[ECHO_INDEX_AT] = static_cast<std::uint8_t>(index);
  bytes[ECHO_INDEX_AT + 1] = static_cast<std::uint8_t>(index >> 8);
  return bytes;
}

std::uint32_t echo_stamp(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t stamp = 0;
  for (std::size_t b = 0; b < 8 && ECHO_STAMP_AT + b < bytes.size(); ++b) {
    stamp |= std::uint64_t{bytes[ECHO_STAMP_AT + b]} << (8 * b);
  }
  return static_cast<std::uint32_t>(stamp);
}

std::size_t encoded_size(const Packet& packet) {
  auto bytes = encode_packet(packet);
  return bytes ? bytes->size() : 0;
}

// A state that moves a little each time and carries when it was sent.
State moving_state(std::size_t index, std::uint32_t seq) {
  State state;
  state.client_time = seq;
  state.state.x = 100.0 + 10.0 * static_cast<double>(index) + 0.01 * seq;
  state.state.y = 200.0;
  state.state.z = 30.0;
  state.state.heading = 1.5f;
  state.state.u32_a = seq;
  state.state.u32_b = stamp_now();
  return state;
}

std::unique_ptr<FakeClient> joined_client(const std::string& name, const SocketAddr& server) {
  ClientIdentity identity;
  identity.name = name;
  auto client = std::make_unique<FakeClient>(std::move(identity));
  if (!client->connect(server)) return nullptr;
  auto joined = client->join(5s);
  if (!joined || !*joined || !std::holds_alternative<Welcome>(**joined)) return nullptr;
  return client;
}

void idle_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// ---- Phases ----

Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Run {
  Options options;
  std::unique_ptr<Watched> server;
  std::unique_ptr<Watched> echo;
  SocketAddr server_addr;
  SocketAddr echo_addr;

  // Runs `body` and returns what both processes used meanwhile.
  template <typename Body>
  CpuPair measured(Body&& body) {
    const auto start = Clock::now();
    const CpuTime s0 = cpu_time(server->pid());
    const CpuTime e0 = cpu_time(echo->pid());
    body();
    const double seconds = seconds_between(start, Clock::now());
    const CpuTime s1 = cpu_time(server->pid());
    const CpuTime e1 = cpu_time(echo->pid());
    return CpuPair{share(s0, s1, seconds), share(e0, e1, seconds)};
  }

  CpuPair idle() {
    return measured([&] { idle_for(options.idle_seconds); });
  }

  std::optional<PingFigures> pings() {
    auto client = joined_client("pinger", server_addr);
    auto socket = TestSocket::open();
    if (!client || !socket) return std::nullopt;
    Packet reply;
    reply.body = PingReply{1, 2};
    const std::size_t request_size = encoded_size(client->packet(PingRequest{1}));
    const std::size_t reply_size = encoded_size(reply);
    idle_for(0.5);

    PingFigures figures;
    const auto period = seconds_of(1 / options.ping_rate);
    // Turns of at most 4 s: the server drops a pinger that stays silent for 10 s.
    const int turns = std::max(2, static_cast<int>(std::ceil(options.ping_seconds / 4)));
    const double turn_seconds = options.ping_seconds / turns;
    for (int turn = 0; turn < 2 * turns; ++turn) {
      const bool to_server = turn % 2 == 0;
      std::vector<pollfd> fds{to_server ? pollfd{client->socket()->fd(), POLLIN, 0} : pollfd{socket->fd(), POLLIN, 0}};
      std::vector<Clock::time_point> next{Clock::now()};
      const auto send = [&](std::size_t) {
        if (to_server) {
          (void)client->send(PingRequest{stamp_now()});
        } else {
          (void)socket->send_to(echo_request(request_size, 1, reply_size, 0), echo_addr);
        }
      };
      const auto read = [&](std::size_t) {
        for (;;) {
          if (to_server) {
            auto got = client->receive(0ms);
            if (!got || !*got) return;
            if (const auto* pong = std::get_if<PingReply>(&(*got)->body)) {
              figures.server_rtt_ms.push_back(ms_since_stamp(static_cast<std::uint32_t>(pong->echo)));
              ++figures.server_answered;
            }
          } else {
            auto got = socket->recv(0ms);
            if (!got || !*got) return;
            figures.echo_rtt_ms.push_back(ms_since_stamp(echo_stamp((*got)->first)));
            ++figures.echo_answered;
          }
        }
      };
      const auto start = Clock::now();
      const CpuTime s0 = cpu_time(server->pid());
      const CpuTime e0 = cpu_time(echo->pid());
      drive(fds, next, period, start + seconds_of(turn_seconds), send, read);
      const CpuTime server_used = cpu_time(server->pid()) - s0;
      const CpuTime echo_used = cpu_time(echo->pid()) - e0;
      if (to_server) {
        figures.seconds_each += seconds_between(start, Clock::now());
        figures.server_pinged += server_used;
        figures.echo_quiet += echo_used;
      } else {
        figures.server_quiet += server_used;
        figures.echo_pinged += echo_used;
      }
      // What is still on its way back belongs to this turn, not the next.
      idle_for(0.05);
      read(0);
    }
    (void)client->send(Bye{});
    return figures;
  }

  // N clients send R States a second to the server; once the warm-up has shown what the
  // server sends back for that, N sockets send the echo requests of the States' size at the
  // same pace, each asking for as many answers of the server's mean size as the server sent.
  std::optional<LoadFigures> load(double seconds) {
    const auto n = static_cast<std::size_t>(options.clients);
    std::vector<std::unique_ptr<FakeClient>> clients;
    for (std::size_t i = 0; i < n; ++i) {
      auto client = joined_client(fmt::format("load{:02}", i + 1), server_addr);
      if (!client) {
        fmt::print(stderr, "orvane-load: client {} could not join\n", i + 1);
        return std::nullopt;
      }
      clients.push_back(std::move(client));
    }
    std::vector<TestSocket> sockets;
    for (std::size_t i = 0; i < n; ++i) {
      auto socket = TestSocket::open();
      if (!socket) return std::nullopt;
      sockets.push_back(std::move(*socket));
    }
    const std::size_t request_size = encoded_size(clients[0]->packet(moving_state(0, 1)));

    LoadFigures figures;
    std::vector<pollfd> fds;
    std::vector<Clock::time_point> next;
    const auto period = seconds_of(1 / options.rate);
    const auto start = Clock::now();
    const auto at = [&](double s) { return start + seconds_of(s); };
    for (std::size_t i = 0; i < n; ++i) {
      fds.push_back(pollfd{clients[i]->socket()->fd(), POLLIN, 0});
      next.push_back(start + period * static_cast<long>(i) / static_cast<long>(n));
    }
    for (std::size_t i = 0; i < n; ++i) {
      fds.push_back(pollfd{sockets[i].fd(), POLLIN, 0});
      next.push_back(at(WARMUP_S) + period * static_cast<long>(i) / static_cast<long>(n) + period / 2);
    }

    std::vector<std::uint32_t> seqs(n, 0);
    std::vector<std::uint64_t> ticks(n, 0);
    std::vector<std::uint64_t> last_tick(n, 0);
    std::set<std::uint64_t> tick_times;
    std::vector<std::array<std::uint32_t, 256>> last_stamp(n, std::array<std::uint32_t, 256>{});
    std::vector<double> credit(n, 0);
    std::vector<std::uint32_t> last_echo_stamp(n, 0);
    Traffic calibration;
    Traffic* counting = nullptr;  // the server's counts go here: calibration, then figures
    bool measuring = false;
    double per_request = 1;
    std::size_t reply_size = request_size;

    const auto send = [&](std::size_t i) {
      if (i < n) {
        (void)clients[i]->send(moving_state(i, ++seqs[i]));
        if (counting != nullptr) ++counting->in;
        return;
      }
      i -= n;
      credit[i] += per_request;
      const auto replies = static_cast<std::uint8_t>(std::clamp(std::floor(credit[i]), 0.0, 16.0));
      credit[i] -= replies;
      (void)sockets[i].send_to(echo_request(request_size, replies, reply_size, static_cast<std::uint16_t>(i)),
                               echo_addr);
      if (measuring) ++figures.echo.in;
    };
    const auto read_server = [&](std::size_t i) {
      for (;;) {
        auto got = clients[i]->receive(0ms);
        if (!got || !*got) return;
        const Packet& packet = **got;
        if (counting != nullptr) {
          ++counting->out;
          counting->out_bytes += static_cast<double>(encoded_size(packet));
        }
        const auto* snapshot = std::get_if<Snapshot>(&packet.body);
        if (snapshot == nullptr) continue;
        if (snapshot->server_time_us != last_tick[i]) {
          last_tick[i] = snapshot->server_time_us;
          if (measuring) {
            ++ticks[i];
            tick_times.insert(snapshot->server_time_us);
          }
        }
        for (const SnapshotEntry& entry : snapshot->entries) {
          const std::uint32_t stamp = entry.state.u32_b;
          if (stamp == last_stamp[i][entry.id]) continue;
          last_stamp[i][entry.id] = stamp;
          if (measuring) figures.server.latency_ms.push_back(ms_since_stamp(stamp));
        }
      }
    };
    const auto read_echo = [&](std::size_t i) {
      for (;;) {
        auto got = sockets[i].recv(0ms);
        if (!got || !*got) return;
        const auto& bytes = (*got)->first;
        if (!measuring) continue;
        ++figures.echo.out;
        figures.echo.out_bytes += static_cast<double>(bytes.size());
        if (const std::uint32_t stamp = echo_stamp(bytes); stamp != last_echo_stamp[i]) {
          last_echo_stamp[i] = stamp;
          figures.echo.latency_ms.push_back(ms_since_stamp(stamp));
        }
      }
    };
    const auto read = [&](std::size_t i) { i < n ? read_server(i) : read_echo(i - n); };

    // Warm-up: the joins settle, then a stretch of plain load shows the server's answer.
    drive(fds, next, period, at(WARMUP_S / 3), send, read);
    counting = &calibration;
    drive(fds, next, period, at(WARMUP_S), send, read);
    if (calibration.in > 0 && calibration.out > 0) {
      per_request = calibration.out / calibration.in;
      reply_size = static_cast<std::size_t>(std::lround(calibration.out_bytes / calibration.out));
    }

    counting = &figures.server;
    measuring = true;
    const auto m0 = Clock::now();
    figures.cpu = measured([&] {
      figures.rss_kib.push_back(rss_kib(server->pid()));
      for (double s = WARMUP_S + 1; s <= WARMUP_S + seconds + 1e-9; s += 1) {
        drive(fds, next, period, at(s), send, read);
        figures.rss_kib.push_back(rss_kib(server->pid()));
      }
    });
    figures.seconds = seconds_between(m0, Clock::now());
    for (std::uint64_t t : ticks) figures.per_client_ticks_per_s.push_back(static_cast<double>(t) / figures.seconds);
    figures.ticks_per_s = static_cast<double>(tick_times.size()) / figures.seconds;
    for (auto it = tick_times.begin(); it != tick_times.end() && std::next(it) != tick_times.end(); ++it) {
      const std::uint64_t gap = *std::next(it) - *it;
      if (gap > 75'000) figures.late_gaps_ms.push_back(static_cast<double>(gap) / 1000);
    }
    for (auto& client : clients) (void)client->send(Bye{});
    return figures;
  }
};

std::string verdict(bool ok) { return ok ? "ok" : "OVER"; }

int run_load(const Options& options, const std::string& self) {
  const TempDir dir;
  if (!dir.ok()) {
    fmt::print(stderr, "orvane-load: {}\n", dir.error());
    return 1;
  }
  Run run;
  run.options = options;
  run.server = Watched::start({options.server, "--port", "0", "--bind", "127.0.0.1"}, dir.path());
  run.echo = Watched::start({self, "--echo"}, dir.path());
  if (!run.server || !run.echo) return 1;
  const auto server_port = run.server->wait_listening(10s);
  const auto echo_port = run.echo->wait_listening(10s);
  if (!server_port || !echo_port) {
    fmt::print(stderr, "orvane-load: the server or the echo did not start listening\n");
    return 1;
  }
  run.server_addr = SocketAddr::v4({127, 0, 0, 1}, *server_port);
  run.echo_addr = SocketAddr::v4({127, 0, 0, 1}, *echo_port);
  fmt::print("orvane-load: {} clients x {} States/s for {} s; idle {} s; pings {}/s for {} s\n", options.clients,
             options.rate, options.seconds, options.idle_seconds, options.ping_rate, options.ping_seconds);
  std::fflush(stdout);
  idle_for(1);

  const CpuPair idle = run.idle();
  const auto pings = run.pings();
  if (!pings) return 1;
  idle_for(0.5);
  const auto load = run.load(options.seconds);
  if (!load) return 1;

  // CPU shares: schedstat's nanoseconds first, /proc/<pid>/stat's clock ticks in brackets.
  const auto cpu = [](const CpuShare& c) { return fmt::format("{:7.3f} ({:5.2f})", c.sched, c.stat); };
  const CpuShare server_above = minus(load->cpu.server, idle.server);
  const CpuShare echo_above = minus(load->cpu.echo, idle.echo);
  const double idle_ratio = idle.server.sched / idle.echo.sched;
  const double load_ratio = server_above.sched / echo_above.sched;
  const double ping_ratio = pings->server_us(true) / pings->echo_us(true);

  fmt::print("\n{:36} {:>16} {:>16} {:>7}\n", "CPU, % of one core", "server", "echo", "ratio");
  fmt::print("{:36} {:>16} {:>16} {:7.2f}  limit 1.1  {}\n", "idle (echo: drain, sleep 1 ms)", cpu(idle.server),
             cpu(idle.echo), idle_ratio, verdict(idle_ratio <= 1.1));
  fmt::print("{:36} {:>16} {:>16}\n", "loaded", cpu(load->cpu.server), cpu(load->cpu.echo));
  fmt::print("{:36} {:>16} {:>16} {:7.2f}  limit 1.5  {}\n", "loaded, above idle", cpu(server_above), cpu(echo_above),
             load_ratio, verdict(load_ratio <= 1.5));
  fmt::print("{:36} {:>16} {:>16}\n", "waited for a CPU while loaded", fmt::format("{:7.3f}", load->cpu.server.waited),
             fmt::format("{:7.3f}", load->cpu.echo.waited));
  fmt::print("{:36} {:>16} {:>16} {:7.2f}  limit 1.1  {}\n", "CPU per ping, microseconds",
             fmt::format("{:7.2f} ({:5.2f})", pings->server_us(true), pings->server_us(false)),
             fmt::format("{:7.2f} ({:5.2f})", pings->echo_us(true), pings->echo_us(false)), ping_ratio,
             verdict(ping_ratio <= 1.1));

  fmt::print("\n{:36} {:>16} {:>16}\n", "traffic", "server", "echo");
  fmt::print("{:36} {:16.1f} {:16.1f}\n", "datagrams in, per second", load->server.in / load->seconds,
             load->echo.in / load->seconds);
  fmt::print("{:36} {:16.1f} {:16.1f}\n", "datagrams out, per second", load->server.out / load->seconds,
             load->echo.out / load->seconds);
  fmt::print("{:36} {:16.1f} {:16.1f}\n", "mean size out, bytes",
             load->server.out > 0 ? load->server.out_bytes / load->server.out : 0,
             load->echo.out > 0 ? load->echo.out_bytes / load->echo.out : 0);
  fmt::print("{:36} {:16.1f} {:16.1f}\n", "pings answered per second", pings->server_answered / pings->seconds_each,
             pings->echo_answered / pings->seconds_each);
  fmt::print("{:36} {:16.2f} {:16.2f}\n", "ping round trip median, ms", percentile(pings->server_rtt_ms, 50),
             percentile(pings->echo_rtt_ms, 50));

  const auto& ticks = load->per_client_ticks_per_s;
  const double fewest = ticks.empty() ? 0 : *std::min_element(ticks.begin(), ticks.end());
  fmt::print("\nsnapshots per second per client: fewest {:.2f}, median {:.2f}  need 20  {}\n", fewest,
             percentile(ticks, 50), verdict(fewest >= 19.9));
  fmt::print(
      "  ticks the server ran, per second: {:.2f}; gaps between ticks over 75 ms: {}, longest {:.1f} ms "
      "(a tick more than 50 ms late is not made up)\n",
      load->ticks_per_s, load->late_gaps_ms.size(),
      load->late_gaps_ms.empty() ? 0.0 : *std::max_element(load->late_gaps_ms.begin(), load->late_gaps_ms.end()));
  const double p99 = percentile(load->server.latency_ms, 99);
  fmt::print(
      "relay latency, state to snapshot: median {:.2f} ms, p99 {:.2f} ms, longest {:.1f} ms over {} states  "
      "limit p99 55  {}\n",
      percentile(load->server.latency_ms, 50), p99, percentile(load->server.latency_ms, 100),
      load->server.latency_ms.size(), verdict(p99 < 55));
  fmt::print("echo round trip: median {:.2f} ms, p99 {:.2f} ms, longest {:.1f} ms\n",
             percentile(load->echo.latency_ms, 50), percentile(load->echo.latency_ms, 99),
             percentile(load->echo.latency_ms, 100));

  const auto& rss = load->rss_kib;
  if (!rss.empty() && rss.front() > 0) {
    const auto [low, high] = std::minmax_element(rss.begin(), rss.end());
    const double change = 100.0 * static_cast<double>(rss.back() - rss.front()) / static_cast<double>(rss.front());
    const double spread = 100.0 * static_cast<double>(*high - *low) / static_cast<double>(rss.front());
    fmt::print(
        "server memory over {} s of load: first {} KiB, last {} KiB, lowest {} KiB, highest {} KiB; "
        "change {:+.2f} %, spread {:.2f} %  limit 5 %  {}\n",
        rss.size() - 1, rss.front(), rss.back(), *low, *high, change, spread,
        verdict(std::abs(change) <= 5 && spread <= 5));
  }
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) {
  using namespace orvane;
  program_start = Clock::now();
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--echo") return run_echo();
    if (i + 1 >= argc) {
      fmt::print(stderr, "orvane-load: {} needs a value\n", flag);
      return 2;
    }
    const char* value = argv[++i];
    const double number = std::strtod(value, nullptr);
    if (flag == "--clients") {
      options.clients = std::clamp(static_cast<int>(number), 1, 255);
    } else if (flag == "--rate") {
      options.rate = std::max(number, 0.1);
    } else if (flag == "--seconds") {
      options.seconds = std::max(number, 1.0);
    } else if (flag == "--idle-seconds") {
      options.idle_seconds = std::max(number, 1.0);
    } else if (flag == "--ping-seconds") {
      options.ping_seconds = std::max(number, 1.0);
    } else if (flag == "--ping-rate") {
      options.ping_rate = std::max(number, 1.0);
    } else if (flag == "--server") {
      options.server = value;
    } else {
      fmt::print(stderr,
                 "usage: orvane-load [--clients N] [--rate R] [--seconds S] [--idle-seconds S] [--ping-seconds S]\n"
                 "                   [--ping-rate P] [--server PATH]\n");
      return 2;
    }
  }
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return run_load(options, ec ? std::string(argv[0]) : self.string());
}
