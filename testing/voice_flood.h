// A flood of voice connections from one local address, on a thread of its own: it opens
// `hold` connections, then keeps opening new ones, each replacing one the server closed or
// else the oldest it holds (or, with `keep`, only one the server closed). Each is left idle, either as plain TCP or after a completed TLS
// handshake (nothing is ever sent on it). With `junk`, each connection instead sends bytes that
// are no TLS handshake and is closed once the server closed it, so that every one fails its
// handshake on the server. Every connect, handshake and wait has a time limit, and sockets close
// with a reset so that the run does not use up the local ports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "orvane-net/socket_addr.h"

namespace orvane {

struct VoiceFloodOptions {
  SocketAddr server;
  SocketAddr local;  // the address the flood's sockets bind (port 0)
  std::size_t hold = 200;
  bool tls = false;  // complete a TLS handshake on each connection
  // At `hold`, wait for the server to close one rather than close the oldest.
  bool keep = false;
  // Send a line that is no TLS handshake on each connection and hold none.
  bool junk = false;
  // The pause after each new connection (0: none).
  std::chrono::microseconds pause{0};
  // The longest wait for a connect, and for a handshake.
  std::chrono::milliseconds step_limit{1000};
};

class VoiceFlood {
 public:
  explicit VoiceFlood(VoiceFloodOptions options);
  VoiceFlood(const VoiceFlood&) = delete;
  VoiceFlood& operator=(const VoiceFlood&) = delete;
  // Stops the thread and closes every connection.
  ~VoiceFlood();

  // TCP connections established.
  std::uint64_t opened() const { return opened_.load(); }
  // TLS handshakes completed.
  std::uint64_t handshakes() const { return handshakes_.load(); }
  // Connects and handshakes that failed or ran out of time.
  std::uint64_t failed() const { return failed_.load(); }
  // Junk connections the server closed in time.
  std::uint64_t rejected() const { return rejected_.load(); }

 private:
  void run();

  VoiceFloodOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> handshakes_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::thread thread_;
};

}  // namespace orvane
