// The load generator's inner packets: IPv4 + UDP from a pair's sender to its receiver, carrying the
// pair, a sequence number and a byte pattern of the pair, built once and stamped per packet; the
// check of what arrives; the probe that confirms a new keypair to the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpn::loadgen {

inline constexpr size_t kMinInnerSize = 44;    // headers, magic, pair and sequence number
inline constexpr size_t kMaxInnerSize = 1420;  // the hubs' MTU

struct InnerPacket {
  std::vector<uint8_t> bytes;  // sequence number 0
  uint32_t udp_sum = 0;        // the UDP checksum's sum over `bytes`, before folding
};

// IPv4 addresses in host order; size in kMinInnerSize..kMaxInnerSize.
InnerPacket inner_packet(uint32_t pair, uint32_t from, uint32_t to, size_t size);

// Writes sequence number `seq` and the UDP checksum that goes with it into a copy of p.bytes.
void stamp(std::vector<uint8_t>& copy, const InnerPacket& p, uint64_t seq);

// Whether d[0..n) is `p` with a sequence number (set in `seq`), whole: forwarded by a router or not
// (TTL lowered by one, IP checksum mended), every other byte and both checksums as sent.
bool intact(const InnerPacket& p, const uint8_t* d, size_t n, uint64_t& seq);

// An ICMP echo reply, which a hub's kernel drops without answering.
std::vector<uint8_t> probe_packet(uint32_t from, uint32_t to);

}  // namespace vpn::loadgen
