// Splitter and Coalescer on hand-built packets: segment sizes, sequence numbers, IPv4 ids and TCP
// flags of the segments cut from TSO and USO reads, checksums checked by an independent sum,
// malformed headers refused; which TCP segments and UDP datagrams the coalescer merges, the header
// it writes, per-flow order, and the round trip split(coalesce(segments)) == segments.
#include "offload/offload.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../tools/ip_checksum.h"
#include "offload/checksum.h"
#include "test_packets.h"

namespace vpn::offload {
namespace {

using namespace test;
using Bytes = std::vector<uint8_t>;

// A device that offered TCP and UDP segmentation takes both kinds of super-packet.
constexpr Joins kTcpAndUdp{.tcp = true, .udp = true};

// Every packet one read gives; `read` is the buffer the device read into.
std::vector<Bytes> split_all(Splitter& s, std::span<uint8_t> read) {
  // Copies each segment out of the view that next() returns. A refused read gives an empty list,
  // so callers check the count first.
  std::vector<Bytes> out;
  if (!s.start(read)) return out;
  while (auto seg = s.next()) out.emplace_back(seg->begin(), seg->end());
  return out;
}

// The flow between IPv6 addresses.
Flow over_v6(Flow f = {}) {
  // Changes only the addresses; ports, options and the rest stay as passed in. The views point at
  // literals, which live as long as the program.
  f.src = "fd00::1";
  f.dst = "fd00::99";
  return f;
}

TEST(Checksum, AgreesWithWordSumAtEveryLengthAndAlignment) {
  // A fixed seed gives the same bytes on every run, so a failing length and offset can be
  // repeated.
  std::mt19937 rng(17);
  Bytes data(2100);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 4; ++offset) {
    // Lengths lie on both sides of 32 and 64 bytes, and odd ones leave a last byte without a
    // partner. The longest, 2093 at offset 3, ends at 2096, within the 2100 bytes.
    for (size_t n : {0, 1, 2, 3, 5, 31, 32, 33, 63, 64, 65, 1379, 1380, 2093}) {
      // finish() gives the folded sum and tools::fold its complement, hence the ~. The cast drops
      // the high bits that ~ sets on the promoted value.
      const uint16_t fast = static_cast<uint16_t>(~finish(add_bytes(&data[offset], n, 0)));
      EXPECT_EQ(fast, tools::fold(tools::add_words(&data[offset], n, 0))) << offset << " " << n;
    }
  }
  // Regions added one after another, and words added as numbers.
  uint64_t sum = add_word(6, add_word(1380, add_bytes(&data[0], 40, 0)));
  sum = add_bytes(&data[40], 1001, sum);
  uint32_t ref = tools::add_words(&data[0], 1041, 6 + 1380);
  EXPECT_EQ(static_cast<uint16_t>(~finish(sum)), tools::fold(ref));
}

// ---- Splitter ----

struct SplitCase {
  std::string name;
  Flow flow;
  size_t payload;
  uint16_t gso_size;
  uint8_t flags;
  bool ecn;
  // Left empty, the sizes are worked out from payload and gso_size.
  std::vector<size_t> sizes;  // payload of each segment
};

TEST(Splitter, CutsTsoReadsIntoSegments) {
  // The options take 12 bytes, so the TCP header is 32 bytes long and a segment holds 1368 bytes
  // where one without options holds 1380.
  Flow v4, v6 = over_v6(), opts{.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}};
  // 4000 bytes at 1380 give 1380 + 1380 + 1240. The last row fills an IPv6 packet to 65535 bytes
  // with its 60 bytes of headers: 65475 bytes of payload make 45 segments of 1440 and one of 675.
  const std::vector<SplitCase> cases = {
      {"IPv4, a short last segment", v4, 4000, 1380, kAck | kPsh, false, {1380, 1380, 1240}},
      {"IPv4, exact multiple", v4, 2760, 1380, kAck, false, {1380, 1380}},
      {"IPv4, exactly one segment", v4, 1000, 1380, kAck | kPsh, false, {1000}},
      {"IPv4, FIN and CWR", v4, 3000, 1000, kAck | kFin | kPsh | kCwr, true, {1000, 1000, 1000}},
      {"IPv4 with TCP options", opts, 3000, 1368, kAck, false, {1368, 1368, 264}},
      {"IPv6, a short last segment", v6, 4000, 1360, kAck | kPsh | kCwr, true, {1360, 1360, 1280}},
      {"IPv6, a full 64 KiB", v6, 65535 - 60, 1440, kAck, false, {}},
  };
  Splitter splitter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This is 4096 bytes below the wrap, which the 65475-byte payload crosses inside its third
    // segment.
    const uint32_t seq = 0xfffff000;  // wraps within the read
    // The id 65534 makes the third segment's id wrap: 65534, 65535, 0.
    const Bytes packet = tcp_packet(c.flow, seq, c.payload, c.flags, 65534);
    const size_t il = ip_len(c.flow), tl = 20 + c.flow.options.size();
    VnetHeader h{
        kNeedsCsum,
        static_cast<uint8_t>((c.flow.v6() ? kGsoTcpV6 : kGsoTcpV4) | (c.ecn ? kGsoEcn : 0)),
        static_cast<uint16_t>(il + tl),
        c.gso_size,
        static_cast<uint16_t>(il),
        16};
    Bytes read = device_read(packet, h);
    // The splitter takes a writable span, so a copy is kept to show that cutting leaves the read
    // alone.
    const Bytes as_read = read;
    const auto segs = split_all(splitter, read);
    EXPECT_EQ(read, as_read) << "segments are built apart from the read";
    std::vector<size_t> sizes = c.sizes;
    if (sizes.empty()) {
      for (size_t left = c.payload; left > 0; left -= std::min<size_t>(left, c.gso_size)) {
        sizes.push_back(std::min<size_t>(left, c.gso_size));
      }
    }
    ASSERT_EQ(segs.size(), sizes.size());
    uint32_t at = seq;
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = segs[i];
      ASSERT_EQ(s.size(), il + tl + sizes[i]);
      EXPECT_TRUE(checksums_ok(s));
      // Everything but lengths, id, checksums, sequence number and flags is the read's.
      EXPECT_EQ(Bytes(s.begin() + 6, s.begin() + (c.flow.v6() ? 40 : 10)),
                Bytes(packet.begin() + 6, packet.begin() + (c.flow.v6() ? 40 : 10)));
      if (c.flow.v6()) {
        // The IPv6 length field leaves out the 40-byte header; the IPv4 one counts the whole
        // packet.
        EXPECT_EQ(get16(&s[4]), s.size() - 40);
      } else {
        EXPECT_EQ(get16(&s[2]), s.size());
        EXPECT_EQ(get16(&s[4]), static_cast<uint16_t>(65534 + i));
      }
      const uint8_t* t = &s[il];
      EXPECT_EQ(get32(t + 4), at);
      uint8_t want = c.flags;
      // FIN and PSH belong to the end of the data and CWR to its start. For three segments with
      // all of them set, the first keeps CWR, the second has only ACK, and the last has FIN and
      // PSH.
      if (i + 1 < segs.size()) want &= ~(kFin | kPsh);
      if (i > 0) want &= ~kCwr;
      EXPECT_EQ(t[13], want);
      EXPECT_EQ(Bytes(t + 20, t + tl), c.flow.options);
      // Payload bytes depend on their stream position, so a segment cut at the wrong place fails
      // here even when its length and checksum are right.
      for (size_t k = 0; k < sizes[i]; ++k) ASSERT_EQ(t[tl + k], pattern(at + k)) << k;
      at += static_cast<uint32_t>(sizes[i]);
    }
  }
}

