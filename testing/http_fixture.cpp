/*
 * Runs a small HTTP/1.1 server on a loopback port for tests, with one thread that polls the
 * listening socket, a wake pipe and each open connection. Bytes from a connection collect in its
 * Client until they parse as a whole request; the handler's response then goes out through the
 * same Client, and the connection serves no second request. The handler runs on the server thread,
 * so while it blocks no other client is served. The request list is shared with the test's threads
 * under the mutex, and the destructor stops the loop through the pipe before it closes anything.
 */
#include "testing/http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "orvane-base/text.h"

namespace orvane {

namespace {

// Bounds on what one client can make the fixture hold.
constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr std::size_t MAX_BODY_BYTES = 64 * 1024 * 1024;
constexpr std::size_t MAX_CLIENTS = 256;

// Resetting the descriptor to -1 makes a second call harmless; otherwise it could close an
// unrelated file that had been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Any other status still gets a phrase, so a handler can return whatever code a test needs.
    default:
      return "Status";
  }
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Where a request stands in the bytes received so far.
struct Parsed {
  // Incomplete is the starting value, so an early return from parse_request means "read more and
  // try again".
  enum class Kind { Incomplete, Complete, Bad } kind = Kind::Incomplete;
  HttpRequest request;
  // Set as soon as the blank line after the headers is seen, even if the body is still missing;
  // read_client needs this to know when a 100 Continue is due.
  bool head_complete = false;
  bool wants_continue = false;
};

// Decodes a chunked body from `data`; none while incomplete, an empty optional inside when bad.
std::optional<std::optional<std::string>> decode_chunked(std::string_view data) {
  std::string body;
  std::size_t pos = 0;
  // For "4\r\nabcd\r\n0\r\n\r\n" the first pass reads size 4, moves pos to 3, copies "abcd" and
  // moves pos to 9; the second reads size 0 and finds the empty line at 12, which ends the body.
  while (true) {
    std::size_t line_end = data.find("\r\n", pos);
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(pos, line_end - pos);
    // Drops a chunk extension after the semicolon. Without one, find gives npos and the whole text
    // stays.
    size_text = size_text.substr(0, size_text.find(';'));
    size_text = trim_spaces(size_text);
    // Eight hex digits are at most 0xFFFFFFFF, so the sum below fits in 32 bits. "1F" gives 1 * 16
    // + 15 = 31.
    if (size_text.empty() || size_text.size() > 8) return std::optional<std::string>{};
    std::size_t size = 0;
    for (char c : size_text) {
      const auto digit = hex_digit_value(static_cast<unsigned char>(c));
      if (!digit) return std::optional<std::string>{};
      size = size * 16 + *digit;
    }
    pos = line_end + 2;
    if (size == 0) {
      // Trailer lines end at an empty line.
      while (true) {
        std::size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return std::nullopt;
        if (end == pos) return std::optional<std::string>{std::move(body)};
        pos = end + 2;
      }
    }
    // Checked before waiting for the chunk's bytes, so a size over the limit is refused at once
    // instead of being buffered first.
    if (body.size() + size > MAX_BODY_BYTES) return std::optional<std::string>{};
    // The extra 2 is the line end that follows the chunk's data and must have arrived too.
    if (data.size() < pos + size + 2) return std::nullopt;
    if (data.substr(pos + size, 2) != "\r\n") return std::optional<std::string>{};
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Starts from the first byte on each call and keeps no state between calls, so the caller passes
// everything received so far. The result owns copies of its strings, which lets the caller clear
// the buffer afterwards.
Parsed parse_request(std::string_view data) {
  Parsed parsed;
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (data.size() > MAX_HEAD_BYTES) parsed.kind = Parsed::Kind::Bad;
    return parsed;
  }
  parsed.head_complete = true;
  std::string_view head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. With
  // no first space, second becomes npos as well and the one check below covers both cases.
  std::size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.substr(second + 1).substr(0, 5) != "HTTP/") {
    parsed.kind = Parsed::Kind::Bad;
    return parsed;
  }
  HttpRequest& request = parsed.request;
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The last header line has no line end of its own, because head was cut just before the final
    // "\r\n\r\n".
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      parsed.kind = Parsed::Kind::Bad;
      return parsed;
    }
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_spaces(line.substr(colon + 1))));
    pos = end + 2;
  }
  parsed.wants_continue = ascii_iequal(header_value(request, "Expect"), "100-continue");

  std::string_view rest = data.substr(head_end + 4);
  // Chunked coding is looked at first, so a Content-Length sent along with it is ignored.
  if (ascii_iequal(header_value(request, "Transfer-Encoding"), "chunked")) {
    auto body = decode_chunked(rest);
    if (!body) return parsed;
    if (!*body) {
      parsed.kind = Parsed::Kind::Bad;
      return parsed;
    }
    request.body = std::move(**body);
    parsed.kind = Parsed::Kind::Complete;
    return parsed;
  }
  // Without a Content-Length the body is empty and the request is complete as soon as its head is.
  std::size_t length = 0;
  if (std::string text = header_value(request, "Content-Length"); !text.empty()) {
    auto value = parse_unsigned(text, MAX_BODY_BYTES);
    if (!value) {
      parsed.kind = Parsed::Kind::Bad;
      return parsed;
    }
    length = static_cast<std::size_t>(*value);
  }
  if (rest.size() < length) return parsed;
  request.body = std::string(rest.substr(0, length));
  parsed.kind = Parsed::Kind::Complete;
  return parsed;
}

