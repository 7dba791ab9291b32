// How the TUN device frames what the forwarding loop reads and writes: plain IP packets, or a
// virtio-net header before each packet, with the offloads the kernel granted when the device was
// opened (lib/tun.cc). The forwarding loop splits and coalesces only in the header modes.
#pragma once

#include <cstdint>

namespace vpn::wireguard {

enum class TunMode : uint8_t {
  kPlain,       // one IP packet per read and write
  kVnetHeader,  // a header that never asks for anything: no checksum or segmentation offload
  kVnetTso,     // checksum offload and TCP segmentation (IPv4, IPv6)
  kVnetTsoUso,  // and UDP segmentation
};

inline bool has_vnet_header(TunMode m) { return m != TunMode::kPlain; }
// The kernel takes TCP super-packets back only when it offered them.
inline bool coalesces(TunMode m) { return m == TunMode::kVnetTso || m == TunMode::kVnetTsoUso; }
// And UDP super-packets only when it offered UDP segmentation.
inline bool coalesces_udp(TunMode m) { return m == TunMode::kVnetTsoUso; }

}  // namespace vpn::wireguard
