// The forwarding path allocates nothing per packet once warm: a client session talks to the node
// over real loopback UDP sockets (the loop's socket receive and its index filter -> inbound queue
// -> loop -> TUN, and TUN -> loop -> a batched send), and every heap allocation of the binary is
// counted while packets flow both ways, one at a time and in bursts that leave as one send batch,
// and while the filter drops junk from the client's address. With virtio-net headers the bursts
// are a super-packet the loop splits and a run of segments it coalesces.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "../common/alloc_counter.h"
#include "../common/loopback_udp.h"
#include "../offload/test_packets.h"
#include "loop_fixture.h"
#include "wireguard/index_filter.h"

namespace vpn::wireguard::testing {
namespace {

using test_udp::local_of;
using test_udp::loopback_udp;
using namespace offload::test;  // NOLINT: the packet builders

class UdpPath : public LoopFixture, public ::testing::WithParamInterface<TunMode> {
 protected:
  UdpPath() { tun_mode_ = GetParam(); }
  bool vnet() const { return tun_mode_ != TunMode::kPlain; }

  void SetUp() override {
    LoopFixture::SetUp();
    UniqueFd node = loopback_udp();
    node_addr_ = local_of(node.get());
    hub_.set_udp_socket(std::move(node));
    client_sock_ = loopback_udp();
    client_addr_ = local_of(client_sock_.get());
    add_client({"10.8.0.2/32"}, client_addr_);
    fwd_->read_socket(std::make_shared<IndexFilter>(table_, metrics_));
  }

  // Client -> node: one datagram on the wire, read by the reader, handled by the loop.
  bool client_to_node(std::span<const uint8_t> d) {
    return test_udp::send_datagram(client_sock_.get(), d, node_addr_) &&
           fwd_->poll_socket() && fwd_->poll_inbound(now_);
  }

  // A transport message naming no live index, from the client's own address: the filter drops it
  // and counts it; the loop never sees it.
  bool junk_dropped() {
    std::vector<uint8_t>& junk = sealed_;
    std::fill(junk.begin(), junk.begin() + 96, 0x5a);
    wgproto::store32(junk.data(), wgproto::kTypeTransport);
    wgproto::store32(junk.data() + wgproto::transport::kReceiver, unused_index());
    const uint64_t errors = metrics_->decrypt_errors.load();
    return test_udp::send_datagram(client_sock_.get(), {junk.data(), 96}, node_addr_) &&
           fwd_->poll_socket() && !fwd_->poll_inbound(now_) &&
           metrics_->decrypt_errors.load() == errors + 1;
  }

  // Node -> client: one datagram read from the client's socket and decapsulated.
  wgproto::Output client_receive() {
    ssize_t n = ::recv(client_sock_.get(), wire_.data(), wire_.size(), 0);
    if (n <= 0) return {wgproto::OutKind::kError, 0};
    return client_->decapsulate(std::span<const uint8_t>(wire_.data(), static_cast<size_t>(n)),
                                plain_);
  }

  // Client -> node -> TUN for all of `packets` (sent together, read as one batch by the reader);
  // the device gets `writes` writes, the last `last_size` bytes long.
  bool client_burst(std::span<const std::vector<uint8_t>> packets, size_t writes,
                    size_t last_size) {
    for (const auto& p : packets) {
      wgproto::Output o = client_->encapsulate(p, sealed_);
      if (o.kind != wgproto::OutKind::kToNetwork ||
          !test_udp::send_datagram(client_sock_.get(), {sealed_.data(), o.size}, node_addr_)) {
        return false;
      }
    }
    if (!fwd_->poll_socket()) return false;
    while (fwd_->poll_inbound(now_)) {
    }
    fwd_->flush_tun();
    ssize_t n = 0;
    for (size_t i = 0; i < writes; ++i) {
      n = ::recv(tun_host_.get(), tun_.data(), tun_.size(), 0);
      if (n <= 0) return false;
    }
    return n == static_cast<ssize_t>(last_size) &&
           ::recv(tun_host_.get(), tun_.data(), tun_.size(), 0) < 0;
  }

  // What one read of the device gives for `packet`: a header first in the header modes.
  std::vector<uint8_t> read_of(const std::vector<uint8_t>& packet) const {
    return vnet() ? with_header({}, packet) : packet;
  }
  bool device_sends(std::span<const uint8_t> read) {
    return ::send(tun_host_.get(), read.data(), read.size(), 0) ==
           static_cast<ssize_t>(read.size());
  }

  // One round: client -> node -> TUN, then TUN -> node -> client. False on any surprise.
  bool round_trip(const std::vector<uint8_t>& up, const std::vector<uint8_t>& down_read) {
    const size_t header = vnet() ? offload::kVnetHeaderSize : 0;
    if (!client_burst({&up, 1}, 1, header + up.size())) return false;
    if (!device_sends(down_read) || !fwd_->poll_tun()) return false;
    return client_receive().kind == wgproto::OutKind::kToTunnelV4;
  }

