// The offload paths on arbitrary bytes. After a first byte of options, the input is both:
//   a device read (virtio-net header + packet) for the Splitter: every segment lies within its
//   buffer and is at most 65535 bytes, a packet that needs no segmenting is handed out in place,
//   the read changes at most in the checksum the header asked for, and a TSO read of ACK (PSH)
//   segments or a USO read that the coalescer can merge comes back from the Coalescer as one
//   write that splits into the same segments; and a run of packets (2-byte big-endian length,
//   then the bytes) for the Coalescer, made more often joinable by the options: bit 1, IP and UDP
//   lengths made to fit the packet; bit 0, then IPv4 header, TCP and UDP checksums made right;
//   bit 2, a device without UDP segmentation. Every write is a packet after an all-zero header or
//   a super-packet whose segments parse back with checksums verifying, and what the writes carry
//   is what went in, each flow's packets in the order they came: a write's segments as the
//   packets that joined it (but for checksum fields, which verify), a packet alone as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "../tools/ip_checksum.h"
#include "offload/offload.h"

using namespace vpn;
using namespace vpn::offload;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool checksums_ok(std::span<const uint8_t> p) {
  if (p.size() < 20) return false;
  const bool v6 = p[0] >> 4 == 6;
  const size_t il = v6 ? 40 : (p[0] & 0x0f) * 4u;
  if (p.size() < il) return false;
  if (!v6 && tools::fold(tools::add_words(p.data(), il, 0)) != 0) return false;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t l4 = p.size() - il;
  uint32_t sum = v6 ? tools::add_words(&p[8], 32, 0) : tools::add_words(&p[12], 8, 0);
  sum += proto + static_cast<uint32_t>(l4);
  return tools::fold(tools::add_words(&p[il], l4, sum)) == 0;
}

// The IP header's length and the protocol, where the packet has an IPv4 or IPv6 header.
bool ip_header(std::span<const uint8_t> p, size_t& il, uint8_t& proto) {
  if (p.size() >= 20 && p[0] >> 4 == 4) {
    il = (p[0] & 0x0f) * 4u;
    proto = p[9];
    return il >= 20 && il <= p.size();
  }
  if (p.size() >= 40 && p[0] >> 4 == 6) {
    il = 40;
    proto = p[6];
    return true;
  }
  return false;
}

// Makes the IPv4 total length or IPv6 payload length, and a UDP length, say what the packet holds.
void fix_lengths(std::vector<uint8_t>& p) {
  size_t il;
  uint8_t proto;
  if (!ip_header(p, il, proto) || p.size() > 65535) return;
  if (p[0] >> 4 == 4) {
    tools::put16(&p[2], static_cast<uint16_t>(p.size()));
  } else {
    tools::put16(&p[4], static_cast<uint16_t>(p.size() - 40));
  }
  if (proto == 17 && p.size() >= il + 8)
    tools::put16(&p[il + 4], static_cast<uint16_t>(p.size() - il));
}

// Makes an IPv4 header checksum and a TCP or UDP checksum right, where the packet has them.
void fix_checksums(std::vector<uint8_t>& p) {
  size_t il;
  uint8_t proto;
  if (!ip_header(p, il, proto)) return;
  const bool v6 = p[0] >> 4 == 6;
  if (!v6) {
    p[10] = p[11] = 0;
    tools::put16(&p[10], tools::fold(tools::add_words(p.data(), il, 0)));
  }
  const size_t at = proto == 6 ? 16 : 6;
  if ((proto != 6 && proto != 17) || p.size() < il + at + 2) return;
  const size_t l4 = p.size() - il;
  p[il + at] = p[il + at + 1] = 0;
  uint32_t sum = v6 ? tools::add_words(&p[8], 32, 0) : tools::add_words(&p[12], 8, 0);
  uint16_t c = tools::fold(tools::add_words(&p[il], l4, sum + proto + uint32_t(l4)));
  tools::put16(&p[il + at], proto == 17 && c == 0 ? 0xffff : c);
}

