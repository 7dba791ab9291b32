// Allowed-IP routes and the text rules around them: CIDR parsing, the text forms, and the IPv6
// address a joining device derives from its IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vpn::peer {

using Ip6 = std::array<uint8_t, 16>;

struct V4Route {
  uint32_t network = 0;  // host byte order, already masked
  uint32_t mask = 0;     // host byte order; all ones in the top `prefix` bits
  uint8_t prefix = 0;    // 0-32
  friend bool operator==(const V4Route&, const V4Route&) = default;
};

struct V6Route {
  Ip6 address{};       // as given, not masked
  uint8_t prefix = 0;  // 0-128
  friend bool operator==(const V6Route&, const V6Route&) = default;
};

struct V4Cidr {
  uint32_t address = 0;  // host byte order, not masked
  uint8_t prefix = 0;
  uint32_t mask = 0;
};

struct V6Cidr {
  Ip6 address{};  // not masked
  uint8_t prefix = 0;
};

uint32_t v4_mask(uint8_t prefix);

// "a.b.c.d/p": strict dotted quad of at most 15 characters, prefix 0-32 (optional leading '+').
std::optional<V4Cidr> parse_v4_cidr(std::string_view text);
// "v6/p": standard IPv6 text, prefix 0-128.
std::optional<V6Cidr> parse_v6_cidr(std::string_view text);

// Strict dotted quad: four decimal parts 0-255 without leading zeros.
std::optional<uint32_t> parse_v4_address(std::string_view text);
std::optional<Ip6> parse_v6_address(std::string_view text);

V4Route make_v4_route(const V4Cidr& c);  // masks the network

std::string v4_text(uint32_t addr_host_order);
// Compressed form (RFC 5952); IPv4-mapped addresses end in dotted form.
std::string v6_text(const Ip6& addr);
std::string route_text(const V4Route& r);
std::string route_text(const V6Route& r);

// True when the first `prefix` bits of `a` and `b` are equal.
bool v6_prefix_match(const Ip6& a, const Ip6& b, uint8_t prefix);
Ip6 v6_masked(const Ip6& a, uint8_t prefix);

// The joining device's IPv6 address: the first 12 bytes of `node_v6_cidr` followed by `v4`, with
// the node's prefix; "fd00::a.b.c.d/128" when the node's text does not parse.
std::string derive_v6_address(std::string_view node_v6_cidr, uint32_t v4);

}  // namespace vpn::peer