TEST(Splitter, CutsUsoReadsIntoDatagrams) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Flow f = v6 ? over_v6() : Flow{};
    const size_t il = ip_len(f);
    const Bytes packet = udp_packet(f, 3000, 7);
    // The header length is IP plus the 8 bytes of UDP, and 6 is the place of the checksum within
    // the UDP header.
    VnetHeader h{
        kNeedsCsum, kGsoUdpL4, static_cast<uint16_t>(il + 8), 1200, static_cast<uint16_t>(il), 6};
    Splitter splitter;
    Bytes read = device_read(packet, h);
    const auto segs = split_all(splitter, read);
    const size_t sizes[] = {1200, 1200, 600};
    ASSERT_EQ(segs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Bytes& s = segs[i];
      ASSERT_EQ(s.size(), il + 8 + sizes[i]);
      EXPECT_TRUE(checksums_ok(s));
      // The UDP length counts its own 8-byte header: 1208, 1208 and 608.
      EXPECT_EQ(get16(&s[il + 4]), 8 + sizes[i]);
      if (!v6) {
        EXPECT_EQ(get16(&s[4]), 7 + i);
      }
      // udp_packet starts its pattern at 0, so datagram i begins at position 1200 * i.
      for (size_t k = 0; k < sizes[i]; ++k) ASSERT_EQ(s[il + 8 + k], pattern(1200 * i + k));
    }
  }
}

// Nearly every ACK comes this way: one packet whose checksum the device left to us. It is completed
// where the packet lies, and nothing else of the read changes.
TEST(Splitter, CompletesChecksumsInPlaceAndPassesPlainPacketsAsTheyLie) {
  Splitter splitter;
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Flow f = v6 ? over_v6() : Flow{};
    const auto il = static_cast<uint16_t>(ip_len(f));
    // Data, a bare ACK and a datagram: the last two differ from the first in having no payload or
    // another checksum offset.
    for (const Bytes& p : {tcp_packet(f, 5, 333), tcp_packet(f, 5, 0), udp_packet(f, 77)}) {
      SCOPED_TRACE(p.size());
      const VnetHeader h{kNeedsCsum, kGsoNone, 0, 0, il, checksum_offset(ip_protocol(p))};
      Bytes read = device_read(p, h);
      ASSERT_TRUE(splitter.start(read));
      auto one = splitter.next();
      ASSERT_TRUE(one);
      EXPECT_EQ(one->data(), read.data() + kVnetHeaderSize) << "no copy";
      // The builder's packet already has its full checksum, so equality shows that the splitter
      // arrived at the same one.
      EXPECT_EQ(Bytes(one->begin(), one->end()), p);
      EXPECT_EQ(read, with_header(h, p)) << "only the checksum field changed";
      EXPECT_FALSE(splitter.next());
    }
  }
  const Bytes p = tcp_packet(Flow{}, 1, 100);
  // An empty header asks for nothing, so even the checksum field has to come through unchanged.
  Bytes read = device_read(p, {});
  ASSERT_TRUE(splitter.start(read));
  auto one = splitter.next();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->data(), read.data() + kVnetHeaderSize);
  EXPECT_EQ(one->size(), p.size());
  EXPECT_EQ(read, with_header({}, p));
  EXPECT_FALSE(splitter.next());
  // Asking again after the end still gives nothing.
  EXPECT_FALSE(splitter.next());
}

