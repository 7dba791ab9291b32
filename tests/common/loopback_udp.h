// Loopback UDP sockets for the data-plane tests: bound to 127.0.0.1 on a free port, with a receive
// timeout so that a lost datagram fails a test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <span>

#include "peer/endpoint.h"
#include "util/fd.h"

namespace vpn::test_udp {

inline UniqueFd loopback_udp(std::chrono::milliseconds receive_timeout = std::chrono::seconds(1)) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// The address a socket is bound to.
inline peer::Endpoint local_of(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *peer::Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// One datagram from `fd` to `to`; true when the whole datagram was sent.
inline bool send_datagram(int fd, std::span<const uint8_t> d, const peer::Endpoint& to) {
  sockaddr_storage ss;
  socklen_t len = to.to_sockaddr(ss);
  return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(d.size());
}

}  // namespace vpn::test_udp
