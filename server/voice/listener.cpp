/*
 * Opens the voice port, takes connections and keeps a few addresses from crowding out the others.
 * One accept thread takes sockets in batches and asks the guard about them; an admitted one gets a
 * detached thread, which reports sign-in and end back to the guard through its admission object.
 * The threads hold copies of the server that share its counters, stop flag and guard, so stopping
 * means setting the flag and waiting for the thread count to reach zero. The guard returns log
 * lines instead of writing them, so no output happens under its mutex.
 */
#include "server/voice/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "orvane-base/fs.h"
#include "orvane-base/platform.h"
#include "orvane-base/text.h"
#include "orvane-net/bind_address.h"
#include "orvane-net/socket_addr.h"
#include "server/join_rate.h"
#include "server/voice/signin.h"

namespace orvane {

namespace {

constexpr int LISTEN_BACKLOG = 128;
// How often the accept loop looks at `stop` while nobody connects.
constexpr int ACCEPT_POLL_MS = 100;
// Connections taken from the backlog per wake-up: a flood's are refused cheaply in a batch,
// so that an honest one behind them waits little.
constexpr int ACCEPT_BATCH = 64;

constexpr auto microseconds_of(std::chrono::nanoseconds span) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count());
}
constexpr std::uint64_t REFUSAL_LINE_INTERVAL_US = microseconds_of(REFUSAL_LINE_INTERVAL);

// Clamped at zero because callers read the clock before they take the guard's mutex: a thread with
// an earlier reading may get in second, and the unsigned difference would wrap to an enormous
// span.
std::uint64_t since(std::uint64_t now_us, std::uint64_t then_us) { return now_us > then_us ? now_us - then_us : 0; }

std::uint64_t voice_now_us(const VoiceServer& server) {
  return microseconds_of(server.clock->now().time_since_epoch());
}

