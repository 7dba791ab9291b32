// Relay frames on an arbitrary byte stream, handled by one connection against a registry that
// already holds two other clients. The first input byte picks the secret (none or "fuzz"). Keys
// 0x01.. and 0x02.. are registered, so DATA can reach them. Properties: no crash, every frame
// delivered to a registered client is whole (type 2, length = payload, at least a key), and the
// connection's registration is gone once it ends.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "relay/relay_server.h"

namespace {

using vpn::UniqueFd;
using namespace vpn::relay;

struct SpanSource {
  const uint8_t* data;
  size_t left;
  bool read_exact(uint8_t* out, size_t n) {
    if (n > left) return false;
    std::memcpy(out, data, n);
    data += n;
    left -= n;
    return true;
  }
};

struct Pair {
  UniqueFd near, far;  // the relay's side, the client's side
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
      std::abort();
    near.reset(fds[0]);
    far.reset(fds[1]);
  }
};

// Reads what the relay wrote to a client and checks that it is made of whole frames.
void drain_and_check(int fd, std::string& pending) {
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) pending.append(buf, static_cast<size_t>(n));
  while (pending.size() >= kHeaderSize) {
    auto* p = reinterpret_cast<const uint8_t*>(pending.data());
    uint32_t len = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
    if (p[0] != 2 || len < kKeySize || len > kMaxPayload) std::abort();
    if (pending.size() < kHeaderSize + len) break;
    pending.erase(0, kHeaderSize + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelayOptions options;
  if (size > 0 && (data[0] & 1)) options.secret = "fuzz";
  if (size > 0) {
    ++data;
    --size;
  }
  auto server = std::make_shared<RelayServer>(UniqueFd(), options);
  auto now = server->now();
  Pair others[2];
  std::string pending[3];
  for (int i = 0; i < 2; ++i) {
    Key k;
    k.fill(static_cast<uint8_t>(i + 1));
    UniqueFd writer(::dup(others[i].near.get()));
    server->registry().register_key(k, std::make_shared<RelayConn>(std::move(writer), now), nullptr,
                                    now);
  }
  Pair own;
  {
    // The relay's socket writes never block here: each is drained after every frame, and one
    // frame (at most 64 KiB) fits the socket buffer.
    RelayConnection connection(*server, own.near.get());
    SpanSource source{data, size};
    FrameReader reader(source);
    Frame frame;
    while (reader.next(frame)) {
      if (frame.payload.size() > kMaxPayload) std::abort();
      bool more = connection.handle(frame);
      drain_and_check(others[0].far.get(), pending[0]);
      drain_and_check(others[1].far.get(), pending[1]);
      drain_and_check(own.far.get(), pending[2]);
      if (!more) break;
    }
  }
  for (const auto& p : pending) {
    if (!p.empty()) std::abort();  // a partial frame was left
  }
  // Only the two other clients may remain (one of them was possibly cut by a failed write).
  if (server->registry().size() > 2) std::abort();
  return 0;
}