// The length and connection headers are written here, so the handler's own are skipped to avoid
// sending them twice. With head_only the Content-Length still gives the size of the body that is
// left out.
std::string response_bytes(const HttpResponse& response, bool head_only) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (ascii_iequal(name, "Content-Length") || ascii_iequal(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

}  // namespace

// The descriptor is a plain number that no destructor closes. serve() can therefore move clients
// between vectors freely, but must call close_fd on each one it drops.
struct HttpFixture::Client {
  int fd = -1;
  std::string in;
  std::string out;
  // Bytes of out already sent; while it is below out.size(), serve() also polls for writability.
  std::size_t out_pos = 0;
  bool continue_sent = false;
  bool answered = false;    // the whole request was read
  bool holding = false;     // never answers; waits for the client to go
  bool write_shut = false;  // the response is out; waits for the client's end
};

// Gives the first header of that name, whatever its case. A missing header and an empty one both
// return an empty string.
std::string header_value(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return {};
}

HttpFixture::HttpFixture(std::function<HttpResponse(const HttpRequest&)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int pipe_fds[2] = {-1, -1};
  // Binding port 0 lets the system choose a port, and getsockname writes the chosen one back into
  // addr. The socket already listens when the constructor returns, so a test can connect at once.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // A test without its service can only fail confusingly later; say why now.
    std::fprintf(stderr, "http fixture: can't listen on 127.0.0.1: %s\n", std::strerror(errno));
    std::abort();
  }
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  port_ = ntohs(addr.sin_port);
  // Started last, since serve() uses the descriptors set above.
  thread_ = std::thread([this] { serve(); });
}

HttpFixture::~HttpFixture() {
  char byte = 1;
  // The pipe is empty or holds a byte already; either way the thread wakes.
  (void)!::write(wake_write_, &byte, 1);
  // The join must come before the closes: until it returns, the thread may still be polling these
  // descriptors.
  thread_.join();
  close_fd(listen_fd_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

std::string HttpFixture::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The condition is tested before waiting, so requests that arrived earlier count. Returns false if
// the timeout passes with fewer than count.
bool HttpFixture::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpFixture::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (true) {
    // The list is rebuilt on each pass with the pipe at 0, the listener at 1 and client i at i +
    // 2; the loop below relies on this offset.
    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Client& client : clients) {
      short events = POLLIN;
      if (client.out_pos < client.out.size()) events |= POLLOUT;
      fds.push_back({client.fd, events, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The byte is never read from the pipe, as a wake means only one thing: leave the loop and
    // close the clients.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) accept_clients(clients);

    // Only the clients polled above have results; the ones just accepted wait for the next pass.
    std::size_t polled = fds.size() - 2;
    // Survivors move to a second vector rather than being erased in place, which would shift the
    // indexes that pair clients with their poll results.
    std::vector<Client> kept;
    kept.reserve(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      bool keep = true;
      if (i < polled) {
        short revents = fds[i + 2].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR)) keep = read_client(client);
        if (keep && (revents & POLLOUT)) keep = write_client(client);
      }
      if (keep) {
        kept.push_back(std::move(client));
      } else {
        close_fd(client.fd);
      }
    }
    clients.swap(kept);
  }
  for (Client& client : clients) close_fd(client.fd);
}

// Accepts until the non-blocking listener has no more to give. New clients are only appended, so
// the earlier ones keep their places in the poll list. Connections over the limit are closed
// unanswered.
void HttpFixture::accept_clients(std::vector<Client>& clients) {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients.size() >= MAX_CLIENTS) {
      ::close(fd);
      continue;
    }
    Client client;
    client.fd = fd;
    clients.push_back(std::move(client));
  }
}

