// The forwarding loop on a TUN device with virtio-net headers: super-packets the device hands over
// reach the peer as ordinary packets with their checksums, packets from a peer reach the device
// coalesced per TCP flow, and the checks of the plain path still hold on both sides.
#include <gtest/gtest.h>

#include <algorithm>

#include "../offload/test_packets.h"
#include "loop_fixture.h"

namespace vpn::wireguard {
namespace {

using namespace testing;        // NOLINT: the fixture
using namespace offload::test;  // NOLINT: the packet builders
using offload::kGsoNone;
using offload::kGsoTcpV4;
using offload::kGsoTcpV6;
using offload::kNeedsCsum;
using offload::VnetHeader;

// Drives the forwarding loop from both of its ends. For the downward direction a test writes a
// header and packet into the host end of the device, polls the loop and compares what the client
// decrypts. For the upward direction the client seals packets, the loop takes them from its
// inbound queue, and the test inspects the writes the device got. SetUp completes a handshake
// first, so every test starts with a live session and no leftover packets. The flows named down
// run from node to client, the ones named up from client to node.
const Flow kDown4{"10.8.0.1", "10.8.0.2"};
const Flow kDown6{"fd00:66::1", "fd00:66::a08:2"};
const Flow kUp4{"10.8.0.2", "10.8.0.1", 5201, 40000};
const Flow kUp6{"fd00:66::a08:2", "fd00:66::1", 5201, 40000};

class VnetForwarder : public LoopFixture {
 protected:
  // The mode is set in the constructor because GoogleTest calls SetUp only afterwards, so it is in
  // place when the base SetUp runs.
  explicit VnetForwarder(TunMode mode = TunMode::kVnetTsoUso) { tun_mode_ = mode; }

  void SetUp() override {
    LoopFixture::SetUp();
    // One IPv4 and one IPv6 address, since the tests send flows of both families through the same
    // peer.
    add_client({"10.8.0.2/32", "fd00:66::a08:2/128"});
    client_send(ipv4("10.8.0.2", "10.8.0.1"), virt(2));  // handshake
    // Reading the handshake's packet here also takes it off the device, so a later tun_written()
    // returns only the test's own writes.
    ASSERT_EQ(tun_written().size(), 1u);
    client_received_.clear();
  }

  // One read of the device.
  void device_hands_over(const std::vector<uint8_t>& read) {
    // One send stands for one device read, so header and packet must go in a single call. A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(::send(tun_host_.get(), read.data(), read.size(), 0),
              static_cast<ssize_t>(read.size()));
    ASSERT_TRUE(fwd_->poll_tun());
  }

  // Every packet the client has decrypted since the last call.
  std::vector<std::vector<uint8_t>> client_gets() {
    // Pumps until the sink is empty, but at most 20 times, so traffic that never settles fails the
    // test instead of hanging it.
    for (int i = 0; i < 20 && !sink_->got.empty(); ++i) pump(virt(2));
    // The exchange empties the member, so the next call starts from nothing.
    return std::exchange(client_received_, {});
  }

