// IPv4/IPv6 TCP and UDP packets built by hand between any two addresses, what a TUN device with
// virtio-net headers reads and writes for them, and checksum checks that do not use the code under
// test (tests/tools/ip_checksum.h, a word at a time). The offload tests, the forwarding tests on a
// device with headers and the offload benchmark build their packets here.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../tools/ip_checksum.h"
#include "offload/offload.h"

namespace vpn::offload::test {

using tools::add_words;
using tools::fold;
using tools::get16;
using tools::get32;
using tools::put16;
using tools::put32;

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
inline constexpr uint8_t kTcp = 6, kUdp = 17;

// One direction of a connection and the fields that decide whether segments may be merged. The
// addresses are both IPv4 or both IPv6.
struct Flow {
  std::string_view src = "10.8.0.1";
  std::string_view dst = "10.8.0.153";
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  uint8_t tos = 0;
  uint8_t ttl = 64;
  bool df = true;
  uint32_t ack = 7000;
  uint16_t window = 502;
  std::vector<uint8_t> options;  // a multiple of 4 bytes
  bool v6() const { return src.find(':') != std::string_view::npos; }
};

// The byte at stream position `pos`: a segment's payload shows where it was cut from.
inline uint8_t pattern(uint32_t pos) { return static_cast<uint8_t>(pos * 131u + pos / 251u + 7u); }

inline size_t ip_len(const Flow& f) { return f.v6() ? 40 : 20; }
inline size_t ip_len(std::span<const uint8_t> p) {
  return p[0] >> 4 == 6 ? 40 : (p[0] & 0x0f) * 4u;
}
inline uint8_t ip_protocol(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? p[6] : p[9]; }
inline uint16_t checksum_offset(uint8_t protocol) { return protocol == kTcp ? 16 : 6; }

// `text` in network byte order at `out` (4 or 16 bytes).
inline void put_address(std::string_view text, bool v6, uint8_t* out) {
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, std::string(text).c_str(), out) != 1) {
    throw std::invalid_argument("not an address: " + std::string(text));
  }
}

inline std::vector<uint8_t> ip_header(const Flow& f, uint8_t proto, size_t total, uint16_t id) {
  std::vector<uint8_t> p(total, 0);
  if (f.v6()) {
    p[0] = static_cast<uint8_t>(0x60 | f.tos >> 4);
    p[1] = static_cast<uint8_t>(f.tos << 4 | 0x0a);  // flow label 0xa1234
    p[2] = 0x12;
    p[3] = 0x34;
    put16(&p[4], static_cast<uint16_t>(total - 40));
    p[6] = proto;
    p[7] = f.ttl;
    put_address(f.src, true, &p[8]);
    put_address(f.dst, true, &p[24]);
  } else {
    p[0] = 0x45;
    p[1] = f.tos;
    put16(&p[2], static_cast<uint16_t>(total));
    put16(&p[4], id);
    p[6] = f.df ? 0x40 : 0;
    p[8] = f.ttl;
    p[9] = proto;
    put_address(f.src, false, &p[12]);
    put_address(f.dst, false, &p[16]);
    put16(&p[10], fold(add_words(p.data(), 20, 0)));
  }
  return p;
}

// The pseudo-header's sum for a transport segment of `l4_len` bytes.
inline uint32_t pseudo(std::span<const uint8_t> p, uint8_t proto, size_t l4_len) {
  const bool v6 = p[0] >> 4 == 6;
  uint32_t sum = v6 ? add_words(&p[8], 32, 0) : add_words(&p[12], 8, 0);
  return sum + proto + static_cast<uint32_t>(l4_len);
}