// Splits a copy of `read`, as a device read lies in a buffer the splitter may write. A packet that
// needs no segmenting comes out alone where it lies; the buffer comes back as it was, but for the
// two bytes of a checksum the header asked for on such a packet.
std::vector<std::vector<uint8_t>> split_all(Splitter& s, std::span<const uint8_t> read, bool& ok) {
  std::vector<uint8_t> buffer(read.begin(), read.end());
  std::vector<std::vector<uint8_t>> out;
  ok = s.start(buffer);
  const bool whole = ok && read_header(read.first<kVnetHeaderSize>()).gso_type == kGsoNone;
  if (ok) {
    while (auto seg = s.next()) {
      check(seg->size() <= kMaxPacket);
      check(out.size() <= read.size());  // at least one payload byte per segment but the first
      if (whole) {
        check(seg->data() == buffer.data() + kVnetHeaderSize &&
              seg->size() == buffer.size() - kVnetHeaderSize);
      }
      out.emplace_back(seg->begin(), seg->end());
    }
    if (whole) check(out.size() == 1);
  }
  size_t field = buffer.size();
  if (whole) {
    const VnetHeader h = read_header(read.first<kVnetHeaderSize>());
    if (h.flags & kNeedsCsum) field = kVnetHeaderSize + h.csum_start + h.csum_offset;
  }
  for (size_t i = 0; i < buffer.size(); ++i) {
    check(buffer[i] == read[i] || i == field || i == field + 1);
  }
  return out;
}

// The packets a write from the coalescer carries: the packet as it was added, after an all-zero
// header, or a super-packet's segments, which parse back with checksums verifying, at most the
// segment size each and as many payload bytes as the write (`split` says which).
std::vector<std::vector<uint8_t>> write_packets(Splitter& splitter, std::span<const uint8_t> w,
                                                bool& split) {
  check(w.size() >= kVnetHeaderSize && w.size() <= kVnetHeaderSize + kMaxPacket);
  const VnetHeader h = read_header(w.first<kVnetHeaderSize>());
  split = h.gso_type != kGsoNone;
  if (!split) {
    check(h.flags == 0 && h.hdr_len == 0 && h.gso_size == 0 && h.csum_start == 0 &&
          h.csum_offset == 0);
    return {{w.begin() + kVnetHeaderSize, w.end()}};
  }
  check(h.flags == kNeedsCsum &&
        (h.gso_type == kGsoTcpV4 || h.gso_type == kGsoTcpV6 || h.gso_type == kGsoUdpL4));
  bool ok = false;
  auto segs = split_all(splitter, w, ok);
  check(ok && segs.size() >= 2);
  if (h.gso_type == kGsoUdpL4) check(segs.size() <= Coalescer::kMaxUdpSegments);
  size_t payload = 0;
  for (const auto& s : segs) {
    check(checksums_ok(s));
    check(s.size() > h.hdr_len && s.size() - h.hdr_len <= h.gso_size);
    payload += s.size() - h.hdr_len;
  }
  check(payload == w.size() - kVnetHeaderSize - h.hdr_len);
  return segs;
}

// The flow whose order the coalescer keeps: IP version, protocol, addresses and the four bytes
// after the IP header (the ports of TCP and UDP); one flow for every packet without them.
std::vector<uint8_t> flow_of(std::span<const uint8_t> p) {
  size_t il;
  uint8_t proto;
  if (!ip_header(p, il, proto) || p.size() < il + 4) return {};
  const bool v6 = p[0] >> 4 == 6;
  std::vector<uint8_t> key{static_cast<uint8_t>(p[0] >> 4), proto};
  key.insert(key.end(), p.begin() + (v6 ? 8 : 12), p.begin() + (v6 ? 40 : 20));
  key.insert(key.end(), p.begin() + static_cast<long>(il), p.begin() + static_cast<long>(il) + 4);
  return key;
}

