// Endpoint: a UDP socket address as a plain, hashable value (family, address, port and, for IPv6,
// flow label and scope id), compared whole. Used as the by_endpoint key and as a datagram's source.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpn::peer {

struct Endpoint {
  // IPv4 uses the first four bytes, the rest stay zero so that equality and hashing see no garbage.
  std::array<uint8_t, 16> addr{};
  uint32_t flowinfo = 0;  // IPv6 only, network byte order as in sockaddr_in6
  uint32_t scope_id = 0;  // IPv6 only
  uint16_t port = 0;      // host byte order
  uint8_t family = 0;     // AF_INET or AF_INET6
  uint8_t reserved = 0;   // keeps the record free of padding bytes

  bool is_v4() const { return family == AF_INET; }
  bool is_v6() const { return family == AF_INET6; }

  static Endpoint v4(uint32_t addr_host_order, uint16_t port);
  // From a kernel socket address; none for families other than IPv4 and IPv6.
  static std::optional<Endpoint> from_sockaddr(const sockaddr* sa, socklen_t len);

  // Fills `out` and returns the length to pass to sendto/bind.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  // "192.0.2.1:51820" or "[fd00::1]:51820".
  std::string to_text() const;
  // The address without port: "192.0.2.1" or "fd00::1".
  std::string ip_text() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A socket-address literal: "a.b.c.d:port" or "[v6]:port" (no host names, no name resolution).
std::optional<Endpoint> parse_socket_literal(std::string_view text);

// The IP address alone (no port), as a hash key for the per-address limiters.
struct IpKey {
  std::array<uint8_t, 16> addr{};
  uint8_t family = 0;
  friend bool operator==(const IpKey&, const IpKey&) = default;
};
inline IpKey ip_key(const Endpoint& e) { return IpKey{e.addr, e.family}; }

}  // namespace vpn::peer