  // TUN -> node -> client for all of `packets` at once: one poll_tun seals them and sends them as
  // one batch (equal sizes to one endpoint: one GSO send); the client gets each, in order. In the
  // header modes the device hands them over as one super-packet, `super_read`.
  bool burst(const std::vector<std::vector<uint8_t>>& packets,
             const std::vector<uint8_t>& super_read) {
    if (vnet()) {
      if (!device_sends(super_read)) return false;
    } else {
      for (const auto& p : packets) {
        if (!device_sends(p)) return false;
      }
    }
    if (!fwd_->poll_tun()) return false;
    // The IPv4 header of a segment cut from a super-packet is the splitter's (its identification).
    const long from = vnet() ? 20 : 0;
    for (const auto& p : packets) {
      wgproto::Output o = client_receive();
      if (o.kind != wgproto::OutKind::kToTunnelV4 || o.size != p.size() ||
          !std::equal(p.begin() + from, p.end(), plain_.begin() + from)) {
        return false;
      }
    }
    return true;
  }

  peer::Endpoint node_addr_, client_addr_;
  UniqueFd client_sock_;
  std::vector<uint8_t> wire_ = std::vector<uint8_t>(65535), plain_ = std::vector<uint8_t>(65535),
                       sealed_ = std::vector<uint8_t>(65535), tun_ = std::vector<uint8_t>(70000);
};

TEST_P(UdpPath, SteadyForwardingDoesNotAllocate) {
  using alloc_count::g_allocations;
  if (!alloc_count::openssl_allocations_counted()) {
    GTEST_SKIP() << "OpenSSL allocated before the counter was installed";
  }
  // Handshake over the wire: initiation -> response -> the client's queued packet confirms it.
  const auto first = ipv4("10.8.0.2", "10.8.0.1", 32);
  wgproto::Output init = client_->encapsulate(first, sealed_);
  ASSERT_EQ(init.kind, wgproto::OutKind::kToNetwork);
  ASSERT_TRUE(client_to_node(std::span<const uint8_t>(sealed_.data(), init.size)));
  wgproto::Output r = client_receive();
  ASSERT_EQ(r.kind, wgproto::OutKind::kToNetwork) << "the client sends its queued packet";
  ASSERT_TRUE(client_to_node(std::span<const uint8_t>(plain_.data(), r.size)));
  fwd_->flush_tun();
  ASSERT_GT(::recv(tun_host_.get(), tun_.data(), tun_.size(), 0), 0);

  const Flow up{"10.8.0.2", "10.8.0.1", 5201, 40000}, down{"10.8.0.1", "10.8.0.2"};
  const auto up_small = tcp_packet(up, 1, 44, kAck);
  const auto up_large = udp_packet(up, 1400);
  const auto down_small = read_of(ipv4("10.8.0.1", "10.8.0.2", 44));
  const auto down_large = read_of(ipv4("10.8.0.1", "10.8.0.2", 1400));
  // Eight packets (a TUN socket pair queues ten): TCP segments of one flow, which the header
  // modes take as one super-packet from the device, and give to it as one.
  std::vector<std::vector<uint8_t>> segments;
  for (uint32_t i = 0; i < 8; ++i) segments.push_back(tcp_packet(down, i * 1348, 1348, kAck));
  const auto super = tso_read(down, 0, 8 * 1348, 1348);
  std::vector<std::vector<uint8_t>> up_segments;
  for (uint32_t i = 0; i < 8; ++i) {
    up_segments.push_back(tcp_packet(up, i * 1348, 1348, kAck, static_cast<uint16_t>(100 + i)));
  }
  const size_t up_writes = tun_mode_ == TunMode::kVnetTsoUso ? 1 : 8;
  const size_t up_last =
      tun_mode_ == TunMode::kVnetTsoUso ? 10 + 40 + 8 * 1348 : (vnet() ? 10 : 0) + 40 + 1348;
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!round_trip(i % 2 ? up_large : up_small, i % 3 ? down_large : down_small)) return false;
      if (i % 10 == 0 && !burst(segments, super)) return false;
      if (i % 10 == 5 && !client_burst(up_segments, up_writes, up_last)) return false;
      if (i % 10 == 7 && !junk_dropped()) return false;
    }
    return true;
  };
  ASSERT_TRUE(rounds(50));  // warm: queue slots, per-thread state
  const uint64_t before = g_allocations.load();
  ASSERT_TRUE(rounds(1000));
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_GT(client_entry()->rx_bytes.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpPath,
                         ::testing::Values(TunMode::kPlain, TunMode::kVnetTsoUso,
                                           TunMode::kVnetHeader),
                         [](const auto& info) {
                           switch (info.param) {
                             case TunMode::kPlain:
                               return "Plain";
                             case TunMode::kVnetHeader:
                               return "HeaderOnly";
                             default:
                               return "Offload";
                           }
                         });

}  // namespace
}  // namespace vpn::wireguard::testing
