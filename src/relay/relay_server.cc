// Relay server, per connection: TCP_NODELAY and the receive tick, then receives into the
// connection's buffer and handles its whole frames in order: REGISTER (proof, live-key rule,
// store), DATA (look up, rewrite the key in place, gather with the next frames to the same
// destination, write them under its write lock with a bounded wait), KEEPALIVE (sign of life);
// the end of the stream, a read error, the receive timeout (no whole frame for that long on the
// relay's clock, checked at every receive and every tick of a waiting read), an oversized length
// or an unknown type ends the connection, which removes its own registration.
#include "relay/relay_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "control/http_server.h"
#include "util/log.h"
#include "util/thread.h"

namespace vpn::relay {
namespace {

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};

// How long the client has sent no whole frame, on the relay's clock. The socket's receive timeout
// is the tick: a waiting read wakes each tick (one recv per idle connection and tick) and asks
// whether the receive timeout has passed. The clock is read once per receive, not per frame.
class Silence {
 public:
  Silence(const TimeSource& time, std::chrono::milliseconds limit)
      : time_(time), limit_(limit), received_(time.now()), last_frame_(received_) {}
  // At each receive, with or without bytes.
  bool too_long() {
    received_ = time_.now();
    return received_ - last_frame_ >= limit_;
  }
  // A whole frame: its last bytes came with the latest receive.
  void heard() { last_frame_ = received_; }

