// Relay frames on an arbitrary byte stream, received in chunks of varied sizes by one connection
// against a registry that already holds two other clients. The first input byte picks the secret
// (bit 0: none or "fuzz") and the chunk sizes (bits 1-3). Keys 0x01.. and 0x02.. are registered,
// so DATA can reach them. Properties: no crash, every frame delivered to a registered client is
// whole (type 2, length = payload, at least a key), what reaches the two others is the data of
// DATA frames sent to them, in the order sent, and the connection's registration is gone once it
// ends. Without a secret none of them may be skipped.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "relay/relay_server.h"

namespace {

using vpn::UniqueFd;
using namespace vpn::relay;

struct Pair {
  UniqueFd near, far;  // the relay's side, the client's side
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
      std::abort();
    near.reset(fds[0]);
    far.reset(fds[1]);
    int size = 1 << 20;
    (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
};

uint32_t length_at(const uint8_t* header) {
  return uint32_t{header[1]} << 24 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 8 |
         header[4];
}

// The data (after the key) of every DATA frame in the stream addressed to `to`, in order, up to
// the first frame the relay cannot read.
std::deque<std::string> sent_to(const uint8_t* p, size_t n, const Key& to) {
  std::deque<std::string> out;
  while (n >= kHeaderSize) {
    uint32_t len = length_at(p);
    if (len > kMaxPayload || n - kHeaderSize < len) break;
    const uint8_t* payload = p + kHeaderSize;
    if (p[0] == 2 && len >= kKeySize && std::memcmp(payload, to.data(), kKeySize) == 0) {
      out.emplace_back(reinterpret_cast<const char*>(payload + kKeySize), len - kKeySize);
    }
    p += kHeaderSize + len;
    n -= kHeaderSize + len;
  }
  return out;
}

// Reads what the relay wrote to a client and checks that it is made of whole frames; with
// `expected`, each frame's data must be the next expected one, or with `may_drop` (a secret: an
// unregistered sender's frames are dropped) a later one.
void drain_and_check(int fd, std::string& pending, std::deque<std::string>* expected,
                     bool may_drop = false) {
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) pending.append(buf, static_cast<size_t>(n));
  while (pending.size() >= kHeaderSize) {
    auto* p = reinterpret_cast<const uint8_t*>(pending.data());
    uint32_t len = length_at(p);
    if (p[0] != 2 || len < kKeySize || len > kMaxPayload) std::abort();
    if (pending.size() < kHeaderSize + len) break;
    if (expected != nullptr) {
      std::string_view data(pending.data() + kHeaderSize + kKeySize, len - kKeySize);
      while (may_drop && !expected->empty() && expected->front() != data) expected->pop_front();
      if (expected->empty() || expected->front() != data) std::abort();  // lost or reordered
      expected->pop_front();
    }
    pending.erase(0, kHeaderSize + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RelayOptions options;
  size_t pattern = 0;
  if (size > 0) {
    if (data[0] & 1) options.secret = "fuzz";
    pattern = (data[0] >> 1) & 7;
    ++data;
    --size;
  }
  auto server = std::make_shared<RelayServer>(UniqueFd(), options);
  auto now = server->now();
  Pair others[2];
  std::string pending[3];
  std::deque<std::string> expected[2];
  for (int i = 0; i < 2; ++i) {
    Key k;
    k.fill(static_cast<uint8_t>(i + 1));
    expected[i] = sent_to(data, size, k);
    UniqueFd writer(::dup(others[i].near.get()));
    server->registry().register_key(k, std::make_shared<RelayConn>(std::move(writer), now), nullptr,
                                    now);
  }
  Pair own;
  {
    // The relay's socket writes never block here: each receive is at most 16 KiB, so what one
    // receive completes (at most a largest frame more) fits the enlarged socket buffers, which
    // are drained after every receive.
    static constexpr size_t kChunks[] = {1, 3, 5, 37, 512, 1400, 4096, 16384};
    RelayConnection connection(*server, own.near.get());
    for (size_t i = 0; size > 0; ++i) {
      std::span<uint8_t> space = connection.space();
      if (space.empty()) std::abort();
      size_t n = std::min({kChunks[(pattern + i) % 8], space.size(), size});
      std::memcpy(space.data(), data, n);
      data += n;
      size -= n;
      RelayConnection::Received r = connection.received(n);
      const bool may_drop = !options.secret.empty();
      drain_and_check(others[0].far.get(), pending[0], &expected[0], may_drop);
      drain_and_check(others[1].far.get(), pending[1], &expected[1], may_drop);
      drain_and_check(own.far.get(), pending[2], nullptr);
      if (!r.open) break;
    }
  }
  for (const auto& p : pending) {
    if (!p.empty()) std::abort();  // a partial frame was left
  }
  // Only the two other clients may remain (one of them was possibly cut by a failed write).
  if (server->registry().size() > 2) std::abort();
  return 0;
}