TEST(Splitter, RefusesMalformedReads) {
  const Bytes v4 = tcp_packet(Flow{}, 1, 3000), v6 = tcp_packet(over_v6(), 1, 3000);
  // Both base headers fit their packets, so each row below fails only for what it changes.
  const VnetHeader tso4{kNeedsCsum, kGsoTcpV4, 40, 1000, 20, 16};
  const VnetHeader tso6{kNeedsCsum, kGsoTcpV6, 60, 1000, 40, 16};
  struct Case {
    std::string name;
    Bytes packet;
    VnetHeader h;
  };
  auto with = [](Bytes p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  // Shifts the length field by delta while the packet keeps its size, so the two disagree by one
  // byte.
  auto v4_total = [&](int delta) {
    Bytes p = v4;
    put16(&p[2], static_cast<uint16_t>(p.size() + delta));
    return p;
  };
  // Rewrites the total length to match the shortened packet, so that the refusal has to come from
  // the header lengths. With 0x4f the IPv4 header claims 60 bytes of 40; with 0xf0 the TCP header
  // would end at byte 80 of 44.
  auto cut = [](Bytes p, size_t n, size_t at, uint8_t v) {
    p.resize(n);
    put16(&p[2], static_cast<uint16_t>(n));
    p[at] = v;
    return p;
  };
  auto h = [](VnetHeader x, auto change) {
    change(x);
    return x;
  };
  // Byte 6 set to 0x20 marks an IPv4 packet as having more fragments, and byte 32 holds the TCP
  // data offset. In the two rows without GSO, the checksum field would end behind the packet: two
  // bytes starting at its last byte do not fit.
  const std::vector<Case> cases = {
      {"unknown GSO type", v4, h(tso4, [](auto& x) { x.gso_type = 3; })},
      {"another unknown GSO type", v4, h(tso4, [](auto& x) { x.gso_type = 2; })},
      {"GSO size 0", v4, h(tso4, [](auto& x) { x.gso_size = 0; })},
      {"TCPV4 on an IPv6 packet", v6, h(tso6, [](auto& x) { x.gso_type = kGsoTcpV4; })},
      {"TCPV6 on an IPv4 packet", v4, h(tso4, [](auto& x) { x.gso_type = kGsoTcpV6; })},
      {"UDP_L4 on TCP", v4, h(tso4, [](auto& x) { x.gso_type = kGsoUdpL4; })},
      {"ECN on UDP_L4",
       udp_packet(Flow{}, 3000),
       {kNeedsCsum, kGsoUdpL4 | kGsoEcn, 28, 1000, 20, 6}},
      {"ECN without GSO", v4, h(tso4, [](auto& x) { x.gso_type = kGsoEcn; })},
      {"IPv4 total length too long", v4_total(1), tso4},
      {"IPv4 total length too short", v4_total(-1), tso4},
      {"IPv6 payload length lying", with(v6, 5, 0xff), tso6},
      {"IHL below 5", with(v4, 0, 0x44), tso4},
      {"IHL beyond the packet", cut(v4, 40, 0, 0x4f), tso4},
      {"version 5", with(v4, 0, 0x55), tso4},
      {"a fragment", with(v4, 6, 0x20), tso4},
      {"IPv6 extension header", with(v6, 6, 0), tso6},
      {"TCP data offset below 5", with(v4, 32, 0x40), tso4},
      {"TCP header beyond the packet", cut(v4, 44, 32, 0xf0), tso4},
      {"TCP header cut short", cut(v4, 39, 32, 0x50), tso4},
      {"checksum start not at TCP", v4, h(tso4, [](auto& x) { x.csum_start = 24; })},
      {"checksum offset not TCP's", v4, h(tso4, [](auto& x) { x.csum_offset = 6; })},
      {"checksum field beyond the packet",
       v4,
       {kNeedsCsum, kGsoNone, 0, 0, static_cast<uint16_t>(v4.size() - 1), 0}},
      {"checksum offset beyond the packet",
       v4,
       {kNeedsCsum, kGsoNone, 0, 0, 20, static_cast<uint16_t>(v4.size())}},
      {"empty packet", Bytes{}, tso4},
      {"shorter than an IPv4 header", Bytes(v4.begin(), v4.begin() + 19), tso4},
  };
  Splitter splitter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // with_header and not device_read, which would itself write the pseudo-header sum at the bad
    // offsets.
    Bytes read = with_header(c.h, c.packet);
    const Bytes as_read = read;
    EXPECT_FALSE(splitter.start(read));
    EXPECT_FALSE(splitter.next());
    // Refusal must come before the first write, so the read is still whole.
    EXPECT_EQ(read, as_read);
  }
  // One read is refused for being too short, the other for being a single byte over the largest
  // packet.
  Bytes short_read(9), long_read(kVnetHeaderSize + kMaxPacket + 1);
  EXPECT_FALSE(splitter.start(short_read));
  EXPECT_FALSE(splitter.start(long_read));
}

// ---- Coalescer ----

