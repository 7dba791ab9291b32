// The forwarding loop's checks on IP packets: which peer-bound destination a packet read from the
// TUN device has, and whether a packet decrypted from a peer may enter the TUN device (source
// inside the peer's allowed IPs and not owned by another peer's narrower route, destination
// allowed by its ACL).
#pragma once

#include <cstdint>
#include <span>

#include "peer/peer_table.h"
#include "wireguard/acl.h"

namespace vpn::wireguard {

struct TunDestination {
  enum class Kind : uint8_t { kDrop, kV4, kV6 } kind = Kind::kDrop;
  uint32_t v4 = 0;  // host byte order
  peer::Ip6 v6{};
};

// IPv4: at least 20 bytes and version 4, destination bytes 16-19. IPv6: at least 40 bytes and
// version 6, destination bytes 24-39. Anything else is dropped.
TunDestination tun_destination(std::span<const uint8_t> packet);

// `is_v6` is the engine's verdict on the packet's family. A source inside one of the peer's host
// routes is its own; a source that only one of its wider routes contains must not belong to a
// narrower route of another peer (a device's address inside a network that a second peer holds),
// which `table` answers.
bool receive_check(const peer::PeerTable& table, const peer::PeerEntry& from, bool is_v6,
                   std::span<const uint8_t> packet, const AclStore& acl);

}  // namespace vpn::wireguard