// Closes with a reset: a refused connection leaves nothing behind (no TIME_WAIT).
void close_at_once(int socket) {
  // Lingering switched on with a time of zero makes close drop unsent data and send the reset.
  const linger reset{1, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(socket);
}

std::string os_error_text(int error_number) { return os_voice_error(error_number).text; }

void write_notice(const VoiceServer& server, const std::string& line) {
  // The callback runs on the accept thread and on connection threads, possibly at the same moment,
  // so it must cope with concurrent calls.
  if (server.notice) {
    server.notice(line);
    return;
  }
  // One write for the whole line, so lines from several threads never mix.
  (void)write_all(STDERR_FILENO, line + "\n");
}

// Counts a running voice thread until it ends. The thread's OpenSSL state (its error queue,
// its random generators) is freed before the count drops: otherwise whoever waited for the
// count, a stop or a process exit, could still find it.
class ThreadCount {
 public:
  explicit ThreadCount(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
  ~ThreadCount() {
    OPENSSL_thread_stop();
    count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

// The listener's side of one admitted connection: the guard follows it until it ends.
class GuardedAdmission final : public VoiceAdmission {
 public:
  GuardedAdmission(std::shared_ptr<VoiceAddressGuard> guard, std::shared_ptr<VoiceHold> hold)
      : guard_(std::move(guard)), hold_(std::move(hold)) {}
  GuardedAdmission(const GuardedAdmission&) = delete;
  GuardedAdmission& operator=(const GuardedAdmission&) = delete;
  ~GuardedAdmission() override { guard_->ended(*hold_); }

  bool evicted() const override { return hold_->evicted(); }
  bool begin_sign_in() override { return guard_->begin_sign_in(*hold_); }
  void sign_in_refused() override { guard_->sign_in_refused(*hold_); }

 private:
  std::shared_ptr<VoiceAddressGuard> guard_;
  std::shared_ptr<VoiceHold> hold_;
};

void voice_connection_thread(const VoiceServer& server, const std::shared_ptr<SSL_CTX>& context, int socket,
                             const SocketAddr& peer, std::shared_ptr<VoiceHold> hold) {
  set_current_thread_name("voice-conn");
  // Declared outside the block so that the result outlives the admission, whose destructor frees
  // the place before a line is written: a slow log then occupies no room.
  std::optional<std::expected<void, VoiceError>> served;
  {
    GuardedAdmission admission(server.guard, std::move(hold));
    served = serve_voice_connection(server, socket, context.get(), &admission);
  }
  if (*served) return;
  auto line = ended_connection_notice(peer, served->error());
  // A flood of failing connections from many addresses writes no more than their refusals do.
  if (line) line = server.guard->ended_line(peer, std::move(*line), voice_now_us(server));
  if (line) write_notice(server, *line);
}

// Starts the thread of one admitted connection; false, with nothing started, when the
// threads of evicted connections have not ended yet or the system has no thread to give.
bool start_connection_thread(const VoiceServer& server, const std::shared_ptr<SSL_CTX>& context, int socket,
                             const SocketAddr& peer, const std::shared_ptr<VoiceHold>& hold) {
  // fetch_add returns the count before this connection. With 164 places the limit is 328: the
  // connection that reads 327 still starts, the one that reads 328 takes its count back and is
  // turned away.
  if (server.live_connections->fetch_add(1) >= server.max_connections * VOICE_THREADS_PER_PLACE) {
    server.live_connections->fetch_sub(1);
    return false;
  }
  // Counted here and not in the new thread, or a stop could read zero between the launch and the
  // thread's first step. The launching accept thread is counted too, so once the count is zero
  // nothing raises it again.
  server.live_threads->fetch_add(1);
  try {
    std::thread([server, context, socket, peer, hold]() mutable {
      // These two are destroyed in reverse order: the connection count drops first, and the thread
      // count that a stop waits for drops last.
      ThreadCount thread(server.live_threads);
      ThreadCount connection(server.live_connections);
      // Moved out of the captures so that they are released before the counts drop.
      const VoiceServer own = std::move(server);
      const std::shared_ptr<SSL_CTX> own_context = std::move(context);
      voice_connection_thread(own, own_context, socket, peer, std::move(hold));
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists whose ThreadCount would undo the two additions. The socket and the hold are
    // left to the caller, which closes the one and ends the other.
    server.live_threads->fetch_sub(1);
    server.live_connections->fetch_sub(1);
    return false;
  }
  return true;
}

// One accepted connection: refused at once when its address is over its share or the room is
// full of its kind, else served on a thread of its own.
void admit_connection(const VoiceServer& server, const std::shared_ptr<SSL_CTX>& context, int socket,
                      const sockaddr_storage& storage, socklen_t length) {
  const auto peer = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
  if (!peer || server.stop->load()) {
    close_at_once(socket);
    return;
  }
  // Asked before a thread is started, so a refused connection costs an accept, a lookup and a
  // close.
  const VoiceAddressGuard::Decision decision = server.guard->admit(*peer, voice_now_us(server));
  if (decision.line) write_notice(server, *decision.line);
  if (decision.refusal) {
    close_at_once(socket);
    return;
  }
  if (!start_connection_thread(server, context, socket, *peer, decision.hold)) {
    // The guard already counts this hold as waiting. With no thread to report its end, it would
    // otherwise keep its place until evicted.
    server.guard->ended(*decision.hold);
    close_at_once(socket);
  }
}

void voice_accept_loop(const VoiceServer& server, const std::shared_ptr<SSL_CTX>& context, int listener) {
  set_current_thread_name("voice-accept");
  while (!server.stop->load()) {
    pollfd wait{listener, POLLIN, 0};
    const int ready = ::poll(&wait, 1, ACCEPT_POLL_MS);
    // Zero is a timeout and a negative result an interrupted or failed poll; either way the loop
    // goes back to look at `stop`.
    if (ready <= 0) continue;
    for (int n = 0; n < ACCEPT_BATCH && !server.stop->load(); ++n) {
      sockaddr_storage storage{};
      socklen_t length = sizeof storage;
      // On Linux the accepted socket does not inherit the listener's non-blocking mode, so it
      // starts out blocking.
      const int socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
      if (socket < 0) {
        const int error = errno;
        // An interrupted call or a peer that gave up in the backlog says nothing about the next
        // connection, so go on; it still uses up one of the batch's turns.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        // Out of descriptors or memory: the waiting connection stays and poll would report it
        // again at once, so pause rather than spin.
        std::this_thread::sleep_for(ACCEPT_BACKOFF);
        break;
      }
      admit_connection(server, context, socket, storage, length);
    }
  }
  ::close(listener);
}

// A bound listening socket and the port it got.
struct Listening {
  int socket = -1;
  std::uint16_t port = 0;
};

std::expected<Listening, std::string> listen_on(const SocketAddr& address) {
  sockaddr_storage storage{};
  const socklen_t length = static_cast<socklen_t>(address.to_sockaddr(storage));
  // Non-blocking because the accept loop keeps accepting until the backlog runs dry: a blocking
  // listener would hang there and not notice `stop`.
  const int listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return std::unexpected(os_error_text(errno));
  const auto fail = [listener] {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(listener);
    return std::unexpected(os_error_text(error));
  };
  const int on = 1;
  // As the game's port: an IPv6 listener takes IPv6 only, so "::" and "0.0.0.0" are separate
  // ports and IPv4 peers never show up as mapped IPv6 addresses.
  if (storage.ss_family == AF_INET6 && ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return fail();
  }
  // A restart may bind while connections of the previous run linger; a live listener on the
  // port still makes bind fail.
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(listener, LISTEN_BACKLOG) != 0) {
    return fail();
  }
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  // Asks the system for the port, because binding port 0 lets it choose one.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return fail();
  const auto bound = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), local_length);
  return Listening{listener, bound ? bound->port() : address.port()};
}

}  // namespace

// The burst is at least the share, so that a full house of users behind one address can connect at
// once: a share of 8 gives a burst of 16, a share of 100 gives 100.
VoiceAddressGuard::VoiceAddressGuard(std::uint32_t share, std::uint32_t room)
    : share_(share), room_(room), burst_(std::max(VOICE_CONNECT_BURST, static_cast<double>(share))) {}

// Checks the rate, then the address's share, then the room; the first that fails names the
// refusal. The room comes last because that step may evict someone, which must not happen for a
// newcomer who would be refused anyway.
VoiceAddressGuard::Decision VoiceAddressGuard::admit(const SocketAddr& peer, std::uint64_t now_us) {
  const SocketAddr holder = address_holder(peer);
  std::scoped_lock lock(mutex_);
  auto found = entries_.find(holder);
  if (found == entries_.end()) {
    if (entries_.size() >= MAX_GUARDED_ADDRESSES && !make_room(now_us)) {
      // There is no entry to count this refusal on, so it produces no log line, now or later.
      return {VoiceRefusal::TooManyWaiting, std::nullopt, nullptr};
    }
    found = entries_.emplace(holder, Entry(burst_)).first;
  }
  Entry& entry = found->second;
  // A connection refused for waiting ones still spends a token, so that hammering at the cap
  // soon meets the rate as well.
  std::optional<VoiceRefusal> refusal;
  std::optional<SocketAddr> evicted;
  if (!entry.connects.take(now_us, VOICE_CONNECTS_PER_SECOND, burst_)) {
    refusal = VoiceRefusal::TooFast;
  } else if (entry.waiting.size() >= share_) {
    refusal = VoiceRefusal::TooManyWaiting;
  } else if (in_room_ >= room_) {
    // An eviction lowers `in_room_` by one and the admission below raises it again, so a full room
    // stays exactly full.
    evicted = evict_for(entry);
    if (!evicted) refusal = VoiceRefusal::RoomFull;
  }
  if (refusal) {
    ++entry.unlogged;
    entry.last_refusal = *refusal;
    return {refusal, due_line(holder, entry, now_us), nullptr};
  }
  // Built with new because make_shared can't reach the private constructor, which is open to this
  // class as a friend.
  auto hold = std::shared_ptr<VoiceHold>(new VoiceHold(holder, next_order_++));
  entry.waiting.emplace(hold->order_, hold);
  holding_.insert(holder);
  ++in_room_;
  Decision decision{std::nullopt, std::nullopt, std::move(hold)};
  // This line is about the evicted connection's address, not the newcomer's. Its entry still
  // exists, even if now without connections, because nothing since the eviction has dropped
  // entries.
  if (evicted) decision.line = due_line(*evicted, entries_.at(*evicted), now_us);
  return decision;
}

// Needs the mutex held. It takes a place only from an address with strictly more waiting
// connections than the newcomer's. With 2 against 5, the oldest of the 5 goes and admission leaves
// 3 against 4; with 3 against 3 nobody goes, so equal addresses can't keep pushing each other out.
std::optional<SocketAddr> VoiceAddressGuard::evict_for(const Entry& own) {
  // The biggest holder; among equals the one whose oldest waits longest.
  const Entry* biggest = nullptr;
  SocketAddr biggest_holder;
  // A holder in this set has at least one waiting connection, which is what makes begin() valid
  // below. Code that changes a waiting map must keep the set in step.
  for (const SocketAddr& holder : holding_) {
    const Entry& entry = entries_.at(holder);
    if (biggest == nullptr || entry.waiting.size() > biggest->waiting.size() ||
        (entry.waiting.size() == biggest->waiting.size() &&
         entry.waiting.begin()->first < biggest->waiting.begin()->first)) {
      biggest = &entry;
      // A copy, because the set's own key may be erased below while the holder is still needed for
      // the return value.
      biggest_holder = holder;
    }
  }
  // There is no biggest holder when the whole room is signing in or signed in; such places can't
  // be taken.
  if (biggest == nullptr || own.waiting.size() >= biggest->waiting.size()) return std::nullopt;
  Entry& victim = entries_.at(biggest_holder);
  const auto oldest = victim.waiting.begin();
  VoiceHold& hold = *oldest->second;
  // Two marks for two readers: the stage steers the guard under its mutex, and the atomic flag
  // lets the connection look without locking. Both are set before the map gives up its reference
  // to the hold.
  hold.stage_ = VoiceHold::Stage::Evicted;
  hold.evicted_.store(true);
  victim.waiting.erase(oldest);
  if (victim.waiting.empty()) holding_.erase(biggest_holder);
  --in_room_;
  ++victim.unlogged_closed;
  return biggest_holder;
}

// The mutex settles the race with an eviction: if this comes first, the hold leaves the waiting
// map and can no longer be picked. A repeated call while signing in returns true and changes
// nothing. `in_room_` stays as it is, since the connection keeps the same place.
bool VoiceAddressGuard::begin_sign_in(VoiceHold& hold) {
  std::scoped_lock lock(mutex_);
  if (hold.stage_ != VoiceHold::Stage::Waiting) return hold.stage_ == VoiceHold::Stage::SigningIn;
  // The lookup can't miss, because make_room keeps entries that have a waiting or signing-in
  // connection.
  Entry& entry = entries_.at(hold.holder_);
  entry.waiting.erase(hold.order_);
  if (entry.waiting.empty()) holding_.erase(hold.holder_);
  ++entry.signing_in;
  hold.stage_ = VoiceHold::Stage::SigningIn;
  return true;
}

// Does nothing unless the hold is signing in. The address may end up above its share: with a share
// of 1, a second connection can be admitted while the first signs in, and a refusal then leaves 2
// waiting. Only admit enforces the share, on newcomers.
void VoiceAddressGuard::sign_in_refused(VoiceHold& hold) {
  std::scoped_lock lock(mutex_);
  if (hold.stage_ != VoiceHold::Stage::SigningIn) return;
  Entry& entry = entries_.at(hold.holder_);
  --entry.signing_in;
  // Back in its old turn: the Reject's flush may take a while, and the place is evictable.
  entry.waiting.emplace(hold.order_, hold.shared_from_this());
  holding_.insert(hold.holder_);
  hold.stage_ = VoiceHold::Stage::Waiting;
}

void VoiceAddressGuard::ended(VoiceHold& hold) {
  std::scoped_lock lock(mutex_);
  // The exchange makes a repeated call harmless. An evicted hold's place has already gone to the
  // newcomer, so lowering `in_room_` for it again would let one connection too many in.
  const VoiceHold::Stage stage = std::exchange(hold.stage_, VoiceHold::Stage::Ended);
  if (stage == VoiceHold::Stage::Evicted || stage == VoiceHold::Stage::Ended) return;
  Entry& entry = entries_.at(hold.holder_);
  if (stage == VoiceHold::Stage::Waiting) {
    entry.waiting.erase(hold.order_);
    if (entry.waiting.empty()) holding_.erase(hold.holder_);
  } else {
    --entry.signing_in;
  }
  --in_room_;
}

std::uint32_t VoiceAddressGuard::waiting(const SocketAddr& peer) const {
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(address_holder(peer));
  return found == entries_.end() ? 0 : static_cast<std::uint32_t>(found->second.waiting.size());
}

std::uint32_t VoiceAddressGuard::in_room() const {
  std::scoped_lock lock(mutex_);
  return in_room_;
}

std::size_t VoiceAddressGuard::remembered() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

std::string VoiceAddressGuard::refusal_reason(VoiceRefusal refusal) const {
  switch (refusal) {
    case VoiceRefusal::TooFast:
      return fmt::format("more than {} new a second", VOICE_CONNECTS_PER_SECOND);
    case VoiceRefusal::TooManyWaiting:
      return fmt::format("{} not signed in yet", share_);
    case VoiceRefusal::RoomFull:
      return fmt::format("all {} places taken, and it holds the most not signed in", room_);
  }
  return "refused";
}

// Asks and records in one step, so a caller that gets true must produce a line or the allowance is
// wasted. Refusals, closings and badly ended connections draw on the same allowance: one kind
// logged for an address silences the others for the interval.
bool VoiceAddressGuard::take_line(Entry& entry, std::uint64_t now_us) {
  if (entry.line_us && since(now_us, *entry.line_us) < REFUSAL_LINE_INTERVAL_US) return false;
  // The window slides: after 32 lines at second 0, no further line is allowed until second 60,
  // when those times drop out.
  while (!recent_lines_.empty() && since(now_us, recent_lines_.front()) >= REFUSAL_LINE_INTERVAL_US) {
    recent_lines_.pop_front();
  }
  // Many addresses at once: the console still gets only so many lines; each address keeps its
  // counts for its next line.
  if (recent_lines_.size() >= MAX_REFUSAL_LINES) return false;
  recent_lines_.push_back(now_us);
  entry.line_us = now_us;
  return true;
}

std::optional<std::string> VoiceAddressGuard::ended_line(const SocketAddr& peer, std::string line,
                                                         std::uint64_t now_us) {
  const SocketAddr holder = address_holder(peer);
  std::scoped_lock lock(mutex_);
  auto found = entries_.find(holder);
  if (found == entries_.end()) {
    // Forgotten since it connected: remembered again, as a newcomer would be.
    if (entries_.size() >= MAX_GUARDED_ADDRESSES && !make_room(now_us)) return std::nullopt;
    found = entries_.emplace(holder, Entry(burst_)).first;
  }
  Entry& entry = found->second;
  if (!take_line(entry, now_us)) {
    ++entry.unlogged_ended;
    return std::nullopt;
  }
  // Resets this counter alone; refusals and closings saved up for the address stay for due_line to
  // report.
  const std::uint64_t left_out = std::exchange(entry.unlogged_ended, 0);
  if (left_out == 0) return line;
  return fmt::format("{}; {} earlier such line{} about {} left out", line, left_out, left_out == 1 ? "" : "s",
                     address_holder_text(holder));
}

// Both callers have just raised one of the two counters, so the line has something to report.
// After 3 refusals and 1 closing it reads "refused 3 connections from ... (...); closed 1 that had
// not signed in, for room". The reason in brackets is the latest refusal's, even if earlier ones
// differed.
std::optional<std::string> VoiceAddressGuard::due_line(const SocketAddr& holder, Entry& entry, std::uint64_t now_us) {
  if (!take_line(entry, now_us)) return std::nullopt;
  const std::uint64_t refused = std::exchange(entry.unlogged, 0);
  const std::uint64_t closed = std::exchange(entry.unlogged_closed, 0);
  const std::string from = address_holder_text(holder);
  const auto plural = [](std::uint64_t n) { return n == 1 ? "" : "s"; };
  const std::string closings =
      fmt::format("{} connection{} from {} that had not signed in, for room", closed, plural(closed), from);
  if (refused == 0) return "voice: closed " + closings;
  std::string line = fmt::format("voice: refused {} connection{} from {} ({})", refused, plural(refused), from,
                                 refusal_reason(entry.last_refusal));
  if (closed != 0) line += fmt::format("; closed {} that had not signed in, for room", closed);
  return line;
}

bool VoiceAddressGuard::make_room(std::uint64_t now_us) {
  // The time an empty bucket takes to fill: a burst of 16 at 2 a second gives 8 seconds, or
  // 8,000,000 microseconds. An address idle for that long would have its full burst again anyway,
  // so forgetting it gives it no advantage.
  const auto refill_us = static_cast<std::uint64_t>(burst_ / VOICE_CONNECTS_PER_SECOND * 1'000'000);
  const auto busy = [](const Entry& entry) { return !entry.waiting.empty() || entry.signing_in != 0; };
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = item.second;
    // The last line must be old as well, because a forgotten address loses its `line_us` and could
    // be logged again within the interval.
    return !busy(entry) && since(now_us, entry.connects.last_us) >= refill_us &&
           (!entry.line_us || since(now_us, *entry.line_us) >= REFUSAL_LINE_INTERVAL_US);
  });
  // Every address busy at once: forget those without connections rather than grow; each then
  // has a fresh burst. Those with connections are few (the room).
  if (entries_.size() >= MAX_GUARDED_ADDRESSES) {
    std::erase_if(entries_, [&](const auto& item) { return !busy(item.second); });
  }
  return entries_.size() < MAX_GUARDED_ADDRESSES;
}