// Consecutive segments of one flow, IPv4 ids counting up as a sender's do.
std::vector<Bytes> segments(const Flow& f, uint32_t seq, std::vector<size_t> sizes,
                            uint8_t last_flags = kAck) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Only the last segment gets `last_flags`, since a flag such as PSH on an earlier one would
    // end the write there.
    out.push_back(tcp_packet(f, seq, sizes[i], i + 1 == sizes.size() ? last_flags : kAck,
                             static_cast<uint16_t>(200 + i)));
    seq += static_cast<uint32_t>(sizes[i]);
  }
  return out;
}

// A write is one packet as added, after a header that asks nothing.
void expect_alone(std::span<const uint8_t> write, const Bytes& packet) {
  // A header of zeros asks for neither a checksum nor segmentation.
  EXPECT_EQ(Bytes(write.begin(), write.begin() + kVnetHeaderSize), Bytes(kVnetHeaderSize, 0));
  EXPECT_EQ(Bytes(packet_of(write).begin(), packet_of(write).end()), packet);
}

// A write is the given segments merged: header fields, lengths, the seeded checksum, and
// segmenting it gives the segments back.
void expect_merged(std::span<const uint8_t> write, const std::vector<Bytes>& segs) {
  // A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_GE(segs.size(), 2u);
  const auto p = packet_of(write);
  const bool v6 = p[0] >> 4 == 6;
  const size_t il = v6 ? 40 : 20, tl = (p[il + 12] >> 4) * 4u;
  const VnetHeader h = header_of(write);
  EXPECT_EQ(h.flags, kNeedsCsum);
  EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
  EXPECT_EQ(h.hdr_len, il + tl);
  // The first segment's payload sets the size at which the write is cut again, so the others must
  // equal it, save a shorter last one.
  EXPECT_EQ(h.gso_size, segs[0].size() - il - tl);
  EXPECT_EQ(h.csum_start, il);
  EXPECT_EQ(h.csum_offset, 16);
  EXPECT_EQ(v6 ? get16(&p[4]) + 40u : get16(&p[2]), p.size());
  if (!v6) {
    // Summed with its checksum field included, a correct IPv4 header folds to 0.
    EXPECT_EQ(fold(add_words(p.data(), 20, 0)), 0);
  }
  // The field holds the pseudo-header sum uncomplemented, for the device to finish. fold()
  // complements, so ~ undoes that; 6 is TCP's protocol number.
  EXPECT_EQ(get16(&p[il + 16]), static_cast<uint16_t>(~fold(pseudo(p, 6, p.size() - il))));
  Splitter splitter;
  // start() needs writable bytes, and the coalescer's output must stay as it is, so the splitter
  // works on a copy.
  Bytes read(write.begin(), write.end());
  EXPECT_EQ(split_all(splitter, read), segs);
}

TEST(Coalescer, MergesConsecutiveSegmentsOfOneFlow) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const Flow opts{.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}};
    const Flow f = v6 ? over_v6(opts) : opts;
    const auto segs = segments(f, 0xffffff00, {1368, 1368, 1368, 1368, 500}, kAck | kPsh);
    Coalescer c(kTcpAndUdp);
    // Handed out after every segment: a write handed out may still grow.
    for (size_t i = 0; i < segs.size(); ++i) {
      ASSERT_TRUE(c.add(segs[i]));
      ASSERT_EQ(c.size(), 1u);
      if (i == 0) {
        expect_alone(c.output(0), segs[0]);
      } else {
        expect_merged(c.output(0), {segs.begin(), segs.begin() + static_cast<long>(i + 1)});
      }
    }
  }
}

TEST(Coalescer, KeepsEachFlowsOrderAcrossInterleavedFlows) {
  Flow a, b{.sport = 40001}, v6 = over_v6();
  const auto sa = segments(a, 1, {1000, 1000, 1000});
  const auto sb = segments(b, 9, {1000, 1000});
  const auto s6 = segments(v6, 9, {1000, 1000});
  const Bytes other = udp_packet(a, 100);
  Coalescer c(kTcpAndUdp);
  for (const Bytes* p : {&sa[0], &sb[0], &other, &s6[0], &sa[1], &sb[1], &s6[1], &sa[2]}) {
    ASSERT_TRUE(c.add(*p));
  }
  ASSERT_EQ(c.size(), 4u);
  expect_merged(c.output(0), sa);
  expect_merged(c.output(1), sb);
  expect_alone(c.output(2), other);
  expect_merged(c.output(3), s6);
}

