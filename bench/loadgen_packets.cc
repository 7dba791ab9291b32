// The load generator's inner packets: layout, stamping and the receivers' check.
#include "loadgen_packets.h"

#include <netinet/in.h>

#include <cstring>

#include "ip_checksum.h"

namespace vpn::loadgen {
namespace {

using namespace vpn::tools;

// IPv4 header, UDP header, then the magic, the pair, the sequence number and the pattern.
constexpr size_t kIpHeader = 20, kUdpAt = 20, kMagicAt = 28, kPairAt = 32, kSeqAt = 36;
constexpr size_t kPatternAt = kMinInnerSize;
constexpr uint32_t kMagic = 0x4c47454e;  // "LGEN"
constexpr uint16_t kSendPort = 40000, kRecvPort = 40001;
constexpr uint8_t kTtl = 64;

uint16_t udp_check(uint32_t sum, uint64_t seq) {
  uint8_t b[8];
  put32(b, static_cast<uint32_t>(seq >> 32));
  put32(b + 4, static_cast<uint32_t>(seq));
  uint16_t c = fold(add_words(b, sizeof b, sum));
  return c == 0 ? 0xffff : c;  // 0 would mean "no checksum"
}

void ipv4_header(uint8_t* d, size_t size, uint8_t protocol, uint32_t from, uint32_t to) {
  d[0] = 0x45;  // IPv4, 5 words of header
  put16(d + 2, static_cast<uint16_t>(size));
  put16(d + 6, 0x4000);  // don't fragment
  d[8] = kTtl;
  d[9] = protocol;
  put32(d + 12, from);
  put32(d + 16, to);
  put16(d + 10, fold(add_words(d, kIpHeader, 0)));
}

}  // namespace

InnerPacket inner_packet(uint32_t pair, uint32_t from, uint32_t to, size_t size) {
  InnerPacket p;
  std::vector<uint8_t>& d = p.bytes;
  d.assign(size, 0);
  ipv4_header(d.data(), size, IPPROTO_UDP, from, to);
  const auto udp_len = static_cast<uint16_t>(size - kIpHeader);
  put16(&d[kUdpAt], kSendPort);
  put16(&d[kUdpAt + 2], kRecvPort);
  put16(&d[kUdpAt + 4], udp_len);
  put32(&d[kMagicAt], kMagic);
  put32(&d[kPairAt], pair);
  for (size_t i = kPatternAt; i < size; ++i) d[i] = static_cast<uint8_t>(pair * 31 + i * 7);
  // Pseudo-header (addresses, protocol, length), then the datagram with checksum and seq zero.
  p.udp_sum = add_words(&d[12], 8, 0) + IPPROTO_UDP + udp_len + add_words(&d[kUdpAt], udp_len, 0);
  return p;
}

void stamp(std::vector<uint8_t>& copy, const InnerPacket& p, uint64_t seq) {
  put32(&copy[kSeqAt], static_cast<uint32_t>(seq >> 32));
  put32(&copy[kSeqAt + 4], static_cast<uint32_t>(seq));
  put16(&copy[kUdpAt + 6], udp_check(p.udp_sum, seq));
}

bool intact(const InnerPacket& p, const uint8_t* d, size_t n, uint64_t& seq) {
  const std::vector<uint8_t>& e = p.bytes;
  if (n != e.size() || (d[8] != kTtl && d[8] != kTtl - 1)) return false;
  if (fold(add_words(d, kIpHeader, 0)) != 0) return false;  // the IP header checksum
  // Version to fragment offset; protocol; addresses, ports and UDP length; magic and pair.
  if (std::memcmp(d, e.data(), 8) != 0 || d[9] != e[9] ||
      std::memcmp(d + 12, e.data() + 12, 14) != 0 ||
      std::memcmp(d + kMagicAt, e.data() + kMagicAt, 8) != 0) {
    return false;
  }
  seq = uint64_t{get32(d + kSeqAt)} << 32 | get32(d + kSeqAt + 4);
  return seq != 0 && get16(d + kUdpAt + 6) == udp_check(p.udp_sum, seq) &&
         std::memcmp(d + kPatternAt, e.data() + kPatternAt, n - kPatternAt) == 0;
}

std::vector<uint8_t> probe_packet(uint32_t from, uint32_t to) {
  std::vector<uint8_t> d(28, 0);
  ipv4_header(d.data(), d.size(), IPPROTO_ICMP, from, to);
  put16(&d[kIpHeader + 2], fold(add_words(&d[kIpHeader], 8, 0)));  // type 0 (echo reply), code 0
  return d;
}

}  // namespace vpn::loadgen
