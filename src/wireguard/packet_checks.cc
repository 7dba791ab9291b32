// Packet checks of the forwarding loop; no lock is taken except the ACL shard's read lock.
#include "wireguard/packet_checks.h"

#include <cstring>

namespace vpn::wireguard {
namespace {

// Puts the first byte highest, so 10, 8, 0, 1 becomes 0x0a080001, the host-order form in which
// addresses and route masks are compared.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

TunDestination tun_destination(std::span<const uint8_t> packet) {
  TunDestination d;
  // The version nibble is read from byte 0, so an empty packet has to leave first, with d still at
  // kDrop.
  if (packet.empty()) return d;
  unsigned version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    d.kind = TunDestination::Kind::kV4;
    d.v4 = be32(packet.data() + 16);
  } else if (version == 6 && packet.size() >= 40) {
    d.kind = TunDestination::Kind::kV6;
    std::memcpy(d.v6.data(), packet.data() + 24, 16);
  }
  return d;
}

bool receive_check(const peer::PeerTable& table, const peer::PeerEntry& from, bool is_v6,
                   std::span<const uint8_t> packet, const AclStore& acl) {
  enum class Source { kOutside, kHost, kWide };
  if (!is_v6) {
    // Both addresses lie in bytes 12-19, so this one length check covers every read of the IPv4
    // branch.
    if (packet.size() < 20) return false;
    const uint32_t src = be32(packet.data() + 12);
    Source found = Source::kOutside;
    for (const auto& r : from.allowed_v4) {
      if ((src & r.mask) != r.network) continue;
      found = r.prefix == 32 ? Source::kHost : Source::kWide;
      // A wide match keeps looking, because a later /32 in the list would spare the ownership
      // lookup below.
      if (found == Source::kHost) break;
    }
    if (found == Source::kOutside) return false;
    if (found == Source::kWide && !table.owns_v4(from.key, src)) return false;
    return acl.allows_v4(from.key, be32(packet.data() + 16));
  }
  if (packet.size() < 40) return false;
  peer::Ip6 src, dst;
  std::memcpy(src.data(), packet.data() + 8, 16);
  std::memcpy(dst.data(), packet.data() + 24, 16);
  Source found = Source::kOutside;
  for (const auto& r : from.allowed_v6) {
    if (!peer::v6_prefix_match(src, r.address, r.prefix)) continue;
    found = r.prefix == 128 ? Source::kHost : Source::kWide;
    if (found == Source::kHost) break;
  }
  if (found == Source::kOutside) return false;
  // A source fd00::5 matched only by an fd00::/64 route needs the table's answer; a /128 route for
  // it would skip this.
  if (found == Source::kWide && !table.owns_v6(from.key, src)) return false;
  return acl.allows_v6(from.key, dst);
}

}  // namespace vpn::wireguard
