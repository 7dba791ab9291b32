// Segmentation and coalescing for a TUN device opened with IFF_VNET_HDR and offloads (TSO,
// checksum, UDP segmentation): every read and every write carries a 10-byte virtio-net header
// before the IP packet, and the kernel hands over, and takes back, TCP (and UDP) super-packets of
// up to 64 KiB instead of one packet per MTU.
//   Splitter: what one read gave -> the IP packets a peer must receive, each at most the segment
//             size, with IP and transport checksums complete.
//   Coalescer: decrypted packets bound for the device -> as few writes as possible: consecutive
//             TCP segments of one flow, and (where the device took UDP segmentation) consecutive
//             UDP datagrams of one flow, become one super-packet the kernel segments or takes
//             whole; everything else is written as it came, after a header that asks nothing.
// Neither allocates after construction; both take untrusted input and refuse what is malformed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vpn::offload {

inline constexpr size_t kVnetHeaderSize = 10;  // struct virtio_net_hdr
inline constexpr size_t kMaxPacket = 65535;    // the largest IP packet, either way

// The header's flags and GSO types, and the offloads a TUN device is offered (TUNSETOFFLOAD). The
// UDP segmentation ones are newer than some system headers, hence written out here.
inline constexpr uint8_t kNeedsCsum = 1;    // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;      // VIRTIO_NET_HDR_GSO_NONE
inline constexpr uint8_t kGsoTcpV4 = 1;     // VIRTIO_NET_HDR_GSO_TCPV4
inline constexpr uint8_t kGsoTcpV6 = 4;     // VIRTIO_NET_HDR_GSO_TCPV6
inline constexpr uint8_t kGsoUdpL4 = 5;     // VIRTIO_NET_HDR_GSO_UDP_L4
inline constexpr uint8_t kGsoEcn = 0x80;    // VIRTIO_NET_HDR_GSO_ECN
inline constexpr unsigned kTunCsum = 0x01;  // TUN_F_CSUM
inline constexpr unsigned kTunTso4 = 0x02;  // TUN_F_TSO4
inline constexpr unsigned kTunTso6 = 0x04;  // TUN_F_TSO6
inline constexpr unsigned kTunUso4 = 0x20;  // TUN_F_USO4
inline constexpr unsigned kTunUso6 = 0x40;  // TUN_F_USO6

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
  bool start(std::span<uint8_t> read);
  // The next IP packet to send, in order; nothing once all are out. A packet that needs no
  // segmentation is handed out where it lies, without a copy; when it asks for its checksum, the
  // checksum is completed in the read's buffer (its two bytes are all that change there).
  // Segments are built in the splitter's own buffer and the read is left as it came.
  std::optional<std::span<const uint8_t>> next();

 private:
  enum class Mode : uint8_t { kDone, kWhole, kChecksum, kTcp, kUdp };
  bool parse_segmented(uint8_t type);
  std::span<const uint8_t> next_segment();

  std::unique_ptr<uint8_t[]> segment_;  // kMaxPacket bytes: the segment being handed out
  std::span<uint8_t> packet_;           // the packet after the header, in the caller's buffer
  VnetHeader header_;
  Mode mode_ = Mode::kDone;
  bool v6_ = false;
  uint16_t ip_len_ = 0;       // IP header
  uint16_t l4_len_ = 0;       // TCP or UDP header
  uint32_t payload_ = 0;      // bytes after both headers
  uint32_t offset_ = 0;       // of the next segment's payload
  uint32_t index_ = 0;        // of the next segment
  uint32_t count_ = 0;        // segments in all
  uint64_t address_sum_ = 0;  // the pseudo-header's addresses
};

// What a Coalescer may join: the device takes back only the super-packets whose segmentation it
// offered (TSO for TCP, USO for UDP). Nothing: every packet gets its own write.
struct Joins {
  bool tcp = false;
  bool udp = false;
};

class Coalescer {
 public:
  static constexpr size_t kSlots = 64;  // writes held before they must go out
  // Datagrams one UDP write may carry. The tun driver refuses a UDP_L4 write whose payload passes
  // gso_size x UDP_MAX_SEGMENTS (64 on older kernels, 128 on newer), and the kernel's own UDP GRO
  // joins at most 64: a program reading with UDP_GRO, which may get the write whole, is sized
  // for that.
  static constexpr uint16_t kMaxUdpSegments = 64;

  explicit Coalescer(Joins joins);

  // Takes one IP packet (copied). False when every slot is taken and the packet could not join one:
  // the caller writes out what is held, clear()s and adds again.
  bool add(std::span<const uint8_t> packet);
  size_t size() const;
  // The i-th write for the device, header included, in an order that keeps each flow's packets in
  // the order they were added. A write that segments joined gets its headers here, once: the
  // virtio-net header, the IP length and checksum, the UDP length, the transport checksum seed.
  // One packet that joined nothing goes as it was added, after a header that asks nothing.
  std::span<const uint8_t> output(size_t i);
  void clear();

 private:
  static constexpr size_t kSlotBytes = kVnetHeaderSize + kMaxPacket;
  struct Slot {
    uint32_t size = 0;      // the packet's bytes, header not counted
    uint32_t flow = 0;      // hash of protocol, addresses and ports; keyed false: no flow read
    uint32_t next_seq = 0;  // TCP: the sequence number the next segment must carry
    uint64_t address_sum = 0;
    uint16_t segment = 0;  // the first packet's payload size
    uint16_t ip_len = 0;
    uint16_t l4_len = 0;  // TCP header, or UDP's 8 bytes
    uint16_t segments = 0;
    bool keyed = false;
    bool open = false;  // the flow's next segment may still join
    bool v6 = false;
    bool udp = false;
  };
  struct Parsed;
  bool joins(uint8_t proto) const;
  Parsed parse(const uint8_t* packet, size_t size) const;
  uint8_t* slot(size_t i) const { return slots_.get() + i * kSlotBytes; }
  size_t find_last(const Parsed& p, const uint8_t* packet) const;
  bool can_join(size_t i, const Parsed& p, const uint8_t* packet) const;
  // After can_join: the packet's checksums and, for a write of one packet, the first's verify
  // (a first that fails closes its write).
  bool verified(size_t i, const Parsed& p, const uint8_t* packet);
  static bool checksums_verify(const uint8_t* ip, size_t size, uint16_t ip_len, bool v6, bool udp,
                               uint64_t addresses);
  void join(size_t i, const Parsed& p, const uint8_t* packet);
  void seal(size_t i);
  void close_all();

  std::unique_ptr<uint8_t[]> slots_;  // kSlots x kSlotBytes, untouched until used
  std::array<Slot, kSlots> meta_{};
  size_t count_ = 0;
  Joins joins_;
};

}  // namespace vpn::offload
