// CIDR parsing and formatting for allowed IPs, and the IPv6 derivation of join.
#include "peer/routes.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace vpn::peer {
namespace {

// Decimal prefix digits with an optional leading '+'; must fit in 8 bits.
std::optional<uint8_t> parse_prefix(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps v at 2559 or less, so a long digit string cannot wrap
    // around into range. Leading zeros pass: "/024" gives 24.
    if (v > 255) return std::nullopt;
  }
  if (v > max) return std::nullopt;
  return static_cast<uint8_t>(v);
}

}  // namespace

uint32_t v4_mask(uint8_t prefix) {
  // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. For prefix 20
  // the shift is 12, giving 0xfffff000.
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

std::optional<uint32_t> parse_v4_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    // Up to four digits are read although three are the limit, so "1234" is refused below by n > 3
    // while v stays small enough not to overflow.
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || v > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out = (out << 8) | v;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<Ip6> parse_v6_address(std::string_view text) {
  // The longest textual IPv6 form has 45 characters. The copy is needed because inet_pton wants a
  // terminated string and a string_view need not be one.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Ip6 out{};
  if (::inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<V4Cidr> parse_v4_cidr(std::string_view text) {
  // The split is at the first slash; a second one lands in the prefix text and fails there as a
  // non-digit.
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_v4_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto prefix = parse_prefix(text.substr(slash + 1), 32);
  if (!prefix) return std::nullopt;
  return V4Cidr{*addr, *prefix, v4_mask(*prefix)};
}

std::optional<V6Cidr> parse_v6_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse_v6_address(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto prefix = parse_prefix(text.substr(slash + 1), 128);
  if (!prefix) return std::nullopt;
  return V6Cidr{*addr, *prefix};
}

V4Route make_v4_route(const V4Cidr& c) { return V4Route{c.address & c.mask, c.mask, c.prefix}; }

std::string v4_text(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                a & 0xff);
  return buf;
}

std::string v6_text(const Ip6& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // ::ffff:a.b.c.d keeps its dotted tail; every other address is hex groups only.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    return "::ffff:" + v4_text(uint32_t{a[12]} << 24 | uint32_t{a[13]} << 16 |
                               uint32_t{a[14]} << 8 | a[15]);
  }
  // The longest run of two or more zero groups (the first one on a tie) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and a lone zero group is still
    // printed as "0".
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Stops on the run's last group, since the loop's own ++i then steps past it.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string route_text(const V4Route& r) { return v4_text(r.network) + "/" + std::to_string(r.prefix); }
std::string route_text(const V6Route& r) {
  return v6_text(r.address) + "/" + std::to_string(r.prefix);
}

bool v6_prefix_match(const Ip6& a, const Ip6& b, uint8_t prefix) {
  size_t whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  unsigned rest = prefix % 8;
  // Besides saving work, this return keeps prefix 128 from reading index 16, one past the end.
  if (rest == 0) return true;
  // With prefix 20, two whole bytes were compared above and the mask 0xf0 covers the top four bits
  // of the third.
  uint8_t m = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & m) == (b[whole] & m);
}

Ip6 v6_masked(const Ip6& a, uint8_t prefix) {
  Ip6 out{};
  for (unsigned i = 0; i < 16; ++i) {
    // The comparison comes first because the unsigned subtraction would wrap once i * 8 passes the
    // prefix. Prefix 20 yields 8, 8, 4, then 0 bits.
    unsigned bits = prefix > i * 8 ? std::min(8u, prefix - i * 8) : 0;
    uint8_t m = bits == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    out[i] = a[i] & m;
  }
  return out;
}

std::string derive_v6_address(std::string_view node_v6_cidr, uint32_t v4) {
  auto parsed = parse_v6_cidr(node_v6_cidr);
  if (!parsed) return "fd00::" + v4_text(v4) + "/128";
  Ip6 a = parsed->address;
  a[12] = static_cast<uint8_t>(v4 >> 24);
  a[13] = static_cast<uint8_t>(v4 >> 16);
  a[14] = static_cast<uint8_t>(v4 >> 8);
  a[15] = static_cast<uint8_t>(v4);
  return v6_text(a) + "/" + std::to_string(parsed->prefix);
}

}  // namespace vpn::peer