// Cases where the second segment may not join the first's write.
TEST(Coalescer, StartsANewWriteWhenASegmentMayNotJoin) {
  Flow f;
  const Bytes first = tcp_packet(f, 1000, 1200);
  auto changed = [&](auto change, uint32_t seq = 2200, size_t payload = 1200,
                     uint8_t flags = kAck) {
    Flow g = f;
    change(g);
    return tcp_packet(g, seq, payload, flags, 201);
  };
  auto same = [](Flow&) {};
  Bytes bad_checksum = tcp_packet(f, 2200, 1200);
  bad_checksum.back() ^= 1;
  Bytes bad_ip_checksum = tcp_packet(f, 2200, 1200);
  bad_ip_checksum[10] ^= 1;
  struct Case {
    std::string name;
    Bytes second;
  };
  const std::vector<Case> cases = {
      {"a gap in the sequence", changed(same, 2201)},
      {"a retransmission", changed(same, 1000)},
      {"a larger segment", changed(same, 2200, 1201)},
      {"other options", changed([](Flow& g) {
         g.options = {1, 1, 1, 1};
       })},
      {"another ack", changed([](Flow& g) { g.ack += 1; })},
      {"another window", changed([](Flow& g) { g.window += 1; })},
      {"another TOS", changed([](Flow& g) { g.tos = 4; })},
      {"another TTL", changed([](Flow& g) { g.ttl = 63; })},
      {"DF cleared", changed([](Flow& g) { g.df = false; })},
      {"a bad TCP checksum", bad_checksum},
      {"a bad IPv4 header checksum", bad_ip_checksum},
      {"FIN", changed(same, 2200, 1200, kAck | kFin)},
      {"ECE", changed(same, 2200, 1200, kAck | 0x40)},
      {"URG", changed(same, 2200, 1200, kAck | 0x20)},
      {"no payload", changed(same, 2200, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co(kTcpAndUdp);
    ASSERT_TRUE(co.add(first));
    ASSERT_TRUE(co.add(c.second));
    ASSERT_EQ(co.size(), 2u);
    expect_alone(co.output(0), first);
    expect_alone(co.output(1), c.second);
  }
}

TEST(Coalescer, IdsMustCountUpWithAndWithoutDf) {
  for (bool df : {true, false}) {
    SCOPED_TRACE(df ? "DF" : "no DF");
    Flow f{.df = df};
    const Bytes a = tcp_packet(f, 1, 1000, kAck, 7), in_turn = tcp_packet(f, 1001, 1000, kAck, 8),
                out_of_turn = tcp_packet(f, 2001, 1000, kAck, 100);
    Coalescer c(kTcpAndUdp);
    for (const Bytes* p : {&a, &in_turn, &out_of_turn}) ASSERT_TRUE(c.add(*p));
    ASSERT_EQ(c.size(), 2u);
    expect_merged(c.output(0), {a, in_turn});
    expect_alone(c.output(1), out_of_turn);
  }
}

TEST(Coalescer, PshOrAShortSegmentEndsAWrite) {
  Flow f;
  for (uint8_t flags : {uint8_t(kAck | kPsh), kAck}) {
    SCOPED_TRACE(flags);
    // With PSH the second segment may be full-sized; without, it is short.
    const auto first = segments(f, 1, {1200, flags == kAck ? 800u : 1200u}, flags);
    const uint32_t next = 1 + 1200 + static_cast<uint32_t>(first[1].size() - 40);
    const auto later = segments(f, next, {1200, 1200});
    Coalescer c(kTcpAndUdp);
    for (const auto* v : {&first, &later}) {
      for (const auto& s : *v) ASSERT_TRUE(c.add(s));
    }
    ASSERT_EQ(c.size(), 2u);
    expect_merged(c.output(0), first);
    expect_merged(c.output(1), later);
  }
}

TEST(Coalescer, NothingOvertakesAnEarlierPacketOfItsFlow) {
  Flow f;
  const auto data = segments(f, 1, {1000, 1000});
  const Bytes pure_ack = tcp_packet(f, 2001, 0);
  const Bytes more = tcp_packet(f, 2001, 1000, kAck, 202);
  Coalescer c(kTcpAndUdp);
  for (const Bytes* p : {&data[0], &data[1], &pure_ack, &more}) ASSERT_TRUE(c.add(*p));
  ASSERT_EQ(c.size(), 3u);
  expect_merged(c.output(0), data);
  expect_alone(c.output(1), pure_ack);
  expect_alone(c.output(2), more);

  // IPv4 TCP with options could be any flow: nothing merges past it.
  const Bytes with_options = with_ip_options(tcp_packet(Flow{.src = "10.8.0.5"}, 1, 100));
  Coalescer d(kTcpAndUdp);
  for (const Bytes* p : {&data[0], &with_options, &data[1]}) ASSERT_TRUE(d.add(*p));
  ASSERT_EQ(d.size(), 3u);
  expect_alone(d.output(2), data[1]);

  // A segment with a byte past its IP length, which the kernel trims and takes: it may not join,
  // and the same segment sent again may not overtake it.
  Bytes padded = data[1];
  padded.push_back(0);
  Coalescer e(kTcpAndUdp);
  for (const Bytes* p : {&data[0], const_cast<const Bytes*>(&padded), &data[1]})
    ASSERT_TRUE(e.add(*p));
  ASSERT_EQ(e.size(), 3u);
  expect_alone(e.output(0), data[0]);
  expect_alone(e.output(1), padded);
  expect_alone(e.output(2), data[1]);
}

TEST(Coalescer, StaysWithin65535Bytes) {
  Flow f;
  const auto segs = segments(f, 1, std::vector<size_t>(46, 1448));
  Coalescer c(kTcpAndUdp);
  for (const auto& s : segs) ASSERT_TRUE(c.add(s));
  ASSERT_EQ(c.size(), 2u);
  // 20 + 20 + 45 x 1448 = 65200; one more would pass 65535.
  EXPECT_EQ(c.output(0).size(), kVnetHeaderSize + 65200);
  expect_merged(c.output(0), std::vector<Bytes>(segs.begin(), segs.begin() + 45));
  expect_alone(c.output(1), segs[45]);
}

TEST(Coalescer, DisabledWritesEveryPacketAlone) {
  const auto segs = segments(Flow{}, 1, {1000, 1000, 1000});
  Coalescer c(Joins{});
  for (const auto& s : segs) ASSERT_TRUE(c.add(s));
  ASSERT_EQ(c.size(), 3u);
  for (size_t i = 0; i < 3; ++i) expect_alone(c.output(i), segs[i]);
}

TEST(Coalescer, RefusesOnlyWhenFullAndThePacketCannotJoin) {
  Coalescer c(kTcpAndUdp);
  const auto segs = segments(Flow{}, 1, {1000, 1000});
  ASSERT_TRUE(c.add(segs[0]));
  std::vector<Bytes> others;
  for (size_t i = 1; i < Coalescer::kSlots; ++i) {
    others.push_back(udp_packet(Flow{.sport = static_cast<uint16_t>(i)}, 10));
    ASSERT_TRUE(c.add(others.back()));
  }
  ASSERT_EQ(c.size(), Coalescer::kSlots);
  EXPECT_FALSE(c.add(udp_packet(Flow{}, 10)));
  EXPECT_TRUE(c.add(segs[1]));  // joins the first write
  expect_merged(c.output(0), segs);
  EXPECT_EQ(c.size(), Coalescer::kSlots);
  c.clear();
  EXPECT_EQ(c.size(), 0u);
  ASSERT_TRUE(c.add(others[0]));
  expect_alone(c.output(0), others[0]);
}

// ---- Coalescer, UDP ----

// Datagrams of one flow of the given payload sizes, ids counting up from `id` as a sender's do,
// each payload cut from the flow's pattern where the previous one ended.
std::vector<Bytes> datagrams(const Flow& f, std::vector<size_t> sizes, uint16_t id = 300) {
  std::vector<Bytes> out;
  uint32_t pos = 0;
  for (size_t n : sizes) {
    out.push_back(udp_packet(f, n, id++, pos));
    pos += static_cast<uint32_t>(n);
  }
  return out;
}

// The packet with its bytes at `at` changed, and its checksums made right again (a packet that
// was sent that way), or left as they are (a packet damaged on the way).
Bytes changed(Bytes p, size_t at, uint8_t value, bool fix_checksums = true) {
  p[at] = value;
  if (!fix_checksums) return p;
  const size_t il = ip_len(p);
  if (p[0] >> 4 == 4) {
    put16(&p[10], 0);
    put16(&p[10], fold(add_words(p.data(), il, 0)));
  }
  const uint8_t proto = ip_protocol(p);
  const size_t at_check = il + checksum_offset(proto), l4 = p.size() - il;
  put16(&p[at_check], 0);
  uint16_t c = fold(add_words(&p[il], l4, pseudo(p, proto, l4)));
  put16(&p[at_check], proto == kUdp && c == 0 ? 0xffff : c);
  return p;
}

// A write is the given datagrams joined: header fields, lengths, the seeded checksum (by the
// word-at-a-time sum), and cutting it gives the datagrams back, checksums verifying.
void expect_udp_merged(std::span<const uint8_t> write, const std::vector<Bytes>& segs) {
  ASSERT_GE(segs.size(), 2u);
  const auto p = packet_of(write);
  const bool v6 = p[0] >> 4 == 6;
  const size_t il = v6 ? 40 : 20;
  const VnetHeader h = header_of(write);
  EXPECT_EQ(h.flags, kNeedsCsum);
  EXPECT_EQ(h.gso_type, kGsoUdpL4);
  EXPECT_EQ(h.hdr_len, il + 8);
  EXPECT_EQ(h.gso_size, segs[0].size() - il - 8);
  EXPECT_EQ(h.csum_start, il);
  EXPECT_EQ(h.csum_offset, 6);
  size_t total = il + 8;
  for (const Bytes& s : segs) total += s.size() - il - 8;
  ASSERT_EQ(p.size(), total);
  EXPECT_EQ(v6 ? get16(&p[4]) + 40u : get16(&p[2]), total);
  EXPECT_EQ(get16(&p[il + 4]), total - il);
  if (!v6) {
    EXPECT_EQ(fold(add_words(p.data(), 20, 0)), 0);
  }
  EXPECT_EQ(get16(&p[il + 6]), static_cast<uint16_t>(~fold(pseudo(p, kUdp, total - il))));
  Splitter splitter;
  Bytes read(write.begin(), write.end());
  const auto out = split_all(splitter, read);
  for (const Bytes& s : out) EXPECT_TRUE(checksums_ok(s));
  EXPECT_EQ(out, segs);
}

TEST(Coalescer, JoinsUdpDatagramsOfOneFlow) {
  const Flow v4, v6 = over_v6(), no_df{.df = false}, other{.sport = 40001};
  auto ids = [](const Flow& f, std::vector<uint16_t> list) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < list.size(); ++i) {
      out.push_back(udp_packet(f, 1000, list[i], static_cast<uint32_t>(i * 1000)));
    }
    return out;
  };
  auto then = [](std::vector<Bytes> a, std::vector<Bytes> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto four = datagrams(v4, {1200, 1200, 1200, 1200});
  const auto three = datagrams(v4, {1200, 1200, 1200});
  Bytes zero_checksum = three[1];
  put16(&zero_checksum[26], 0);
  const Bytes bad_checksum = changed(three[1], 100, three[1][100] ^ 1, false);
  const Bytes bad_ip_checksum = changed(three[1], 10, three[1][10] ^ 1, false);
  // The UDP length one short of the IP payload, its checksum right over that length: the kernel
  // takes it and drops the last byte.
  Bytes short_udp_length = three[1];
  const size_t udp_length = short_udp_length.size() - 21;
  put16(&short_udp_length[24], static_cast<uint16_t>(udp_length));
  put16(&short_udp_length[26], 0);
  put16(&short_udp_length[26], fold(add_words(&short_udp_length[20], udp_length,
                                              pseudo(short_udp_length, kUdp, udp_length))));
  // Lengths that disagree while the checksum over the whole packet verifies: the kernel drops
  // the datagram (or reads less of it), the rewritten headers would not.
  const Bytes long_udp_length = changed(three[1], 25, three[1][25] + 1);
  Bytes long_udp_and_packet = three[1];
  long_udp_and_packet.push_back(0x55);
  put16(&long_udp_and_packet[24], static_cast<uint16_t>(long_udp_and_packet.size() - 20));
  long_udp_and_packet = changed(long_udp_and_packet, 24, long_udp_and_packet[24]);
  Bytes padded = three[1];  // bytes after the IP packet: the kernel trims them
  padded.push_back(0);
  // A checksum of 0xffff where 0 verifies too, as "no checksum" (IPv4): the kernel takes it
  // unchecked, and cut again it would carry 0xffff. A payload word is chosen to get there.
  Bytes ffff_checksum = three[1];
  for (uint32_t w = 0; w <= 0xffff; ++w) {
    put16(&ffff_checksum[28], static_cast<uint16_t>(w));
    ffff_checksum = changed(ffff_checksum, 28, ffff_checksum[28]);
    if (get16(&ffff_checksum[26]) == 0xffff) break;
  }
  ASSERT_EQ(get16(&ffff_checksum[26]), 0xffff);
  Bytes zero_for_ffff = ffff_checksum;
  put16(&zero_for_ffff[26], 0);
  Bytes option_packet = with_ip_options(udp_packet(other, 100));
  Bytes fragment = changed(udp_packet(other, 100), 6, 0x20);  // MF
  Bytes flow_label = changed(datagrams(v6, {1200, 1200})[1], 3, 0x35);
  const std::vector<Bytes> tcp = segments(v4, 1, {1200, 1200});  // the same addresses and ports

  struct Case {
    std::string name;
    std::vector<Bytes> in;
    std::vector<std::vector<size_t>> writes;  // the datagrams in each write, in write order
    Joins joins = kTcpAndUdp;
  };
  const std::vector<Case> cases = {
      {"IPv4, one flow", four, {{0, 1, 2, 3}}},
      {"IPv6, one flow", datagrams(v6, {1200, 1200, 1200, 1200}), {{0, 1, 2, 3}}},
      {"a shorter last datagram ends the write",
       datagrams(v4, {1200, 1200, 500, 1200, 1200}),
       {{0, 1, 2}, {3, 4}}},
      {"a larger datagram starts a write", datagrams(v4, {1000, 1200, 1200}), {{0}, {1, 2}}},
      {"a smaller one in the middle", datagrams(v4, {1200, 1000, 1200}), {{0, 1}, {2}}},
      {"one-byte datagrams", datagrams(v6, {1, 1, 1}), {{0, 1, 2}}},
      {"64 datagrams, the most one write carries",
       datagrams(v4, std::vector<size_t>(65, 100)),
       {[] {
          std::vector<size_t> v(64);
          for (size_t i = 0; i < 64; ++i) v[i] = i;
          return v;
        }(),
        {64}}},
      // 20 + 8 + 13 x 5039 = 65535.
      {"up to 65,535 bytes",
       datagrams(v4, std::vector<size_t>(14, 5039)),
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13}}},
      {"a short last one past 65,535 bytes",
       then(datagrams(v4, std::vector<size_t>(13, 5039)), {udp_packet(v4, 1, 313, 13 * 5039)}),
       {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {13}}},
      {"interleaved flows",
       {four[0], datagrams(other, {700})[0], four[1], datagrams(other, {700, 700})[1], four[2]},
       {{0, 2, 4}, {1, 3}}},
      {"TCP on the same ports is another flow",
       {three[0], tcp[0], three[1], tcp[1]},
       {{0, 2}, {1, 3}}},
      {"a zero checksum is written alone", {three[0], zero_checksum, three[2]}, {{0}, {1}, {2}}},
      {"a zero checksum first", {zero_checksum, three[2]}, {{0}, {1}}},
      {"a zero checksum that would verify", {three[0], zero_for_ffff, three[2]}, {{0}, {1}, {2}}},
      {"a checksum of 0xffff", {three[0], ffff_checksum, three[2]}, {{0, 1, 2}}},
      {"a bad UDP checksum", {three[0], bad_checksum, three[2]}, {{0}, {1}, {2}}},
      {"a bad IPv4 header checksum", {three[0], bad_ip_checksum, three[2]}, {{0}, {1}, {2}}},
      {"a UDP length short of the packet", {three[0], short_udp_length, three[2]}, {{0}, {1}, {2}}},
      {"bytes past the IP length", {three[0], padded, three[2]}, {{0}, {1}, {2}}},
      {"a UDP length past the packet", {three[0], long_udp_length, three[2]}, {{0}, {1}, {2}}},
      {"UDP length and packet past the IP length",
       {three[0], long_udp_and_packet, three[2]},
       {{0}, {1}, {2}}},
      {"no payload", {three[0], udp_packet(v4, 0, 301), three[2]}, {{0}, {1}, {2}}},
      {"no DF, ids in turn", ids(no_df, {7, 8, 9}), {{0, 1, 2}}},
      {"no DF, an id out of turn", ids(no_df, {7, 8, 20, 21}), {{0, 1}, {2, 3}}},
      {"no DF, ids wrapping", ids(no_df, {65535, 0, 1}), {{0, 1, 2}}},
      {"DF, ids in turn", ids(v4, {7, 8, 9}), {{0, 1, 2}}},
      {"DF, every id 0", ids(v4, {0, 0, 0}), {{0}, {1}, {2}}},
      {"DF, an id out of turn", ids(v4, {7, 100, 101}), {{0}, {1, 2}}},
      {"another TTL", {three[0], datagrams(Flow{.ttl = 63}, {1200, 1200})[1]}, {{0}, {1}}},
      {"another TOS", {three[0], datagrams(Flow{.tos = 1}, {1200, 1200})[1]}, {{0}, {1}}},
      {"DF cleared", {three[0], ids(no_df, {301, 301})[1]}, {{0}, {1}}},
      {"another traffic class",
       {datagrams(v6, {1200})[0], datagrams(over_v6({.tos = 0x20}), {1200, 1200})[1]},
       {{0}, {1}}},
      {"another flow label", {datagrams(v6, {1200})[0], flow_label}, {{0}, {1}}},
      {"another hop limit",
       {datagrams(v6, {1200})[0], datagrams(over_v6({.ttl = 1}), {1200, 1200})[1]},
       {{0}, {1}}},
      {"IPv4 options close every write", {three[0], option_packet, three[1]}, {{0}, {1}, {2}}},
      {"a fragment closes every write", {three[0], fragment, three[1]}, {{0}, {1}, {2}}},
      {"an IPv4 fragment of a TCP-only device's UDP closes nothing",
       {tcp[0], fragment, tcp[1]},
       {{0, 2}, {1}},
       {.tcp = true}},
      {"a device without UDP segmentation", three, {{0}, {1}, {2}}, {.tcp = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coalescer co(c.joins);
    for (const Bytes& p : c.in) ASSERT_TRUE(co.add(p));
    ASSERT_EQ(co.size(), c.writes.size());
    for (size_t w = 0; w < c.writes.size(); ++w) {
      SCOPED_TRACE(w);
      std::vector<Bytes> want;
      for (size_t k : c.writes[w]) want.push_back(c.in[k]);
      if (want.size() == 1) {
        expect_alone(co.output(w), want[0]);
      } else if (ip_protocol(want[0]) == kTcp) {
        expect_merged(co.output(w), want);
      } else {
        expect_udp_merged(co.output(w), want);
      }
    }
  }
}

// Random runs of datagrams over flows that join and flows that do not, added in batches as the
// forwarding loop does: cutting every write gives back every datagram, and each flow's in the
// order it came (a model: one list per flow).
TEST(Coalescer, UdpRoundTripKeepsEveryDatagramInItsFlowsOrder) {
  const std::vector<Flow> flows = {Flow{}, Flow{.sport = 1, .df = false}, over_v6(),
                                   over_v6({.dport = 53})};
  std::mt19937 rng(7);
  std::vector<uint16_t> next_id(flows.size(), 1000);
  std::vector<uint32_t> pos(flows.size(), 0);
  Coalescer c(kTcpAndUdp);
  Splitter splitter;
  size_t joined = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<Bytes>> sent(flows.size()), got(flows.size());
    const size_t batch = 1 + rng() % 100;
    auto flush = [&] {
      for (size_t i = 0; i < c.size(); ++i) {
        Bytes read(c.output(i).begin(), c.output(i).end());
        if (header_of(read).gso_type != kGsoNone) ++joined;
        for (const Bytes& p : split_all(splitter, read)) {
          const bool v6 = p[0] >> 4 == 6;
          const uint16_t sport = get16(&p[v6 ? 40 : 20]), dport = get16(&p[v6 ? 42 : 22]);
          size_t f = 0;
          while (f < flows.size() &&
                 (flows[f].v6() != v6 || flows[f].sport != sport || flows[f].dport != dport)) {
            ++f;
          }
          ASSERT_LT(f, flows.size());
          got[f].push_back(p);
        }
      }
      c.clear();
    };
    for (size_t n = 0; n < batch; ++n) {
      const size_t f = rng() % flows.size();
      const size_t size = rng() % 4 == 0 ? 1 + rng() % 1200 : 1200;
      // Mostly in turn.
      const uint16_t id = static_cast<uint16_t>(next_id[f] + (rng() % 8 == 0));
      next_id[f] = static_cast<uint16_t>(id + 1);
      Bytes p = udp_packet(flows[f], size, id, pos[f]);
      pos[f] += static_cast<uint32_t>(size);
      if (rng() % 16 == 0) put16(&p[ip_len(p) + 6], 0);  // no checksum
      sent[f].push_back(p);
      if (!c.add(p)) {
        flush();
        ASSERT_TRUE(c.add(p));
      }
    }
    flush();
    for (size_t f = 0; f < flows.size(); ++f) {
      SCOPED_TRACE(f);
      ASSERT_EQ(got[f].size(), sent[f].size());
      for (size_t k = 0; k < sent[f].size(); ++k) {
        Bytes want = sent[f][k], have = got[f][k];
        if (!flows[f].v6() && flows[f].df) {  // ids and so header checksums may differ
          EXPECT_EQ(fold(add_words(have.data(), 20, 0)), 0);
          for (size_t at : {4, 5, 10, 11}) want[at] = have[at] = 0;
        }
        ASSERT_EQ(have, want) << "datagram " << k;
      }
    }
  }
  EXPECT_GT(joined, 200u) << "the runs exercised joining";
}

}  // namespace
}  // namespace vpn::offload
