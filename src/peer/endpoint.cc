// Conversions between Endpoint and kernel socket addresses and texts.
#include "peer/endpoint.h"

#include <cstring>

#include "peer/routes.h"

namespace vpn::peer {

// Converts a socket address between kernel sockaddr structures, the Endpoint value and text. Ports
// are swapped to host order on the way in and back to network order on the way out, while address
// bytes keep network order throughout. The family picks the layout, and the writing side treats
// whatever is not AF_INET as IPv6. Reading and parsing give nullopt for input they cannot
// represent, so the result must be tested.
Endpoint Endpoint::v4(uint32_t a, uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  e.addr[0] = static_cast<uint8_t>(a >> 24);
  e.addr[1] = static_cast<uint8_t>(a >> 16);
  e.addr[2] = static_cast<uint8_t>(a >> 8);
  e.addr[3] = static_cast<uint8_t>(a);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::from_sockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  // The length is checked before the copy, so a truncated address falls through to nullopt.
  // Copying into a local also avoids relying on the alignment of sa.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    e.family = AF_INET;
    std::memcpy(e.addr.data(), &in.sin_addr, 4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    e.flowinfo = in6.sin6_flowinfo;
    e.scope_id = in6.sin6_scope_id;
    return e;
  }
  return std::nullopt;
}

socklen_t Endpoint::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  in6->sin6_flowinfo = flowinfo;
  in6->sin6_scope_id = scope_id;
  std::memcpy(&in6->sin6_addr, addr.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string Endpoint::ip_text() const {
  if (family == AF_INET) {
    // Each byte is widened before its shift, since 192 << 24 would not fit a signed int.
    return v4_text(uint32_t{addr[0]} << 24 | uint32_t{addr[1]} << 16 | uint32_t{addr[2]} << 8 |
                   addr[3]);
  }
  return v6_text(addr);
}

std::string Endpoint::to_text() const {
  if (family == AF_INET) return ip_text() + ":" + std::to_string(port);
  return "[" + ip_text() + "]:" + std::to_string(port);
}

std::optional<Endpoint> parse_socket_literal(std::string_view text) {
  // The last colon separates the port, so "[fd00::1]:51820" splits after the bracket. Without a
  // port, "[fd00::1]" leaves "1]" as port text, which the digit check rejects.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  Endpoint e;
  e.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a6 = parse_v6_address(host.substr(1, host.size() - 2));
    if (!a6) return std::nullopt;
    e.family = AF_INET6;
    e.addr = *a6;
    return e;
  }
  auto a4 = parse_v4_address(host);
  if (!a4) return std::nullopt;
  return Endpoint::v4(*a4, e.port);
}

}  // namespace vpn::peer
