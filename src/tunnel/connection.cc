// A serving tunnel connection, in the order bytes meet it:
//   receive: append to the buffer, cut whole frames (a header over 1 MiB ends the connection)
//   handle: OPEN (relay -> virtual endpoint and sink; control -> local connection to the control
//     server, marked as a tunnel source), DATA (open, write to the local connection, start its
//     reader at the first one, 502 when the local connection failed), CLOSE, PING, DATAGRAMS
//   reader thread per control stream: local bytes -> sealed DATA frames -> outbound queue; CLOSE
//   end: dead, virtual endpoints removed, local connections shut down
#include "tunnel/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "control/request.h"
#include "util/guarded.h"
#include "util/thread.h"

namespace vpn::tunnel {

namespace {

constexpr auto kLocalConnectTimeout = std::chrono::seconds(5);
constexpr auto kFirstReplyTimeout = std::chrono::seconds(30);
constexpr auto kAfterDataTimeout = std::chrono::milliseconds(200);
constexpr size_t kLocalReadBytes = 32768;
// Reader threads only move bytes; the C library caches freed stacks of one size for reuse.
constexpr size_t kReaderStackBytes = 256 * 1024;

// A local connection to the control server. The descriptor closes when the last holder lets go:
// the stream table and, during a write, the connection thread.
struct LocalSocket {
  UniqueFd fd;
  control::TunnelSourceMark mark;  // its X-Forwarded-For is not believed (see request.h)
};

struct LocalStream {
  std::shared_ptr<LocalSocket> socket;  // none when the local connection failed
  UniqueFd reader_fd;                   // duplicate for the reader thread, until it starts
  uint64_t serial = 0;                  // tells a reader whether the entry is still its own
};

void set_receive_timeout(int fd, std::chrono::microseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000000), static_cast<suseconds_t>(t.count() % 1000000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void write_all_ignoring_errors(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

void shut(const std::shared_ptr<LocalSocket>& s) {
  if (s && s->fd) ::shutdown(s->fd.get(), SHUT_RDWR);
}

socklen_t sockaddr_length(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Connects to the control server from its own address (port chosen by the kernel), so that the
// source is known and marked before the server can accept.
std::shared_ptr<LocalSocket> connect_local(const sockaddr_storage& target) {
  UniqueFd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return nullptr;
  sockaddr_storage local = target;
  if (local.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
  }
  socklen_t len = sockaddr_length(target);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), len) != 0) return nullptr;
  socklen_t got = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &got) != 0) return nullptr;
  auto socket = std::make_shared<LocalSocket>();
  socket->mark = control::TunnelSourceMark(local);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), len) != 0) {
    if (errno != EINPROGRESS) return nullptr;
    pollfd p{fd.get(), POLLOUT, 0};
    int timeout_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kLocalConnectTimeout).count());
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    int err = 0;
    socklen_t err_len = sizeof err;
    if (rc != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      return nullptr;
    }
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  socket->fd = std::move(fd);
  return socket;
}

}  // namespace

struct Connection::Shared {
  std::atomic<bool> dead{false};
  OutboundQueue outbound;
  std::optional<FrameKey> key;  // read-only after construction
  Guarded<std::unordered_map<uint32_t, LocalStream>> local_streams;
  Guarded<std::unordered_map<uint32_t, peer::Endpoint>> relay_streams;
  std::atomic<uint64_t> next_serial{1};
  std::atomic<size_t> readers{0};

  // Appends a DATA frame for `plain` (sealed when a key exists) to `frame`.
  void append_data(std::vector<uint8_t>& frame, uint32_t stream_id, std::span<const uint8_t> plain) {
    if (key) {
      append_header(frame, FrameType::kData, stream_id,
                    static_cast<uint32_t>(plain.size() + kSealOverhead));
      seal_append(*key, plain, frame);
    } else {
      append_frame(frame, FrameType::kData, stream_id, plain);
    }
  }
};

namespace {

// Hands the data plane's datagrams for one relay stream to the outbound queue.
class RelaySink : public packet_chan::PacketSink {
 public:
  RelaySink(std::shared_ptr<Connection::Shared> shared, uint32_t stream_id)
      : shared_(std::move(shared)), stream_id_(stream_id) {}
  void deliver(std::vector<uint8_t> datagram) override {
    if (shared_->dead.load()) return;
    (void)shared_->outbound.push_datagram(stream_id_, datagram);
  }

