// Splitter and Coalescer: the virtio-net header, segmentation of what the TUN device hands over
// (TSO, USO, checksum completion) and userspace GRO of decrypted TCP segments before they are
// written.
#include "offload/offload.h"

#include <algorithm>
#include <cstring>

#include "offload/checksum.h"

namespace vpn::offload {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
constexpr size_t kTcpCheckOffset = 16;
constexpr size_t kUdpCheckOffset = 6;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Rewrites an IPv4 header's checksum over its `ip_len` bytes.
void seal_ipv4_header(uint8_t* ip, size_t ip_len) {
  ip[10] = ip[11] = 0;
  put16(ip + 10, static_cast<uint16_t>(~finish(add_bytes(ip, ip_len, 0))));
}

// The pseudo-header's addresses: 8 bytes from offset 12 (IPv4) or 32 from offset 8 (IPv6).
uint64_t address_sum(const uint8_t* ip, bool v6) {
  return v6 ? add_bytes(ip + 8, 32, 0) : add_bytes(ip + 12, 8, 0);
}

uint64_t pseudo_sum(uint64_t addresses, uint8_t proto, size_t l4_len) {
  return add_word(static_cast<uint16_t>(l4_len), add_word(proto, addresses));
}

// The folded sum over the pseudo-header and `l4_size` transport bytes at l4: 0xffff when the
// checksum in them verifies; its complement is the checksum when the field holds zero.
uint16_t transport_sum(const uint8_t* l4, size_t l4_size, uint64_t addresses, uint8_t proto) {
  return finish(add_bytes(l4, l4_size, pseudo_sum(addresses, proto, l4_size)));
}

uint8_t l4_proto(bool udp) { return udp ? kProtoUdp : kProtoTcp; }

}  // namespace

VnetHeader read_header(std::span<const uint8_t, kVnetHeaderSize> in) {
  const uint8_t* p = in.data();
  return VnetHeader{p[0], p[1], le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8)};
}

void write_header(const VnetHeader& h, std::span<uint8_t, kVnetHeaderSize> out) {
  uint8_t* p = out.data();
  p[0] = h.flags;
  p[1] = h.gso_type;
  put_le16(p + 2, h.hdr_len);
  put_le16(p + 4, h.gso_size);
  put_le16(p + 6, h.csum_start);
  put_le16(p + 8, h.csum_offset);
}

// ---- Splitter ----

Splitter::Splitter() : segment_(std::make_unique_for_overwrite<uint8_t[]>(kMaxPacket)) {}

bool Splitter::start(std::span<uint8_t> read) {
  mode_ = Mode::kDone;
  if (read.size() < kVnetHeaderSize || read.size() - kVnetHeaderSize > kMaxPacket) return false;
  header_ = read_header(read.first<kVnetHeaderSize>());
  packet_ = read.subspan(kVnetHeaderSize);
  const uint8_t type = header_.gso_type & ~kGsoEcn;
  const bool ecn = (header_.gso_type & kGsoEcn) != 0;
  if (type == kGsoNone) {
    if (ecn) return false;
    if (!(header_.flags & kNeedsCsum)) {
      mode_ = Mode::kWhole;
      return true;
    }
    if (size_t{header_.csum_start} + header_.csum_offset + 2 > packet_.size()) return false;
    mode_ = Mode::kChecksum;
    return true;
  }
  if (type != kGsoTcpV4 && type != kGsoTcpV6 && type != kGsoUdpL4) return false;
  if ((ecn && type == kGsoUdpL4) || header_.gso_size == 0) return false;
  if (!parse_segmented(type)) return false;
  mode_ = type == kGsoUdpL4 ? Mode::kUdp : Mode::kTcp;
  return true;
}

