// Resolution, connection with a time limit, plain writes and capped reads for outbound requests.
#include "http/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vpn::http {
namespace {

// Takes an outbound request from a host name to response text over a socket that starts
// non-blocking and ends up blocking. The caller resolves an address, makes a socket of that
// address's family, connects it against a deadline, then writes and reads. Failures up to and
// including the write come back as an Error, while both read_capped overloads feed one loop that
// returns whatever arrived. No state is kept here between calls, so the order of the steps is the
// caller's job.
Error connect_error(int err) { return Error{std::string("connect: ") + std::strerror(err)}; }

// Appends chunks from read_some until it reports end of stream or an error, or the cap is reached.
template <typename ReadSome>
std::string read_until_end(ReadSome&& read_some) {
  std::string raw;
  uint8_t chunk[16384];
  while (raw.size() < kMaxResponseBytes) {
    // Shrinks the last request to the room left, so raw cannot pass the cap: with 1048000 bytes
    // held, at most 576 more are asked for.
    size_t want = std::min(sizeof chunk, kMaxResponseBytes - raw.size());
    Result<size_t> n = read_some(std::span<uint8_t>(chunk, want));
    if (!n || *n == 0) break;
    raw.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return raw;
}

}  // namespace

Result<Address> resolve_first(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // errno explains the failure only for EAI_SYSTEM; other codes have their own text.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error{"resolve: " + text};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // The length check keeps the copy below inside the fixed-size storage.
  if (found == nullptr || found->ai_addrlen > sizeof(sockaddr_storage)) {
    return Error{"no address"};
  }
  Address a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.len = found->ai_addrlen;
  a.family = found->ai_family;
  return a;
}

Result<Socket> tcp_socket(const Address& address) {
  Socket fd(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return connect_error(errno);
  return fd;
}

Result<void> connect_within(int fd, const Address& address, std::chrono::milliseconds timeout) {
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&address.storage);
  if (::connect(fd, sa, address.len) != 0) {
    if (errno != EINPROGRESS) return connect_error(errno);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Recomputed after an interrupted poll, so signals cannot stretch the limit. The cast drops
      // fractions: 0.4 ms left counts as 0 and times out, and poll never gets a negative timeout,
      // which would wait forever.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return connect_error(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return connect_error(errno);
      if (r == 0) return connect_error(ETIMEDOUT);
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // A failed connection also wakes poll, so only SO_ERROR tells success from, say, a refusal.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return connect_error(soerr);
  }
  // Reached after an immediate connect too. Later sends and receives expect to wait in the kernel,
  // and the receive time limit matters only on a blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(kReceiveTimeout.count()), 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // failure ignored
  return {};
}

Result<void> plain_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("write: ") + std::strerror(errno)};
    }
    // send may take only part of the buffer; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string read_capped(int fd) {
  return read_until_end([fd](std::span<uint8_t> out) -> Result<size_t> {
    while (true) {
      ssize_t n = ::recv(fd, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      // An expired receive limit also lands here, and read_until_end then stops and keeps the
      // earlier chunks.
      if (errno != EINTR) return Error{std::strerror(errno)};
    }
  });
}

std::string read_capped(tls::TlsStream& stream) {
  return read_until_end([&stream](std::span<uint8_t> out) { return stream.read_some(out); });
}

}  // namespace vpn::http