std::expected<std::shared_ptr<SSL_CTX>, std::string> make_voice_tls_context(const VoiceCertificate& certificate) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as this
  // function's own.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return std::unexpected(openssl_error_text("can't make the TLS configuration"));
  SSL_CTX* ctx = context.get();
  // The cipher list governs TLS 1.2 only; the TLS 1.3 suites have a separate setting, left here at
  // the library's default.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) {
    return std::unexpected(openssl_error_text("can't set the TLS versions and suites"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Nothing resumes a session: no cache, no tickets.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  // Lets OpenSSL free a connection's read and write buffers while they are empty, which saves
  // memory with many mostly idle connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(certificate.cert_der.size()), certificate.cert_der.data()) !=
      1) {
    return std::unexpected(openssl_error_text("the voice certificate does not load"));
  }
  // The parser advances the pointer it is given, so it gets a local one.
  const unsigned char* key_bytes = certificate.key_der.data();
  PKCS8_PRIV_KEY_INFO* pkcs8 =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(certificate.key_der.size()));
  EVP_PKEY* key = pkcs8 != nullptr ? EVP_PKCS82PKEY(pkcs8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(pkcs8);
  if (key == nullptr) return std::unexpected(openssl_error_text("the voice key is not a PKCS#8 key that loads"));
  // The check compares the key with the certificate, which must therefore be loaded first. The
  // context takes its own reference to the key, so the local one is freed whether this succeeds or
  // not.
  const bool key_used = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!key_used) return std::unexpected(openssl_error_text("the voice key does not belong to the certificate"));
  return context;
}