// Reads what the socket holds, then parses. Returns false when the connection is finished or
// failed, and serve() then closes it.
bool HttpFixture::read_client(Client& client) {
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(client.fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (n == 0) return false;                         // the client went: whatever it waited for is moot
    // They are still read off the socket, since unread bytes would make poll return again
    // immediately on each pass.
    if (client.answered || client.holding) continue;  // bytes after the request are ignored
    client.in.append(chunk, static_cast<std::size_t>(n));
    if (client.in.size() > MAX_HEAD_BYTES + MAX_BODY_BYTES + 64) {
      client.in.clear();
      client.answered = true;
      client.out = response_bytes(HttpResponse{413, {}, "request too large\n", false}, false);
      break;
    }
  }
  if (client.answered || client.holding) return true;
  Parsed parsed = parse_request(client.in);
  switch (parsed.kind) {
    case Parsed::Kind::Bad:
      client.answered = true;
      client.in.clear();
      client.out = response_bytes(HttpResponse{400, {}, "bad request\n", false}, false);
      break;
    case Parsed::Kind::Complete:
      client.in.clear();
      answer(client, std::move(parsed.request));
      break;
    case Parsed::Kind::Incomplete:
      // Such a client may hold back its body until it sees this line. The flag keeps it to one, as
      // the same head is parsed again with each later piece.
      if (parsed.head_complete && parsed.wants_continue && !client.continue_sent) {
        client.continue_sent = true;
        client.out += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      break;
  }
  // Tries to send right away; what the socket does not take is left for the next pass.
  if (client.out_pos < client.out.size()) return write_client(client);
  return true;
}

// The handler runs before the request is recorded and without the lock. So it may call requests()
// itself, without finding the current request there, and once wait_for_requests sees a request its
// handler has returned.
void HttpFixture::answer(Client& client, HttpRequest request) {
  HttpResponse response = handler_(request);
  bool head_only = request.method == "HEAD";
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  arrived_.notify_all();
  if (response.never_answer) {
    client.holding = true;
    return;
  }
  if (response.stall_after) {
    const std::string whole = response_bytes(response, head_only);
    // The size of the head including its blank line. With an 80-byte head, a 10-byte body and
    // stall_after 3, 83 bytes go out while Content-Length still promises 10; a stall_after above
    // 10 is cut to the whole body.
    const std::size_t head = whole.find("\r\n\r\n") + 4;
    // Holding instead of answered keeps write_client from shutting the connection down, so the
    // client goes on waiting.
    client.holding = true;
    client.out += whole.substr(0, head + (head_only ? 0 : std::min(*response.stall_after, whole.size() - head)));
    return;
  }
  client.answered = true;
  client.out += response_bytes(response, head_only);
}

bool HttpFixture::write_client(Client& client) {
  while (client.out_pos < client.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the whole test program.
    ssize_t n = ::send(client.fd, client.out.data() + client.out_pos, client.out.size() - client.out_pos, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return false;
    }
    client.out_pos += static_cast<std::size_t>(n);
  }
  // Only a full answer ends the sending side. After a 100 Continue or a stalled response the
  // connection stays open both ways.
  if (client.answered && !client.write_shut) {
    // Half-close and wait for the client's end, so the response is never cut by a reset.
    client.write_shut = true;
    ::shutdown(client.fd, SHUT_WR);
    client.out.clear();
    client.out_pos = 0;
  }
  return true;
}

}  // namespace orvane