  // The client's packets arrive in one inbound batch (the queue, then the loop's step 2).
  void client_batch(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<uint8_t> sealed(65535);
    for (const auto& p : packets) {
      auto r = client_->encapsulate(p, sealed);
      ASSERT_EQ(r.kind, wgproto::OutKind::kToNetwork);
      // All packets are queued before the first poll below, which is what gives the loop a batch
      // to coalesce.
      hub_.push_inbound(std::span<const uint8_t>(sealed.data(), r.size), virt(2), now_);
    }
    // Each queued packet must account for one successful poll, including those the loop later
    // refuses to write.
    size_t popped = 0;
    while (fwd_->poll_inbound(now_)) ++popped;
    EXPECT_EQ(popped, packets.size());
  }
};

TEST_F(VnetForwarder, SuperPacketReachesThePeerAsSegmentsWithChecksums) {
  struct Case {
    std::string_view name;
    Flow flow;
    size_t payload;
    uint16_t mss;
  };
  // Segment counts are the payload divided by the mss, rounded up: 4097 / 1360 gives 4 with 17
  // bytes in the last, 5360 / 1340 gives 4, 65495 / 500 gives 131, and 900 / 1340 gives 1.
  const Case cases[] = {
      {"IPv4, last segment short", kDown4, 3 * 1360 + 17, 1360},
      {"IPv6, whole segments", kDown6, 4 * 1340, 1340},
      {"IPv4, more segments than a send batch", kDown4, 65535 - 40, 500},
      {"IPv6, payload within one segment", kDown6, 900, 1340},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unsplit packet is the reference for addresses and payload; it is never sent itself.
    const auto packet = tcp_packet(c.flow, 1000, c.payload, kAck | kPsh);
    const uint64_t tx_before = metrics_->tx_bytes.load();
    device_hands_over(tso_read(c.flow, 1000, c.payload, c.mss, kAck | kPsh));
    auto got = client_gets();
    ASSERT_EQ(got.size(), (c.payload + c.mss - 1) / c.mss);
    const size_t ip = ip_len(packet);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& s = got[i];
      ASSERT_GT(s.size(), ip + 20);
      // Cannot underflow: the count asserted above keeps i * mss below the payload.
      const size_t seg = std::min<size_t>(c.mss, c.payload - i * c.mss);
      EXPECT_EQ(s.size(), ip + 20 + seg) << "segment " << i;
      EXPECT_TRUE(checksums_ok(s)) << "segment " << i;
      // Addresses start at byte 12 in IPv4 and byte 8 in IPv6. The bytes before them hold the
      // length, and in IPv4 the header checksum, which differ from the unsplit packet.
      const long addrs = ip == 20 ? 12 : 8;  // the addresses, to the end of the IP header
      EXPECT_TRUE(
          std::equal(s.begin() + addrs, s.begin() + static_cast<long>(ip), packet.begin() + addrs));
      // The sequence number is at byte 4 of the TCP header and advances by the payload already
      // sent: segment 3 of the first case starts at 1000 + 3 * 1360 = 5080.
      EXPECT_EQ(get32(&s[ip + 4]), 1000 + i * c.mss) << "sequence number of segment " << i;
      // Byte 13 of the TCP header holds the flags.
      EXPECT_EQ(s[ip + 13] & kPsh, i + 1 == got.size() ? kPsh : 0) << "PSH on the last only";
      joined.insert(joined.end(), s.begin() + static_cast<long>(ip + 20), s.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), packet.begin() + ip + 20, packet.end()));
    EXPECT_EQ(joined.size(), c.payload);
    // Strictly more than the payload, because headers count too; the exact overhead is left open.
    EXPECT_GT(metrics_->tx_bytes.load() - tx_before, c.payload) << "every segment counted";
  }
}

// A poll stops after the read that reaches a send batch of packets, so that a device handing over
// super-packets without a break still leaves the loop time for the inbound side.
TEST_F(VnetForwarder, PollEndsWithTheReadThatFillsASendBatch) {
  // Each read splits into 100 segments of 600 bytes. Both are waiting before the first poll, so a
  // poll that failed to stop would deliver 200.
  for (int i = 0; i < 2; ++i) {
    const auto read = tso_read(kDown4, 1, 100 * 600, 600);
    ASSERT_EQ(::send(tun_host_.get(), read.data(), read.size(), 0),
              static_cast<ssize_t>(read.size()));
  }
  for (int i = 0; i < 3; ++i) {
    const auto read = with_header({}, udp_packet(kDown4, 40));
    ASSERT_EQ(::send(tun_host_.get(), read.data(), read.size(), 0),
              static_cast<ssize_t>(read.size()));
  }
  ASSERT_TRUE(fwd_->poll_tun());
  EXPECT_EQ(client_gets().size(), 100u);
  ASSERT_TRUE(fwd_->poll_tun());
  EXPECT_EQ(client_gets().size(), 100u);
  ASSERT_TRUE(fwd_->poll_tun());
  EXPECT_EQ(client_gets().size(), 3u) << "small reads: all that wait";
  // False means that no read was waiting.
  EXPECT_FALSE(fwd_->poll_tun());
}