 private:
  std::shared_ptr<Connection::Shared> shared_;
  uint32_t stream_id_;
};

// The reader of one control stream: forwards the control server's answer while it is produced,
// then closes the stream.
void run_reader(std::shared_ptr<Connection::Shared> s, uint32_t stream_id, uint64_t serial,
                UniqueFd fd) {
  set_receive_timeout(fd.get(), kFirstReplyTimeout);
  std::vector<uint8_t> buf(kLocalReadBytes);
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderBytes + kLocalReadBytes + kSealOverhead);
  bool previous_had_data = false;
  while (!s->dead.load()) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (previous_had_data) break;
      continue;
    }
    frame.clear();
    s->append_data(frame, stream_id, std::span(buf.data(), static_cast<size_t>(n)));
    if (!s->outbound.push_waiting(frame, s->dead)) break;
    if (!previous_had_data) set_receive_timeout(fd.get(), kAfterDataTimeout);
    previous_had_data = true;
  }
  LocalStream mine;
  bool replaced = false;
  s->local_streams.with([&](auto& streams) {
    auto it = streams.find(stream_id);
    if (it == streams.end()) return;
    if (it->second.serial != serial) {
      replaced = true;  // a later OPEN reused the id; that stream is not this reader's to close
      return;
    }
    mine = std::move(it->second);
    streams.erase(it);
  });
  shut(mine.socket);
  if (!replaced) s->outbound.push(FrameType::kClose, stream_id, {});
  s->readers.fetch_sub(1);
}

}  // namespace

peer::Endpoint relay_endpoint(uint32_t stream_id) {
  uint32_t addr = (127u << 24) | (127u << 16) | (stream_id >> 16);
  return peer::Endpoint::v4(addr, static_cast<uint16_t>(stream_id & 0xffff));
}

Connection::Connection(std::optional<FrameKey> key, packet_chan::PacketHub& hub,
                       ControlAddress control)
    : shared_(std::make_shared<Shared>()), hub_(hub), control_(std::move(control)) {
  shared_->key = std::move(key);
}

Connection::~Connection() { end(); }

OutboundQueue& Connection::outbound() { return shared_->outbound; }
bool Connection::dead() const { return shared_->dead.load(); }

size_t Connection::control_streams() const {
  return shared_->local_streams.with([](auto& m) { return m.size(); });
}
size_t Connection::relay_streams() const {
  return shared_->relay_streams.with([](auto& m) { return m.size(); });
}
size_t Connection::running_readers() const { return shared_->readers.load(); }

void Connection::end() {
  shared_->dead.store(true);
  std::unordered_map<uint32_t, peer::Endpoint> relays;
  shared_->relay_streams.with([&](auto& m) { relays.swap(m); });
  for (auto& [id, endpoint] : relays) hub_.unregister_endpoint(endpoint);
  std::unordered_map<uint32_t, LocalStream> locals;
  shared_->local_streams.with([&](auto& m) { locals.swap(m); });
  for (auto& [id, stream] : locals) shut(stream.socket);
  shared_->outbound.release_waiters();
}

bool Connection::receive(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  bool in_frame = true;
  while (buffer_.size() - consumed_ >= kHeaderBytes) {
    std::span<const uint8_t> rest(buffer_.data() + consumed_, buffer_.size() - consumed_);
    FrameHeader h = read_header(rest);
    if (h.length > kMaxPayload) {
      in_frame = false;
      break;
    }
    if (rest.size() < kHeaderBytes + h.length) break;
    handle(h.type, h.stream_id, rest.subspan(kHeaderBytes, h.length));
    consumed_ += kHeaderBytes + h.length;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed_));
  consumed_ = 0;
  return in_frame;
}

void Connection::handle(uint8_t type, uint32_t stream_id, std::span<const uint8_t> payload) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kOpen:
      on_open(stream_id, payload);
      break;
    case FrameType::kData:
      on_data(stream_id, payload);
      break;
    case FrameType::kClose:
      on_close(stream_id);
      break;
    case FrameType::kPing:
      shared_->outbound.push(FrameType::kPong, 0, {});
      break;
    case FrameType::kDatagrams:
      on_datagrams(stream_id, payload);
      break;
    default:  // PONG, AUTH, AUTH_OK, AUTH_FAIL and unknown types
      break;
  }
}

