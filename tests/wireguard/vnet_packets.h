// TCP and UDP packets with real checksums, and the virtio-net header a TUN device with offloads
// puts before each packet, for the forwarding loop's tests in the header modes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../tools/ip_checksum.h"
#include "peer/peer_table.h"

namespace vpn::wireguard::testing {

using tools::get16;
using tools::get32;
using tools::put16;
using tools::put32;

inline constexpr uint8_t kTcp = 6, kUdp = 17;
inline constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10;
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdpL4 = 5, kGsoTcpV6 = 4;

struct Vnet {
  uint8_t flags = 0, gso_type = kGsoNone;
  uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
};

inline Vnet parse_vnet(std::span<const uint8_t> w) {
  auto le = [&](size_t at) { return static_cast<uint16_t>(w[at] | w[at + 1] << 8); };
  return {w[0], w[1], le(2), le(4), le(6), le(8)};
}

// The header, then the packet: what one read from (or write to) the device carries.
inline std::vector<uint8_t> with_vnet(const Vnet& h, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out = {h.flags, h.gso_type};
  for (uint16_t v : {h.hdr_len, h.gso_size, h.csum_start, h.csum_offset}) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

inline size_t ip_header_size(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? 40 : 20; }
inline uint8_t ip_protocol(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? p[6] : p[9]; }

// The sum of the pseudo-header for a transport part of `length` bytes, not yet folded.
inline uint32_t pseudo_sum(std::span<const uint8_t> p, size_t length) {
  const bool v6 = p[0] >> 4 == 6;
  uint32_t sum = tools::add_words(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8, 0);
  return sum + ip_protocol(p) + static_cast<uint32_t>(length >> 16) + (length & 0xffff);
}

inline size_t checksum_offset(uint8_t protocol) { return protocol == kTcp ? 16 : 6; }

// Fills in the IPv4 header checksum and the transport checksum, or (`partial`) only the folded
// pseudo-header sum in the transport checksum, as the kernel hands over a packet that asks for
// checksum offload.
inline void finish_checksums(std::vector<uint8_t>& p, bool partial = false) {
  const size_t ip = ip_header_size(p);
  if (ip == 20) {
    put16(&p[10], 0);
    put16(&p[10], tools::fold(tools::add_words(p.data(), 20, 0)));
  }
  const size_t at = ip + checksum_offset(ip_protocol(p));
  put16(&p[at], 0);
  const uint32_t pseudo = pseudo_sum(p, p.size() - ip);
  if (partial) {
    put16(&p[at], static_cast<uint16_t>(~tools::fold(pseudo)));
    return;
  }
  uint16_t sum = tools::fold(tools::add_words(p.data() + ip, p.size() - ip, pseudo));
  if (sum == 0 && ip_protocol(p) == kUdp) sum = 0xffff;
  put16(&p[at], sum);
}

// True when the IPv4 header checksum (if any) and the TCP or UDP checksum are right.
inline bool checksums_ok(std::span<const uint8_t> p) {
  const size_t ip = ip_header_size(p);
  if (ip == 20 && tools::fold(tools::add_words(p.data(), 20, 0)) != 0) return false;
  return tools::fold(tools::add_words(p.data() + ip, p.size() - ip,
                                      pseudo_sum(p, p.size() - ip))) == 0;
}

struct Flow {
  std::string_view src, dst;
  uint16_t sport = 40000, dport = 5201;
};

// An IP header for `flow` (IPv6 when its addresses are) around `transport_size` bytes.
inline std::vector<uint8_t> ip_packet(const Flow& f, uint8_t protocol, size_t transport_size) {
  const bool v6 = f.src.find(':') != std::string_view::npos;
  const size_t ip = v6 ? 40 : 20;
  std::vector<uint8_t> p(ip + transport_size, 0);
  if (v6) {
    p[0] = 0x60;
    put16(&p[4], static_cast<uint16_t>(transport_size));
    p[6] = protocol;
    p[7] = 64;
    auto s = *peer::parse_v6_address(f.src), d = *peer::parse_v6_address(f.dst);
    std::copy(s.begin(), s.end(), p.begin() + 8);
    std::copy(d.begin(), d.end(), p.begin() + 24);
  } else {
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    put16(&p[4], 0x1234);
    p[6] = 0x40;  // don't fragment, as TCP sends
    p[8] = 64;
    p[9] = protocol;
    put32(&p[12], *peer::parse_v4_address(f.src));
    put32(&p[16], *peer::parse_v4_address(f.dst));
  }
  return p;
}

// A TCP segment whose payload byte i is (seq + i) & 0xff, so that any cut shows.
inline std::vector<uint8_t> tcp_packet(const Flow& f, uint32_t seq, size_t payload, uint8_t flags,
                                       bool partial = false) {
  std::vector<uint8_t> p = ip_packet(f, kTcp, 20 + payload);
  uint8_t* t = p.data() + ip_header_size(p);
  put16(t, f.sport);
  put16(t + 2, f.dport);
  put32(t + 4, seq);
  put32(t + 8, 7777);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t + 14, 512);
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(seq + i);
  finish_checksums(p, partial);
  return p;
}

inline std::vector<uint8_t> udp_packet(const Flow& f, size_t payload, bool partial = false) {
  std::vector<uint8_t> p = ip_packet(f, kUdp, 8 + payload);
  uint8_t* u = p.data() + ip_header_size(p);
  put16(u, f.sport);
  put16(u + 2, f.dport);
  put16(u + 4, static_cast<uint16_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) u[8 + i] = static_cast<uint8_t>(i * 3);
  finish_checksums(p, partial);
  return p;
}

}  // namespace vpn::wireguard::testing
