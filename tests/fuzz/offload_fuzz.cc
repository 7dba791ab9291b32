// The offload paths on arbitrary bytes. After a first byte of options, the input is both:
//   a device read (virtio-net header + packet) for the Splitter: every segment lies within its
//   buffer and is at most 65535 bytes, a packet that needs no segmenting is handed out in place,
//   the read changes at most in the checksum the header asked for, and a TSO read of ACK (PSH)
//   segments that the coalescer can merge comes back from the Coalescer as one write that splits
//   into the same segments; a run of packets (2-byte big-endian length, then the bytes) for the
//   Coalescer, their IPv4 header and TCP checksums made right first when option bit 0 is set: every
//   write is either a packet after an all-zero header or a super-packet whose segments parse back,
//   checksums verifying, with as many payload bytes as the write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Makes an IPv4 header checksum and a TCP checksum right, where the packet has them.
void fix_checksums(std::vector<uint8_t>& p) {
  if (p.size() < 20) return;
  size_t il;
  uint8_t proto;
  if (p[0] >> 4 == 4) {
    il = (p[0] & 0x0f) * 4u;
    if (il < 20 || il > p.size()) return;
    p[10] = p[11] = 0;
    tools::put16(&p[10], tools::fold(tools::add_words(p.data(), il, 0)));
    proto = p[9];
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    il = 40;
    proto = p[6];
  } else {
    return;
  }
  if (proto != 6 || p.size() < il + 20) return;
  const size_t l4 = p.size() - il;
  p[il + 16] = p[il + 17] = 0;
  const bool v6 = il == 40 && p[0] >> 4 == 6;
  uint32_t sum = v6 ? tools::add_words(&p[8], 32, 0) : tools::add_words(&p[12], 8, 0);
  tools::put16(&p[il + 16], tools::fold(tools::add_words(&p[il], l4, sum + 6 + uint32_t(l4))));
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

// A write from the coalescer: an untouched packet, or a super-packet that splits into segments
// whose checksums verify and whose payloads add up to its own.
void check_write(Splitter& splitter, std::span<const uint8_t> w) {
  check(w.size() >= kVnetHeaderSize && w.size() <= kVnetHeaderSize + kMaxPacket);
  const VnetHeader h = read_header(w.first<kVnetHeaderSize>());
  if (h.gso_type == kGsoNone) {
    check(h.flags == 0 && h.hdr_len == 0 && h.gso_size == 0 && h.csum_start == 0 &&
          h.csum_offset == 0);
    return;
  }
  check(h.flags == kNeedsCsum && (h.gso_type == kGsoTcpV4 || h.gso_type == kGsoTcpV6));
  bool ok = false;
  const auto segs = split_all(splitter, w, ok);
  check(ok && segs.size() >= 2);
  size_t payload = 0;
  for (const auto& s : segs) {
    check(checksums_ok(s));
    check(s.size() > h.hdr_len && s.size() - h.hdr_len <= h.gso_size);
    payload += s.size() - h.hdr_len;
  }
  check(payload == w.size() - kVnetHeaderSize - h.hdr_len);
}

// A TSO read the coalescer must merge whole again: ACK or ACK|PSH only, payload, a plain IPv4
// header or IPv6, no reserved TCP bits, and segments of equal size but the last.
bool mergeable(std::span<const uint8_t> read, const std::vector<std::vector<uint8_t>>& segs) {
  const VnetHeader h = read_header(read.first<kVnetHeaderSize>());
  if (h.gso_type != kGsoTcpV4 && h.gso_type != kGsoTcpV6) return false;
  if (segs.size() < 2 || segs.size() > Coalescer::kSlots) return false;
  const size_t il = h.gso_type == kGsoTcpV6 ? 40 : 20;
  if (h.gso_type == kGsoTcpV4 && segs[0][0] != 0x45) return false;
  // The first segment shows CWR, the last FIN; PSH on the last is allowed.
  for (const auto* p : {&segs.front(), &segs.back()}) {
    if (((*p)[il + 13] & ~0x08) != 0x10 || ((*p)[il + 12] & 0x0f) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Splitter splitter, again;
  static Coalescer coalescer({.tcp = true, .udp = true});
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  bool ok = false;
  const auto segs = split_all(splitter, rest, ok);
  if (ok && mergeable(rest, segs)) {
    coalescer.clear();
    for (const auto& s : segs) check(coalescer.add(s));
    check(coalescer.size() == 1);
    bool ok2 = false;
    check(split_all(again, coalescer.output(0), ok2) == segs && ok2);
  }

  coalescer.clear();
  std::vector<uint8_t> packet;
  for (size_t at = 0; at + 2 <= rest.size();) {
    const size_t n = std::min<size_t>(tools::get16(&rest[at]), rest.size() - at - 2);
    packet.assign(rest.begin() + at + 2, rest.begin() + at + 2 + n);
    at += 2 + n;
    if (options & 1) fix_checksums(packet);
    if (coalescer.add(packet)) continue;
    for (size_t i = 0; i < coalescer.size(); ++i) check_write(again, coalescer.output(i));
    coalescer.clear();
    check(coalescer.add(packet));
  }
  for (size_t i = 0; i < coalescer.size(); ++i) check_write(again, coalescer.output(i));
  return 0;
}