TEST_F(VnetForwarder, PacketAskingForItsChecksumGetsIt) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> packet;
  };
  const Case cases[] = {
      {"TCP over IPv4", tcp_packet(kDown4, 5, 300)},
      {"UDP over IPv6", udp_packet(kDown6, 1200)},
      {"UDP over IPv4, odd length", udp_packet(kDown4, 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Summing starts where the IP header ends, and the offset counts from there: for TCP over IPv4
    // the field is at 20 + 16 = 36.
    const uint16_t start = static_cast<uint16_t>(ip_len(c.packet));
    device_hands_over(device_read(
        c.packet, {kNeedsCsum, kGsoNone, 0, 0, start, checksum_offset(ip_protocol(c.packet))}));
    auto got = client_gets();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.packet) << "the checksum completed, nothing else changed";
  }
  // A header that asks nothing passes the packet as it is.
  auto plain = udp_packet(kDown4, 40);
  device_hands_over(with_header({}, plain));
  EXPECT_EQ(client_gets(), std::vector<std::vector<uint8_t>>{plain});
}

TEST_F(VnetForwarder, MalformedReadIsDroppedUncounted) {
  auto tcp = tcp_packet(kDown4, 1, 2000);
  struct Case {
    std::string_view name;
    std::vector<uint8_t> read;
  };
  // The second case puts the field at 2036 + 16 = 2052 in a packet of 2040 bytes. The others each
  // contradict the packet or leave out a value that splitting needs.
  const Case cases[] = {
      {"shorter than the header", {0, 0, 0, 0, 0}},
      {"checksum field past the end",
       with_header({kNeedsCsum, kGsoNone, 0, 0, static_cast<uint16_t>(tcp.size() - 4), 16}, tcp)},
      {"unknown segmentation type", with_header({kNeedsCsum, 0x7, 40, 1000, 20, 16}, tcp)},
      {"segmentation without a segment size",
       with_header({kNeedsCsum, kGsoTcpV4, 40, 0, 20, 16}, tcp)},
      {"IPv4 segmentation of an IPv6 packet",
       with_header({kNeedsCsum, kGsoTcpV4, 60, 1000, 40, 16}, tcp_packet(kDown6, 1, 3000))},
  };
  const uint64_t tx = metrics_->tx_bytes.load(), peer_tx = client_entry()->tx_bytes.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::send(tun_host_.get(), c.read.data(), c.read.size(), 0),
              static_cast<ssize_t>(c.read.size()));
    // True reports that a read was taken, not that a packet was forwarded.
    EXPECT_TRUE(fwd_->poll_tun()) << "the read is consumed";
    EXPECT_TRUE(sink_->got.empty());
    EXPECT_EQ(metrics_->tx_bytes.load(), tx);
    EXPECT_EQ(metrics_->encrypt_errors.load(), 0u);
    EXPECT_EQ(client_entry()->tx_bytes.load(), peer_tx);
  }
  // Shows that the bad reads left nothing behind that would spoil a later one.
  device_hands_over(with_header({}, udp_packet(kDown4, 40)));
  EXPECT_EQ(client_gets().size(), 1u) << "the next good read goes through";
}

// Segments of one TCP flow from the client, one batch: the device takes them as one super-packet
// when it offered TCP segmentation, one write each otherwise; everything else goes as it came.
class Coalescing : public VnetForwarder, public ::testing::WithParamInterface<TunMode> {
 protected:
  Coalescing() : VnetForwarder(GetParam()) {}
};