// A segment cut from a write as it compares with the packet that joined: left out are the
// checksum fields (one sum has two forms, and the segment's verify) and TCP's urgent pointer, which
// means nothing without URG (joined segments never have it) and which the kernel's own GRO does not
// compare either.
std::vector<uint8_t> comparable(std::vector<uint8_t> p) {
  size_t il;
  uint8_t proto;
  if (!ip_header(p, il, proto)) return p;
  if (p[0] >> 4 == 4) {
    p[10] = p[11] = 0;
  }
  if (proto == 17 && p.size() >= il + 8) p[il + 6] = p[il + 7] = 0;
  if (proto == 6 && p.size() >= il + 20) p[il + 16] = p[il + 17] = p[il + 18] = p[il + 19] = 0;
  return p;
}

// Every write the coalescer holds for the packets added since it was cleared: together they carry
// exactly those packets, each flow's in the order added.
void check_writes(Coalescer& coalescer, Splitter& splitter,
                  const std::vector<std::vector<uint8_t>>& added) {
  std::map<std::vector<uint8_t>, std::vector<const std::vector<uint8_t>*>> sent;
  for (const auto& p : added) sent[flow_of(p)].push_back(&p);
  std::map<std::vector<uint8_t>, size_t> taken;
  size_t count = 0;
  for (size_t i = 0; i < coalescer.size(); ++i) {
    bool split = false;
    for (auto& p : write_packets(splitter, coalescer.output(i), split)) {
      const auto key = flow_of(p);
      const auto& list = sent[key];
      const size_t k = taken[key]++;
      check(k < list.size());
      check(split ? comparable(p) == comparable(*list[k]) : p == *list[k]);
      ++count;
    }
  }
  check(count == added.size());
}

// A TSO read of ACK (PSH) segments, or a USO read, that the coalescer must merge whole again: a
// plain IPv4 header or IPv6, TCP without reserved bits, segments of equal size but the last.
bool mergeable(std::span<const uint8_t> read, const std::vector<std::vector<uint8_t>>& segs) {
  const VnetHeader h = read_header(read.first<kVnetHeaderSize>());
  if (segs.size() < 2 || segs.size() > Coalescer::kSlots) return false;
  if (segs[0][0] >> 4 == 4 && segs[0][0] != 0x45) return false;
  if (h.gso_type == kGsoUdpL4) return segs.size() <= Coalescer::kMaxUdpSegments;
  if (h.gso_type != kGsoTcpV4 && h.gso_type != kGsoTcpV6) return false;
  const size_t il = h.gso_type == kGsoTcpV6 ? 40 : 20;
  // The first segment shows CWR, the last FIN; PSH on the last is allowed.
  for (const auto* p : {&segs.front(), &segs.back()}) {
    if (((*p)[il + 13] & ~0x08) != 0x10 || ((*p)[il + 12] & 0x0f) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Splitter splitter, again;
  static Coalescer both({.tcp = true, .udp = true}), tcp_only({.tcp = true});
  if (size < 1) return 0;
  const uint8_t options = data[0];
  Coalescer& coalescer = options & 4 ? tcp_only : both;
  std::span<const uint8_t> rest(data + 1, size - 1);

  bool ok = false;
  const auto segs = split_all(splitter, rest, ok);
  if (ok && mergeable(rest, segs)) {
    both.clear();
    for (const auto& s : segs) check(both.add(s));
    check(both.size() == 1);
    bool ok2 = false;
    check(split_all(again, both.output(0), ok2) == segs && ok2);
  }

  coalescer.clear();
  std::vector<std::vector<uint8_t>> added;
  for (size_t at = 0; at + 2 <= rest.size();) {
    const size_t n = std::min<size_t>(tools::get16(&rest[at]), rest.size() - at - 2);
    std::vector<uint8_t> packet(rest.begin() + at + 2, rest.begin() + at + 2 + n);
    at += 2 + n;
    if (options & 2) fix_lengths(packet);
    if (options & 1) fix_checksums(packet);
    if (!coalescer.add(packet)) {
      check_writes(coalescer, again, added);
      coalescer.clear();
      added.clear();
      check(coalescer.add(packet));
    }
    added.push_back(std::move(packet));
  }
  check_writes(coalescer, again, added);
  return 0;
}