// The header lengths come from the packet itself: the kernel's hdr_len is the length of its first
// buffer, not of the headers, so it is not checked. csum_start and csum_offset, when the checksum
// is asked for, must point where the packet's own headers put the transport checksum.
bool Splitter::parse_segmented(uint8_t type) {
  const uint8_t* p = packet_.data();
  const size_t size = packet_.size();
  if (size == 0) return false;
  uint8_t proto = 0;
  if (p[0] >> 4 == 4) {
    if (type == kGsoTcpV6 || size < 20) return false;
    ip_len_ = static_cast<uint16_t>((p[0] & 0x0f) * 4);
    if (ip_len_ < 20 || ip_len_ > size || get16(p + 2) != size) return false;
    if (get16(p + 6) & 0x3fff) return false;  // a fragment (MF or an offset)
    proto = p[9];
    v6_ = false;
  } else if (p[0] >> 4 == 6) {
    if (type == kGsoTcpV4 || size < 40 || size_t{get16(p + 4)} + 40 != size) return false;
    ip_len_ = 40;
    proto = p[6];  // extension headers are refused: the transport header must come next
    v6_ = true;
  } else {
    return false;
  }
  size_t check_offset;
  if (type == kGsoUdpL4) {
    if (proto != kProtoUdp || size_t{ip_len_} + 8 > size) return false;
    l4_len_ = 8;
    check_offset = kUdpCheckOffset;
  } else {
    if (proto != kProtoTcp || size_t{ip_len_} + 20 > size) return false;
    l4_len_ = static_cast<uint16_t>((p[ip_len_ + 12] >> 4) * 4);
    if (l4_len_ < 20 || size_t{ip_len_} + l4_len_ > size) return false;
    check_offset = kTcpCheckOffset;
  }
  if ((header_.flags & kNeedsCsum) &&
      (header_.csum_start != ip_len_ || header_.csum_offset != check_offset)) {
    return false;
  }
  payload_ = static_cast<uint32_t>(size - ip_len_ - l4_len_);
  count_ = payload_ == 0 ? 1 : (payload_ + header_.gso_size - 1) / header_.gso_size;
  offset_ = 0;
  index_ = 0;
  address_sum_ = address_sum(p, v6_);
  return true;
}

std::optional<std::span<const uint8_t>> Splitter::next() {
  switch (mode_) {
    case Mode::kDone:
      return std::nullopt;
    case Mode::kWhole:
      mode_ = Mode::kDone;
      return packet_;
    case Mode::kChecksum: {
      // The field holds the pseudo-header sum the kernel seeded; summing from csum_start over
      // it and the rest gives the checksum, which replaces the seed where the packet lies.
      mode_ = Mode::kDone;
      uint8_t* p = packet_.data();
      const size_t start = header_.csum_start;
      const size_t at = start + header_.csum_offset;
      uint16_t check =
          static_cast<uint16_t>(~finish(add_bytes(p + start, packet_.size() - start, 0)));
      put16(p + at, check == 0 ? 0xffff : check);  // 0 means "no checksum" to UDP
      return packet_;
    }
    case Mode::kTcp:
    case Mode::kUdp:
      if (index_ == count_) {
        mode_ = Mode::kDone;
        return std::nullopt;
      }
      return next_segment();
  }
  return std::nullopt;
}

// Segment index_: the headers copied, then its share of the payload; lengths, IPv4 id and header
// checksum, TCP sequence number and flags (FIN and PSH only on the last, CWR only on the first)
// or UDP length, and the transport checksum over the pseudo-header.
std::span<const uint8_t> Splitter::next_segment() {
  const uint8_t* p = packet_.data();
  uint8_t* s = segment_.get();
  const size_t headers = size_t{ip_len_} + l4_len_;
  const size_t piece = std::min<size_t>(header_.gso_size, payload_ - offset_);
  const size_t size = headers + piece;
  const bool first = index_ == 0;
  const bool last = index_ + 1 == count_;
  std::memcpy(s, p, headers);
  std::memcpy(s + headers, p + headers + offset_, piece);
  if (v6_) {
    put16(s + 4, static_cast<uint16_t>(size - 40));
  } else {
    put16(s + 2, static_cast<uint16_t>(size));
    put16(s + 4, static_cast<uint16_t>(get16(p + 4) + index_));
    seal_ipv4_header(s, ip_len_);
  }
  uint8_t* l4 = s + ip_len_;
  const size_t l4_size = size - ip_len_;
  uint16_t check;
  if (mode_ == Mode::kTcp) {
    put32(l4 + 4, get32(p + ip_len_ + 4) + offset_);
    if (!last) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (!first) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    l4[16] = l4[17] = 0;
    check = static_cast<uint16_t>(~transport_sum(l4, l4_size, address_sum_, kProtoTcp));
    put16(l4 + kTcpCheckOffset, check);
  } else {
    put16(l4 + 4, static_cast<uint16_t>(l4_size));
    l4[6] = l4[7] = 0;
    check = static_cast<uint16_t>(~transport_sum(l4, l4_size, address_sum_, kProtoUdp));
    put16(l4 + kUdpCheckOffset, check == 0 ? 0xffff : check);
  }
  offset_ += static_cast<uint32_t>(piece);
  ++index_;
  return {s, size};
}