TEST_P(Coalescing, SegmentsOfOneFlowLeaveInOneWrite) {
  const bool coalesce = GetParam() != TunMode::kVnetHeader;
  for (const Flow& f : {kUp4, kUp6}) {
    const bool v6 = f.v6();
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<std::vector<uint8_t>> batch;
    for (uint32_t i = 0; i < 5; ++i) {
      batch.push_back(tcp_packet(f, 100 + i * 1200, 1200, kAck, static_cast<uint16_t>(100 + i)));
    }
    const auto udp = udp_packet(f, 300);
    batch.push_back(udp);
    client_batch(batch);

    auto written = tun_written();
    ASSERT_EQ(written.size(), coalesce ? 2u : batch.size());
    size_t tcp_writes = 0;
    std::vector<uint8_t> tcp_payload;
    for (const auto& w : written) {
      ASSERT_GT(w.size(), 10u);
      const VnetHeader h = header_of(w);
      std::span<const uint8_t> packet(w.begin() + 10, w.end());
      if (ip_protocol(packet) == kUdp) {
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.gso_type, kGsoNone);
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), udp.begin(), udp.end()));
        continue;
      }
      ++tcp_writes;
      if (coalesce) {
        EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
        EXPECT_EQ(h.gso_size, 1200);
      } else {
        EXPECT_EQ(h.gso_type, kGsoNone);
        EXPECT_TRUE(checksums_ok(packet));
      }
      const size_t at = ip_len(packet) + 20;
      tcp_payload.insert(tcp_payload.end(), packet.begin() + static_cast<long>(at), packet.end());
    }
    EXPECT_EQ(tcp_writes, coalesce ? 1u : 5u);
    ASSERT_EQ(tcp_payload.size(), 5u * 1200);
    for (size_t i = 0; i < tcp_payload.size(); ++i) {
      ASSERT_EQ(tcp_payload[i], pattern(static_cast<uint32_t>(100 + i)))
          << "byte " << i << " in order";
    }
  }
}

TEST_P(Coalescing, RefusedPacketsNeverReachTheDevice) {
  acl_->rules_v4.insert(client_entry()->key, {{0x0a080003u, 0xffffffffu, false}});  // deny .3
  const Flow allowed{"10.8.0.2", "10.8.0.4"};
  const Flow denied{"10.8.0.2", "10.8.0.3"};
  const Flow spoofed{"10.8.0.9", "10.8.0.4"};  // outside the client's allowed IPs
  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; i < 4; ++i) {
    batch.push_back(tcp_packet(allowed, i * 1000, 1000, kAck, static_cast<uint16_t>(100 + i)));
    batch.push_back(tcp_packet(denied, i * 1000, 1000, kAck));
    batch.push_back(tcp_packet(spoofed, i * 1000, 1000, kAck));
  }
  const uint64_t rx_before = client_entry()->rx_bytes.load();
  client_batch(batch);
  EXPECT_GT(client_entry()->rx_bytes.load(), rx_before) << "counted whether written or not";
  size_t bytes = 0;
  for (const auto& w : tun_written()) {
    std::span<const uint8_t> packet(w.begin() + 10, w.end());
    EXPECT_EQ(get32(&packet[16]), 0x0a080004u);
    EXPECT_EQ(get32(&packet[12]), 0x0a080002u);
    bytes += packet.size() - 40;
  }
  EXPECT_EQ(bytes, 4000u) << "the allowed flow, whole";
}

INSTANTIATE_TEST_SUITE_P(Modes, Coalescing,
                         ::testing::Values(TunMode::kVnetTsoUso, TunMode::kVnetHeader),
                         [](const auto& info) {
                           // GoogleTest appends this to the test name, so it must be unique per
                           // mode and free of spaces and punctuation.
                           return info.param == TunMode::kVnetHeader ? "HeaderOnly" : "Offload";
                         });

}  // namespace
}  // namespace vpn::wireguard
