// Segmentation and coalescing for a TUN device opened with IFF_VNET_HDR and offloads (TSO, checksum,
// UDP segmentation): every read and every write carries a 10-byte virtio-net header before the IP
// packet, and the kernel hands over, and takes back, TCP (and UDP) super-packets of up to 64 KiB
// instead of one packet per MTU.
//   Splitter: what one read gave -> the IP packets a peer must receive, each at most the segment
//             size, with IP and transport checksums complete.
//   Coalescer: decrypted packets bound for the device -> as few writes as possible: consecutive
//             TCP segments of one flow become one super-packet the kernel segments or takes whole;
//             everything else is written as it came, after a header that asks nothing.
// Neither allocates after construction; both take untrusted input and refuse what is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vpn::offload {

inline constexpr size_t kVnetHeaderSize = 10;  // struct virtio_net_hdr
inline constexpr size_t kMaxPacket = 65535;    // the largest IP packet, either way

// The virtio-net header's fields, in host byte order (the device's are little-endian).
struct VnetHeader {
  uint8_t flags = 0;     // VIRTIO_NET_HDR_F_NEEDS_CSUM, ...
  uint8_t gso_type = 0;  // VIRTIO_NET_HDR_GSO_NONE, _TCPV4, _TCPV6, _UDP_L4 (| _ECN)
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};

VnetHeader read_header(std::span<const uint8_t, kVnetHeaderSize> in);
void write_header(const VnetHeader& h, std::span<uint8_t, kVnetHeaderSize> out);

class Splitter {
 public:
  Splitter();  // allocates its segment buffer once

  // Takes what one read returned (header, then one packet); the span must stay valid until next()
  // returns nothing. False when the header or packet is malformed: nothing is to be sent.
  bool start(std::span<const uint8_t> read);
  // The next IP packet to send, in order; nothing once all are out. A packet that needs neither
  // segmentation nor a checksum is handed out where it lies, without a copy.
  std::optional<std::span<const uint8_t>> next();

 private:
  // implementation state: the parsed header, the packet, where the next segment starts, ...
  std::unique_ptr<uint8_t[]> segment_;
};

class Coalescer {
 public:
  static constexpr size_t kSlots = 64;  // writes held before they must go out

  // `enabled` false: every packet gets its own write (a device without TCP offload).
  explicit Coalescer(bool enabled = true);

  // Takes one IP packet (copied). False when every slot is taken and the packet could not join one:
  // the caller writes out what is held, clear()s and adds again.
  bool add(std::span<const uint8_t> packet);
  size_t size() const;
  // The i-th write for the device, header included, in an order that keeps each flow's packets in
  // the order they were added.
  std::span<const uint8_t> output(size_t i) const;
  void clear();

 private:
  // implementation state: per slot its length, flow key, segment size, whether it may grow, ...
  std::unique_ptr<uint8_t[]> slots_;  // kSlots x (kVnetHeaderSize + kMaxPacket), untouched until used
};

}  // namespace vpn::offload