std::expected<VoiceServer, std::string> start_voice_server(std::span<const SocketAddr> addresses,
                                                           const VoiceCertificate& certificate, float default_range,
                                                           std::uint32_t max_users, VoiceServerOptions options) {
  // Done before a socket or thread exists, so a bad certificate leaves nothing to undo.
  auto context = make_voice_tls_context(certificate);
  if (!context) return std::unexpected(context.error());

  std::optional<Listening> listening;
  // This text survives only when the address list is empty; a failed bind replaces it.
  std::string last_error = "could not resolve to any addresses";
  for (const SocketAddr& address : addresses) {
    auto bound = listen_on(address);
    if (bound) {
      listening = *bound;
      break;
    }
    last_error = std::move(bound.error());
  }
  if (!listening) return std::unexpected(last_error);
  const int listener = listening->socket;

  VoiceServer server;
  server.fingerprint_hex = hex_lower(certificate.digest);
  server.default_range = default_range;
  server.max_users = max_users;
  server.port = listening->port;
  if (options.clock) server.clock = std::move(options.clock);
  server.notice = std::move(options.notice);
  // With 100 users this gives 164 places, while one address may have at most 100 connections
  // admitted and waiting.
  server.max_connections = options.max_connections.value_or(max_users + EXTRA_VOICE_CONNECTIONS);
  server.guard = std::make_shared<VoiceAddressGuard>(max_users, server.max_connections);

  // The server must be filled in by now: the thread gets a copy, and a plain field set later would
  // not reach it.
  server.live_threads->fetch_add(1);
  try {
    std::thread([server, context = *context, listener]() mutable {
      ThreadCount thread(server.live_threads);
      // Both locals die before `thread` does, so this thread's hold on the TLS context is gone
      // when its count drops.
      const VoiceServer own = std::move(server);
      const std::shared_ptr<SSL_CTX> own_context = std::move(context);
      voice_accept_loop(own, own_context, listener);
    }).detach();
  } catch (const std::system_error& error) {
    // The accept loop normally closes the listener and its ThreadCount lowers the count; without a
    // thread, both fall to this path.
    server.live_threads->fetch_sub(1);
    ::close(listener);
    return std::unexpected(fmt::format("can't start the voice-accept thread: {}", error.what()));
  }
  return server;
}

