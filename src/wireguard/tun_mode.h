// How the TUN device frames what the forwarding loop reads and writes: plain IP packets, or a
// virtio-net header before each packet, with the offloads the kernel granted when the device was
// opened (lib/tun.cc). The forwarding loop splits and coalesces only in the header modes.
#pragma once

#include <cstdint>

#include "offload/offload.h"

namespace vpn::wireguard {

enum class TunMode : uint8_t {
  kPlain,       // one IP packet per read and write
  kVnetHeader,  // a header that never asks for anything: no checksum or segmentation offload
  kVnetTso,     // checksum offload and TCP segmentation (IPv4, IPv6)
  kVnetTsoUso,  // and UDP segmentation
};

inline bool has_vnet_header(TunMode m) { return m != TunMode::kPlain; }
// What the coalescer may join: the kernel takes TCP super-packets back only when it offered TCP
// segmentation, and UDP ones only when it offered UDP segmentation.
inline offload::Joins coalescer_joins(TunMode m) {
  return {.tcp = m == TunMode::kVnetTso || m == TunMode::kVnetTsoUso,
          .udp = m == TunMode::kVnetTsoUso};
}

}  // namespace vpn::wireguard