// A TCP segment with complete checksums; payload bytes follow the stream pattern from `seq`.
inline std::vector<uint8_t> tcp_packet(const Flow& f, uint32_t seq, size_t payload,
                                       uint8_t flags = kAck, uint16_t id = 100) {
  const size_t il = ip_len(f), tl = 20 + f.options.size();
  std::vector<uint8_t> p = ip_header(f, kTcp, il + tl + payload, id);
  uint8_t* t = &p[il];
  put16(t, f.sport);
  put16(t + 2, f.dport);
  put32(t + 4, seq);
  put32(t + 8, f.ack);
  t[12] = static_cast<uint8_t>(tl / 4 << 4);
  t[13] = flags;
  put16(t + 14, f.window);
  std::copy(f.options.begin(), f.options.end(), t + 20);
  for (size_t i = 0; i < payload; ++i) t[tl + i] = pattern(static_cast<uint32_t>(seq + i));
  put16(t + 16, fold(add_words(t, tl + payload, pseudo(p, kTcp, tl + payload))));
  return p;
}

// A UDP datagram with complete checksums; payload bytes follow the pattern from `pos`, so that
// datagrams of one flow can be told apart.
inline std::vector<uint8_t> udp_packet(const Flow& f, size_t payload, uint16_t id = 100,
                                       uint32_t pos = 0) {
  const size_t il = ip_len(f);
  std::vector<uint8_t> p = ip_header(f, kUdp, il + 8 + payload, id);
  uint8_t* u = &p[il];
  put16(u, f.sport);
  put16(u + 2, f.dport);
  put16(u + 4, static_cast<uint16_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) u[8 + i] = pattern(static_cast<uint32_t>(pos + i));
  uint16_t c = fold(add_words(u, 8 + payload, pseudo(p, kUdp, 8 + payload)));
  put16(u + 6, c == 0 ? 0xffff : c);
  return p;
}

// An IPv4 packet with four bytes of options (no-ops) after its header, checksums right.
inline std::vector<uint8_t> with_ip_options(std::vector<uint8_t> p) {
  p.insert(p.begin() + 20, {1, 1, 1, 1});
  p[0] = 0x46;
  put16(&p[2], static_cast<uint16_t>(p.size()));
  put16(&p[10], 0);
  put16(&p[10], fold(add_words(p.data(), 24, 0)));
  return p;
}

// The header, then the packet as it is.
inline std::vector<uint8_t> with_header(const VnetHeader& h, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(kVnetHeaderSize);
  write_header(h, std::span<uint8_t, kVnetHeaderSize>(out.data(), kVnetHeaderSize));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}
inline VnetHeader header_of(std::span<const uint8_t> write) {
  return read_header(write.first<kVnetHeaderSize>());
}
inline std::span<const uint8_t> packet_of(std::span<const uint8_t> write) {
  return write.subspan(kVnetHeaderSize);
}

// What the device hands over: the header, then the packet with the transport checksum field
// holding the pseudo-header sum, as the kernel leaves it for a device that completes checksums.
inline std::vector<uint8_t> device_read(std::vector<uint8_t> p, const VnetHeader& h) {
  const size_t start = h.csum_start;
  if (h.flags & kNeedsCsum) {
    put16(&p[start + h.csum_offset],
          static_cast<uint16_t>(~fold(pseudo(p, ip_protocol(p), p.size() - start))));
  }
  return with_header(h, p);
}

// What the device hands over for a TCP super-packet of `payload` bytes from `seq`, cut at `mss`.
inline std::vector<uint8_t> tso_read(const Flow& f, uint32_t seq, size_t payload, uint16_t mss,
                                     uint8_t flags = kAck) {
  const auto il = static_cast<uint16_t>(ip_len(f));
  const VnetHeader h{kNeedsCsum,
                     f.v6() ? kGsoTcpV6 : kGsoTcpV4,
                     static_cast<uint16_t>(il + 20 + f.options.size()),
                     mss,
                     il,
                     checksum_offset(kTcp)};
  return device_read(tcp_packet(f, seq, payload, flags), h);
}

// IPv4 header checksum (when IPv4) and TCP or UDP checksum both verify.
inline bool checksums_ok(std::span<const uint8_t> p) {
  const size_t il = ip_len(p);
  if (p[0] >> 4 == 4 && fold(add_words(p.data(), il, 0)) != 0) return false;
  const size_t l4 = p.size() - il;
  return fold(add_words(&p[il], l4, pseudo(p, ip_protocol(p), l4))) == 0;
}

}  // namespace vpn::offload::test