// ---- Coalescer ----

// What add() learns of a packet: its flow when it is TCP or UDP that the coalescer can read and
// may join, and whether it may start or join a coalesced write.
struct Coalescer::Parsed {
  bool keyed = false;       // TCP or UDP over IPv4 without options or fragments or plain IPv6
  bool eligible = false;    // ... that may start or join a write, checksums aside
  bool closes_all = false;  // maybe TCP or UDP, but unreadable: no earlier slot may grow past it
  bool v6 = false;
  bool udp = false;
  bool psh = false;
  uint16_t ip_len = 0;
  uint16_t l4_len = 0;  // the TCP header, or UDP's 8 bytes
  uint32_t payload = 0;
  uint32_t flow = 0;
  uint32_t seq = 0;
  uint64_t address_sum = 0;
};

namespace {

uint32_t mix(uint64_t a, uint64_t b) {
  uint64_t h = (a ^ 0x9e3779b97f4a7c15ull) * 0xff51afd7ed558ccdull;
  h = (h ^ (h >> 29) ^ b) * 0xc4ceb9fe1a85ec53ull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

Coalescer::Coalescer(Joins joins)
    : slots_(std::make_unique_for_overwrite<uint8_t[]>(kSlots * kSlotBytes)), joins_(joins) {}

size_t Coalescer::size() const { return count_; }

std::span<const uint8_t> Coalescer::output(size_t i) {
  if (meta_[i].segments > 1) seal(i);
  return {slot(i), kVnetHeaderSize + meta_[i].size};
}

void Coalescer::clear() { count_ = 0; }

void Coalescer::close_all() {
  for (size_t i = 0; i < count_; ++i) meta_[i].open = false;
}

bool Coalescer::joins(uint8_t proto) const {
  return (proto == kProtoTcp && joins_.tcp) || (proto == kProtoUdp && joins_.udp);
}

// Reads what add() needs to know of a packet of `size` bytes at p (at most kMaxPacket). A packet
// whose ports can be read is keyed even when it may not join, so that it becomes its flow's newest
// write and no later packet of the flow can join an earlier one past it: the kernel may well take
// it (it trims bytes past the IP length, and a datagram without a checksum is valid).
Coalescer::Parsed Coalescer::parse(const uint8_t* p, size_t size) const {
  Parsed in;
  if (size < 20) return in;
  uint8_t proto;
  if (p[0] >> 4 == 4) {
    proto = p[9];
    if (!joins(proto)) return in;
    if (p[0] != 0x45 || (get16(p + 6) & 0x3fff)) {  // options, or a fragment (MF or an offset)
      in.closes_all = true;
      return in;
    }
    in.ip_len = 20;
  } else if (p[0] >> 4 == 6 && size >= 40) {
    proto = p[6];
    if (!joins(proto)) {
      // Any other next header may be an extension header with TCP or UDP behind it.
      in.closes_all = proto != kProtoTcp && proto != kProtoUdp && proto != kProtoIcmp6;
      return in;
    }
    in.ip_len = 40;
    in.v6 = true;
  } else {
    return in;
  }
  in.udp = proto == kProtoUdp;
  const uint8_t* l4 = p + in.ip_len;
  const size_t l4_size = size - in.ip_len;
  const size_t ip_total = in.v6 ? size_t{get16(p + 4)} + 40 : get16(p + 2);
  if (l4_size < 4) return in;  // no ports: written alone, for the kernel to drop
  in.keyed = true;
  in.flow = in.v6 ? mix(load64(p + 8) ^ load64(p + 16),
                        load64(p + 24) ^ load64(p + 32) ^ load32(l4) ^ proto)
                  : mix(load64(p + 12), load32(l4) ^ proto);
  // The transport header must lie within the packet.
  if (in.udp) {
    if (l4_size < 8) return in;
    in.l4_len = 8;
  } else {
    if (l4_size < 20) return in;
    in.l4_len = static_cast<uint16_t>((l4[12] >> 4) * 4);
    if (in.l4_len < 20 || in.l4_len > l4_size) return in;
  }
  in.payload = static_cast<uint32_t>(l4_size - in.l4_len);
  // The IP length must say what the packet holds (bytes past it would be joined as payload), and
  // there must be payload (none would leave no segment behind when the write is cut).
  bool ok = ip_total == size && in.payload > 0;
  if (in.udp) {
    // So must the UDP length: the kernel drops a datagram whose length passes what came, and
    // trims the bytes past a shorter one. A zero checksum (IPv4: none) would get one when the
    // write is cut again.
    ok = ok && get16(l4 + 4) == l4_size && get16(l4 + kUdpCheckOffset) != 0;
  } else {
    in.seq = get32(l4 + 4);
    in.psh = (l4[13] & kTcpPsh) != 0;
    ok = ok && (l4[13] & ~kTcpPsh) == kTcpAck && (l4[12] & 0x0f) == 0;
  }
  // The checksums are verified only once the packet would join (checksums_verify).
  if (ok) in.address_sum = address_sum(p, in.v6);
  in.eligible = ok;
  return in;
}

// A checksum that fails is kept for the kernel to see: rewritten headers would launder it. So a
// packet joins only when its transport checksum (and IPv4 header checksum) verify, and so must
// the write's first packet, which is checked when the first packet would join it: a packet that
// is written alone, most of them, costs no sum.
bool Coalescer::checksums_verify(const uint8_t* ip, size_t size, uint16_t ip_len, bool v6, bool udp,
                                 uint64_t addresses) {
  if (transport_sum(ip + ip_len, size - ip_len, addresses, l4_proto(udp)) != 0xffff) return false;
  return v6 || finish(add_bytes(ip, ip_len, 0)) == 0xffff;
}

bool Coalescer::verified(size_t i, const Parsed& in, const uint8_t* p) {
  Slot& s = meta_[i];
  if (!checksums_verify(p, in.ip_len + in.l4_len + in.payload, in.ip_len, in.v6, in.udp,
                        in.address_sum)) {
    return false;
  }
  if (s.segments == 1) {
    // Still the first packet as it was added: seal() writes only writes that segments joined.
    if (!checksums_verify(slot(i) + kVnetHeaderSize, s.size, s.ip_len, s.v6, s.udp,
                          s.address_sum)) {
      s.open = false;
      return false;
    }
  }
  return true;
}

bool Coalescer::add(std::span<const uint8_t> packet) {
  // Nothing larger is an IP packet: dropped, as the device would refuse it.
  if (packet.size() > kMaxPacket) return true;
  const uint8_t* p = packet.data();
  const size_t size = packet.size();
  const Parsed in = parse(p, size);
  if (in.closes_all) close_all();
  if (in.keyed) {
    const size_t last = find_last(in, p);
    if (last < count_ && can_join(last, in, p) && verified(last, in, p)) {
      join(last, in, p);
      return true;
    }
  }
  if (count_ == kSlots) return false;
  uint8_t* out = slot(count_);
  std::memset(out, 0, kVnetHeaderSize);
  if (size > 0) std::memcpy(out + kVnetHeaderSize, p, size);  // an empty span may hold no pointer
  Slot& s = meta_[count_];
  s.size = static_cast<uint32_t>(size);
  s.keyed = in.keyed;
  s.flow = in.flow;
  s.open = in.eligible && !in.psh;
  s.v6 = in.v6;
  s.udp = in.udp;
  s.ip_len = in.ip_len;
  s.l4_len = in.l4_len;
  s.segment = static_cast<uint16_t>(in.payload);
  s.segments = 1;
  s.next_seq = in.seq + in.payload;
  s.address_sum = in.address_sum;
  ++count_;
  return true;
}

// The newest slot of the packet's flow (count_ when there is none): only it may take the packet,
// so that a flow's packets go out in the order they came.
size_t Coalescer::find_last(const Parsed& in, const uint8_t* p) const {
  for (size_t i = count_; i-- > 0;) {
    const Slot& s = meta_[i];
    if (!s.keyed || s.flow != in.flow || s.v6 != in.v6 || s.udp != in.udp) continue;
    const uint8_t* q = slot(i) + kVnetHeaderSize;
    const bool same =
        in.v6 ? std::memcmp(p + 8, q + 8, 32) == 0 && std::memcmp(p + 40, q + 40, 4) == 0
              : std::memcmp(p + 12, q + 12, 8) == 0 && std::memcmp(p + 20, q + 20, 4) == 0;
    if (same) return i;
  }
  return count_;
}

bool Coalescer::can_join(size_t i, const Parsed& in, const uint8_t* p) const {
  const Slot& s = meta_[i];
  if (!s.open || !in.eligible || in.payload > s.segment ||
      size_t{s.size} + in.payload > kMaxPacket) {
    return false;
  }
  if (s.udp) {
    if (s.segments == kMaxUdpSegments) return false;
  } else if (in.l4_len != s.l4_len || in.seq != s.next_seq) {
    return false;
  }
  const uint8_t* q = slot(i) + kVnetHeaderSize;
  if (in.v6) {
    // Version, traffic class and flow label; hop limit.
    if (std::memcmp(p, q, 4) != 0 || p[7] != q[7]) return false;
  } else {
    // TOS; flags (DF; fragments never get here); TTL. The segments the kernel cuts from a write
    // get the first one's id + their index, whether DF is set or not (for TCP and UDP alike: the
    // fixed-id variant is TCP's and a write cannot ask for it). So the id must already be the one
    // the segment will get, with DF too: the packets that leave are the packets that came (a
    // sender's own ids count up like that; one that leaves every id 0 is written packet by
    // packet).
    if (p[1] != q[1] || p[6] != q[6] || p[8] != q[8]) return false;
    if (get16(p + 4) != static_cast<uint16_t>(get16(q + 4) + s.segments)) return false;
  }
  // UDP: the ports matched in find_last; its length and checksum are written by seal().
  if (s.udp) return true;
  const uint8_t* a = p + in.ip_len;
  const uint8_t* b = q + s.ip_len;
  // Acknowledgment number, then window, then options.
  return std::memcmp(a + 8, b + 8, 4) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 20, b + 20, in.l4_len - 20u) == 0;
}

// Appends the packet's payload to slot i, and PSH when the packet had it. What depends on the
// write's length is written once, by seal() when the write is handed out.
void Coalescer::join(size_t i, const Parsed& in, const uint8_t* p) {
  Slot& s = meta_[i];
  uint8_t* ip = slot(i) + kVnetHeaderSize;
  std::memcpy(ip + s.size, p + in.ip_len + in.l4_len, in.payload);
  s.size += in.payload;
  ++s.segments;
  if (in.payload < s.segment) s.open = false;  // only the last segment may be shorter
  if (s.udp) return;
  s.next_seq += in.payload;
  if (in.psh) {
    ip[s.ip_len + 13] |= kTcpPsh;
    s.open = false;
  }
}

// Rewrites what the device reads of a write that segments joined: the virtio-net header asking
// for segmentation, the IP length (and IPv4 header checksum), the UDP length, and the transport
// checksum field seeded with the pseudo-header sum over the whole write, as the kernel leaves it
// for a device that completes checksums (it derives each segment's seed from it). Nothing else in
// the headers is written, so a segment may still join after it and seal() again.
void Coalescer::seal(size_t i) {
  const Slot& s = meta_[i];
  uint8_t* out = slot(i);
  uint8_t* ip = out + kVnetHeaderSize;
  uint8_t* l4 = ip + s.ip_len;
  const size_t l4_size = s.size - s.ip_len;
  VnetHeader h;
  h.flags = kNeedsCsum;
  h.gso_type = s.udp ? kGsoUdpL4 : s.v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.hdr_len = static_cast<uint16_t>(s.ip_len + s.l4_len);
  h.gso_size = s.segment;
  h.csum_start = s.ip_len;
  h.csum_offset = s.udp ? kUdpCheckOffset : kTcpCheckOffset;
  write_header(h, std::span<uint8_t, kVnetHeaderSize>(out, kVnetHeaderSize));
  if (s.v6) {
    put16(ip + 4, static_cast<uint16_t>(s.size - 40));
  } else {
    put16(ip + 2, static_cast<uint16_t>(s.size));
    seal_ipv4_header(ip, s.ip_len);
  }
  if (s.udp) put16(l4 + 4, static_cast<uint16_t>(l4_size));
  put16(l4 + h.csum_offset, finish(pseudo_sum(s.address_sum, l4_proto(s.udp), l4_size)));
}

}  // namespace vpn::offload
