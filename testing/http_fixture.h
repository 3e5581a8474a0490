// A small HTTP/1.1 server for tests that run real curl against a local service: it listens on
// 127.0.0.1 on a port the system picks, answers every request through a handler on its own
// thread, and closes each connection after its response.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

struct HttpRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool never_answer = false;  // hold the connection open without answering (a hung service)
  // Send the head (its length that of the whole body) and this many bytes of the body, then
  // nothing more while the client stays (a stalled transfer).
  std::optional<std::size_t> stall_after{};
};

// The value of the first header named `name` (ASCII case ignored); empty when there is none.
std::string header_value(const HttpRequest& request, std::string_view name);

class HttpFixture {
 public:
  // The handler runs on the fixture's thread, one request at a time.
  explicit HttpFixture(std::function<HttpResponse(const HttpRequest&)> handler);
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;
  // Stops the thread and closes every connection, answered or not.
  ~HttpFixture();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // Every request received so far, in order.
  std::vector<HttpRequest> requests() const;
  // True once at least `count` requests arrived; false when the timeout passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Client;
  void serve();
  void accept_clients(std::vector<Client>& clients);
  // Reads what arrived; false when the connection is to be closed.
  bool read_client(Client& client);
  // Writes what the socket takes; false when the connection is done or broken.
  bool write_client(Client& client);
  // Turns a complete request in the buffer into a queued response.
  void answer(Client& client, HttpRequest request);

  std::function<HttpResponse(const HttpRequest&)> handler_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace orvane