 private:
  const TimeSource& time_;
  std::chrono::milliseconds limit_;
  Clock::time_point received_;
  Clock::time_point last_frame_;
};

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// Writes all of iov[0..count), advancing iov past what went; false on an error or the send
// timeout.
bool write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

void log_rejected(std::string_view why) {
  log_line("[vpn-relay] registration rejected: " + std::string(why));
}

// Connection threads only move frames (buffers are on the heap); the C library caches freed
// stacks of one size for reuse.
constexpr size_t kConnectionStackBytes = 256 * 1024;

// Keeps the connection count while a connection thread runs.
struct ConnectionSlot {
  std::atomic<size_t>& count;
  ~ConnectionSlot() { count.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

std::shared_ptr<const TimeSource> steady_time() {
  static const std::shared_ptr<const TimeSource> time = std::make_shared<SteadyTime>();
  return time;
}

std::string decide_secret(const EnvReader& env, std::string_view fallback) {
  // env reads a value that is not valid UTF-8 as unset.
  if (auto set = env("RELAY_AUTH_SECRET")) return *set;
  return std::string(fallback);
}

RelayServer::RelayServer(UniqueFd listener, RelayOptions options)
    : listener_(std::move(listener)), options_(std::move(options)) {}

RelayServer::~RelayServer() { crypto::wipe(options_.secret.data(), options_.secret.size()); }

void RelayServer::serve() {
  while (!stopping_.load()) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory, the pending connection stays queued: wait instead of
      // spinning on it. Other accept errors are ignored.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    UniqueFd socket(c);
    // Past the cap the client is closed at once: the protocol has no error frame.
    if (connections_.fetch_add(1, std::memory_order_relaxed) >= options_.max_connections) {
      connections_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // A thread that cannot be started costs this client its connection, not the node its relay.
    bool started = spawn_detached(
        [self = shared_from_this(), s = std::move(socket)]() mutable {
          self->serve_connection(std::move(s));
        },
        kConnectionStackBytes);
    if (!started) connections_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void RelayServer::stop() {
  stopping_.store(true);
  ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept
}

void RelayServer::serve_connection(UniqueFd socket) {
  ConnectionSlot slot{connections_};
  int one = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = to_timeval(options_.receive_tick);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Silence silence(*options_.time, options_.receive_timeout);
  RelayConnection connection(*this, socket.get());
  while (true) {
    std::span<uint8_t> space = connection.space();
    ssize_t got = ::recv(socket.get(), space.data(), space.size(), 0);
    if (got == 0) return;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Bytes, or a tick without them: either way the client must have completed a frame lately
    // (a frame trickled in byte by byte does not hold the connection).
    if (silence.too_long()) return;
    if (got < 0) continue;
    RelayConnection::Received r = connection.received(static_cast<size_t>(got));
    if (r.frames > 0) silence.heard();
    if (!r.open) return;
  }
}

RelayConnection::~RelayConnection() {
  if (mine_) server_.registry().remove(key_, mine_.get());
}

RelayConnection::Received RelayConnection::received(size_t n) {
  frames_.filled(n);
  Received r{0, true};
  Frame frame;
  FrameBuffer::Next next;
  while ((next = frames_.next(frame)) == FrameBuffer::Next::kFrame) {
    ++r.frames;
    if (!handle(frame)) {
      r.open = false;
      break;
    }
  }
  // The frames' bytes move at the next space(): nothing may wait on them past here.
  flush();
  if (next == FrameBuffer::Next::kTooLong) r.open = false;
  return r;
}

bool RelayConnection::handle(const Frame& frame) {
  switch (static_cast<FrameType>(frame.type)) {
    case FrameType::kData:
      on_data(frame);  // may wait for the DATA frames after it
      return true;
    case FrameType::kRegister:
      flush();  // the frames before this one go first
      return on_register(frame.payload);
    case FrameType::kKeepalive:
      flush();
      if (mine_) mine_->touch(server_.now());
      return true;
  }
  return false;
}

bool RelayConnection::on_register(std::span<const uint8_t> payload) {
  if (payload.size() < kKeySize) return false;
  Key key;
  std::memcpy(key.data(), payload.data(), kKeySize);
  const std::string& secret = server_.options().secret;
  if (!secret.empty()) {
    bool proven =
        payload.size() >= kKeySize + kProofSize &&
        crypto::ct_equal(payload.subspan(kKeySize, kProofSize), registration_proof(secret, key));
    if (!proven) {
      log_rejected("bad or missing proof");
      return false;
    }
  }
  UniqueFd writer(::fcntl(socket_, F_DUPFD_CLOEXEC, 0));
  if (!writer) return false;
  timeval tv = to_timeval(server_.options().write_timeout);
  (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto now = server_.now();
  auto record = std::make_shared<RelayConn>(std::move(writer), now);
  // Only this connection's own registration of the key may be replaced while it is live.
  const RelayConn* own = (mine_ && key_ == key) ? mine_.get() : nullptr;
  if (!server_.registry().register_key(key, record, own, now)) {
    log_rejected("key held by a live connection");
    return false;
  }
  if (mine_ && key_ != key) server_.registry().remove(key_, mine_.get());
  key_ = key;
  mine_ = std::move(record);
  return true;
}

void RelayConnection::on_data(const Frame& frame) {
  std::span<uint8_t> payload = frame.payload;
  if (payload.size() < kKeySize) return;
  const bool authenticated = !server_.options().secret.empty();
  if (authenticated && !mine_) return;  // only registered, proven clients may send
  Key destination;
  std::memcpy(destination.data(), payload.data(), kKeySize);
  if (out_.to && out_.key == destination && out_.count == kMaxRuns) write_out();
  if (!out_.to || out_.key != destination) {
    flush();
    out_.to = server_.registry().find(destination);
    if (!out_.to) return;
    out_.key = destination;
  }
  // The frame goes out as it came, with the source key in place of the destination's: the
  // header (type, length) stays the same.
  static constexpr Key kNoKey{};
  const Key& source = mine_ ? key_ : kNoKey;
  std::memcpy(payload.data(), source.data(), kKeySize);
  std::span<uint8_t> whole = frame.whole();
  if (out_.count > 0) {
    iovec& last = out_.runs[out_.count - 1];
    if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == whole.data()) {
      last.iov_len += whole.size();
      return;
    }
  }
  out_.runs[out_.count++] = {whole.data(), whole.size()};
}

void RelayConnection::write_out() {
  if (out_.count == 0) return;
  RelayConn& to = *out_.to;
  bool written;
  {
    std::lock_guard lock(to.write_lock());
    written = write_all(to.writer(), out_.runs, out_.count);
  }
  out_.count = 0;
  if (written) {
    to.touch(server_.now());
    return;
  }
  // A failed or timed-out write may have left part of a frame on the stream: the destination's
  // connection is cut (its thread sees the end at once) and this registration removed.
  ::shutdown(to.writer(), SHUT_RDWR);
  server_.registry().remove(out_.key, &to);
  out_.to.reset();
}

void RelayConnection::flush() {
  if (!out_.to) return;
  write_out();
  out_.to.reset();
}

void run_relay_server(const std::string& listen, const std::string& fallback_secret) {
  auto listener = control::bind_listener(listen);
  if (!listener) {
    log_line("[vpn-relay] bind " + listen + " failed: " + listener.error_text());
    return;
  }
  RelayOptions options;
  options.secret = decide_secret(env_get, fallback_secret);
  if (options.secret.empty()) {
    log_line("[vpn-relay] WARN: RELAY_AUTH_SECRET unset — registrations are unauthenticated");
  }
  log_line("[vpn-relay] listening on " + listen);
  auto server = std::make_shared<RelayServer>(std::move(*listener), std::move(options));
  spawn_or_die([server] {
    while (true) {
      std::this_thread::sleep_for(kSweepEvery);
      server->sweep_once();
    }
  });
  server->serve();
}

}  // namespace vpn::relay