std::expected<VoiceServer, std::string> start_voice_server(const SocketAddr& address,
                                                           const VoiceCertificate& certificate, float default_range,
                                                           std::uint32_t max_users, VoiceServerOptions options) {
  return start_voice_server(std::span(&address, 1), certificate, default_range, max_users, std::move(options));
}

std::expected<VoiceServer, std::string> start_configured_voice(const Config& config,
                                                               const std::filesystem::path& folder,
                                                               std::uint16_t port) {
  auto certificate = load_voice_certificate(folder);
  if (!certificate) return std::unexpected(certificate.error());
  const std::string text = join_host_port(config.bind, port);
  const auto addresses = resolve_bind_address(text, SocketKind::Tcp);
  if (!addresses) return std::unexpected(fmt::format("{}: {}", text, addresses.error()));
  return start_voice_server(*addresses, *certificate, static_cast<float>(config.voice_range), config.max_players);
}

// The count is read before the deadline, so a deadline already past still gives true if nothing
// runs. After false, the remaining threads keep their own share of the state and go on ending.
// Don't call this from a voice thread: it would wait for itself until the deadline.
bool stop_voice_server(const VoiceServer& server, std::chrono::steady_clock::time_point deadline) {
  server.stop->store(true);
  while (server.live_threads->load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Leaves the rate limit to the caller, which applies it to the result, so a quiet end uses up none
// of an address's log allowance. A client that fell silent does give a line.
std::optional<std::string> ended_connection_notice(const std::optional<SocketAddr>& peer, const VoiceError& error) {
  if (is_quiet_disconnect(error)) return std::nullopt;
  const std::string who = peer ? fmt::format("Some({})", peer->to_string()) : "None";
  return fmt::format("voice: connection from {} ended: {}", who, error.text);
}

}  // namespace orvane
