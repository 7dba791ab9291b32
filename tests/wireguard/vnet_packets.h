// TCP and UDP packets between the forwarding tests' addresses, with real checksums, and what a TUN
// device with virtio-net headers reads and writes for them (the offload tests' checksum checks and
// device reads, tests/offload/test_packets.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../offload/test_packets.h"
#include "offload/offload.h"
#include "peer/peer_table.h"

namespace vpn::wireguard::testing {

using offload::kGsoNone;
using offload::kGsoTcpV4;
using offload::kGsoTcpV6;
using offload::kNeedsCsum;
using offload::VnetHeader;
using offload::test::checksums_ok;
using offload::test::device_read;
using offload::test::kAck;
using offload::test::kPsh;
using tools::get32;
using tools::put16;
using tools::put32;

inline constexpr uint8_t kTcp = 6, kUdp = 17;

inline size_t ip_header_size(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? 40 : 20; }
inline uint8_t ip_protocol(std::span<const uint8_t> p) { return p[0] >> 4 == 6 ? p[6] : p[9]; }
inline uint16_t checksum_offset(uint8_t protocol) { return protocol == kTcp ? 16 : 6; }

// The header, then the packet as it is.
inline std::vector<uint8_t> with_header(const VnetHeader& h, std::span<const uint8_t> packet) {
  std::vector<uint8_t> out(offload::kVnetHeaderSize);
  offload::write_header(h, std::span<uint8_t, offload::kVnetHeaderSize>(out.data(), out.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}
inline VnetHeader header_of(std::span<const uint8_t> write) {
  return offload::read_header(write.first<offload::kVnetHeaderSize>());
}

struct Flow {
  std::string_view src, dst;
  uint16_t sport = 40000, dport = 5201;
  bool v6() const { return src.find(':') != std::string_view::npos; }
};

// `transport` after an IP header for `flow`, then its checksums filled in.
inline std::vector<uint8_t> ip_packet(const Flow& f, uint8_t protocol,
                                      std::span<const uint8_t> transport) {
  const size_t ip = f.v6() ? 40 : 20;
  std::vector<uint8_t> p(ip, 0);
  p.insert(p.end(), transport.begin(), transport.end());
  if (f.v6()) {
    p[0] = 0x60;
    put16(&p[4], static_cast<uint16_t>(transport.size()));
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
    put16(&p[10], tools::fold(tools::add_words(p.data(), 20, 0)));
  }
  const size_t at = ip + checksum_offset(protocol);
  uint16_t sum = tools::fold(tools::add_words(
      p.data() + ip, transport.size(), offload::test::pseudo(p, protocol, transport.size())));
  put16(&p[at], sum == 0 && protocol == kUdp ? 0xffff : sum);
  return p;
}

// A TCP segment whose payload byte i is (seq + i) & 0xff, so that any cut shows.
inline std::vector<uint8_t> tcp_packet(const Flow& f, uint32_t seq, size_t payload,
                                       uint8_t flags = kAck) {
  std::vector<uint8_t> t(20 + payload, 0);
  put16(&t[0], f.sport);
  put16(&t[2], f.dport);
  put32(&t[4], seq);
  put32(&t[8], 7777);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(&t[14], 512);
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(seq + i);
  return ip_packet(f, kTcp, t);
}

inline std::vector<uint8_t> udp_packet(const Flow& f, size_t payload) {
  std::vector<uint8_t> u(8 + payload, 0);
  put16(&u[0], f.sport);
  put16(&u[2], f.dport);
  put16(&u[4], static_cast<uint16_t>(8 + payload));
  for (size_t i = 0; i < payload; ++i) u[8 + i] = static_cast<uint8_t>(i * 3);
  return ip_packet(f, kUdp, u);
}

// What the device hands over for a TCP super-packet of `payload` bytes from `seq`, cut at `mss`.
inline std::vector<uint8_t> tso_read(const Flow& f, uint32_t seq, size_t payload, uint16_t mss,
                                     uint8_t flags = kAck) {
  const uint16_t ip = f.v6() ? 40 : 20;
  const VnetHeader h{
      kNeedsCsum, f.v6() ? kGsoTcpV6 : kGsoTcpV4, static_cast<uint16_t>(ip + 20), mss, ip, 16};
  return device_read(tcp_packet(f, seq, payload, flags), h);
}

}  // namespace vpn::wireguard::testing