void Connection::reply_and_close(uint32_t stream_id, std::string_view reply) {
  std::vector<uint8_t> frames;
  shared_->append_data(frames, stream_id, crypto::as_bytes(reply));
  append_header(frames, FrameType::kClose, stream_id, 0);
  shared_->outbound.push(frames);
}

void Connection::on_open(uint32_t stream_id, std::span<const uint8_t> payload) {
  if (std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()) ==
      kRelayStreamName) {
    peer::Endpoint endpoint = relay_endpoint(stream_id);
    bool recorded = shared_->relay_streams.with([&](auto& m) {
      if (m.size() >= kMaxRelayStreams && !m.contains(stream_id)) return false;
      m[stream_id] = endpoint;
      return true;
    });
    if (!recorded) {
      shared_->outbound.push(FrameType::kClose, stream_id, {});
      return;
    }
    hub_.register_endpoint(endpoint, std::make_shared<RelaySink>(shared_, stream_id));
    return;
  }

  auto target = control_ ? control_() : std::nullopt;
  bool room = shared_->local_streams.with(
      [&](auto& m) { return m.size() < kMaxControlStreams || m.contains(stream_id); });
  if (!target || !room) {
    reply_and_close(stream_id, kUnavailableReply);
    return;
  }
  LocalStream stream;
  stream.socket = connect_local(*target);
  if (stream.socket) {
    stream.reader_fd.reset(::fcntl(stream.socket->fd.get(), F_DUPFD_CLOEXEC, 0));
  }
  stream.serial = shared_->next_serial.fetch_add(1);
  LocalStream old;
  shared_->local_streams.with([&](auto& m) {
    auto [it, inserted] = m.try_emplace(stream_id);
    if (!inserted) old = std::move(it->second);
    it->second = std::move(stream);
  });
  shut(old.socket);
}

void Connection::on_data(uint32_t stream_id, std::span<const uint8_t> payload) {
  std::optional<std::vector<uint8_t>> opened;
  std::span<const uint8_t> plain = payload;
  if (shared_->key) {
    opened = open(*shared_->key, payload);
    if (!opened) return;  // forged or damaged: dropped, the stream goes on
    plain = *opened;
  }
  bool known = false;
  std::shared_ptr<LocalSocket> socket;
  UniqueFd reader_fd;
  uint64_t serial = 0;
  shared_->local_streams.with([&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    known = true;
    socket = it->second.socket;
    reader_fd = std::move(it->second.reader_fd);
    serial = it->second.serial;
    if (!socket) m.erase(it);  // answered with 502 and closed below; frees its place
  });
  if (!known) return;
  if (!socket) {
    reply_and_close(stream_id, kBadGatewayReply);
    return;
  }
  write_all_ignoring_errors(socket->fd.get(), plain);
  if (!reader_fd) return;
  shared_->readers.fetch_add(1);
  bool started = spawn_detached(
      [s = shared_, stream_id, serial, fd = std::move(reader_fd)]() mutable {
        run_reader(std::move(s), stream_id, serial, std::move(fd));
      },
      kReaderStackBytes);
  if (!started) {
    shared_->readers.fetch_sub(1);
    on_close(stream_id);
    shared_->outbound.push(FrameType::kClose, stream_id, {});
  }
}

void Connection::on_close(uint32_t stream_id) {
  std::optional<peer::Endpoint> endpoint;
  shared_->relay_streams.with([&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    endpoint = it->second;
    m.erase(it);
  });
  if (endpoint) hub_.unregister_endpoint(*endpoint);
  LocalStream removed;
  shared_->local_streams.with([&](auto& m) {
    auto it = m.find(stream_id);
    if (it == m.end()) return;
    removed = std::move(it->second);
    m.erase(it);
  });
  shut(removed.socket);
}

void Connection::on_datagrams(uint32_t stream_id, std::span<const uint8_t> payload) {
  std::optional<peer::Endpoint> source = shared_->relay_streams.with(
      [&](auto& m) -> std::optional<peer::Endpoint> {
        auto it = m.find(stream_id);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  if (!source) return;
  size_t at = 0;
  while (payload.size() - at >= 2) {
    size_t len = size_t{payload[at]} << 8 | payload[at + 1];
    at += 2;
    if (len == 0 || len > payload.size() - at) break;
    hub_.push_inbound(payload.subspan(at, len), *source);
    at += len;
  }
}

}  // namespace vpn::tunnel
