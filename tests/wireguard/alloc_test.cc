// The forwarding path allocates nothing per packet once warm: a client session talks to the node
// over real loopback UDP sockets (reader batch -> inbound queue -> loop -> TUN, and TUN -> loop ->
// a batched send), and every heap allocation of the binary is counted while packets flow both
// ways, one at a time and in bursts that leave as one send batch.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "../common/alloc_counter.h"
#include "../common/loopback_udp.h"
#include "loop_fixture.h"

namespace vpn::wireguard::testing {
namespace {

using test_udp::local_of;
using test_udp::loopback_udp;

class UdpPath : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    UniqueFd node = loopback_udp();
    node_fd_ = node.get();
    node_addr_ = local_of(node_fd_);
    hub_.set_udp_socket(std::move(node));
    client_sock_ = loopback_udp();
    client_addr_ = local_of(client_sock_.get());
    add_client({"10.8.0.2/32"}, client_addr_);
  }

  // Client -> node: one datagram on the wire, read by the reader, handled by the loop.
  bool client_to_node(std::span<const uint8_t> d) {
    return test_udp::send_datagram(client_sock_.get(), d, node_addr_) &&
           reader_.read(hub_, node_fd_) && fwd_->poll_inbound(now_);
  }

  // Node -> client: one datagram read from the client's socket and decapsulated.
  wgproto::Output client_receive() {
    ssize_t n = ::recv(client_sock_.get(), wire_.data(), wire_.size(), 0);
    if (n <= 0) return {wgproto::OutKind::kError, 0};
    return client_->decapsulate(std::span<const uint8_t>(wire_.data(), static_cast<size_t>(n)),
                                plain_);
  }

  // One round: client -> node -> TUN, then TUN -> node -> client. False on any surprise.
  bool round_trip(const std::vector<uint8_t>& up, const std::vector<uint8_t>& down) {
    wgproto::Output o = client_->encapsulate(up, sealed_);
    if (o.kind != wgproto::OutKind::kToNetwork) return false;
    if (!client_to_node(std::span<const uint8_t>(sealed_.data(), o.size))) return false;
    if (::recv(tun_host_.get(), tun_.data(), tun_.size(), 0) != static_cast<ssize_t>(up.size())) {
      return false;
    }
    if (::send(tun_host_.get(), down.data(), down.size(), 0) != static_cast<ssize_t>(down.size())) {
      return false;
    }
    if (!fwd_->poll_tun()) return false;
    return client_receive().kind == wgproto::OutKind::kToTunnelV4;
  }

  // TUN -> node -> client for all of `packets` at once: one poll_tun seals them and sends them as
  // one batch (equal sizes to one endpoint: one GSO send); the client gets each, in order.
  bool burst(const std::vector<std::vector<uint8_t>>& packets) {
    for (const auto& p : packets) {
      if (::send(tun_host_.get(), p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) {
        return false;
      }
    }
    if (!fwd_->poll_tun()) return false;
    for (const auto& p : packets) {
      wgproto::Output o = client_receive();
      if (o.kind != wgproto::OutKind::kToTunnelV4 || o.size != p.size() ||
          !std::equal(p.begin(), p.end(), plain_.begin())) {
        return false;
      }
    }
    return true;
  }

  int node_fd_ = -1;
  peer::Endpoint node_addr_, client_addr_;
  UniqueFd client_sock_;
  packet_chan::BatchReader reader_;
  std::vector<uint8_t> wire_ = std::vector<uint8_t>(65535), plain_ = std::vector<uint8_t>(65535),
                       sealed_ = std::vector<uint8_t>(65535), tun_ = std::vector<uint8_t>(65535);
};

TEST_F(UdpPath, SteadyForwardingDoesNotAllocate) {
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
  ASSERT_GT(::recv(tun_host_.get(), tun_.data(), tun_.size(), 0), 0);

  const auto up_small = ipv4("10.8.0.2", "10.8.0.1", 44);
  const auto up_large = ipv4("10.8.0.2", "10.8.0.1", 1400);
  const auto down_small = ipv4("10.8.0.1", "10.8.0.2", 44);
  const auto down_large = ipv4("10.8.0.1", "10.8.0.2", 1400);
  // Eight packets (a TUN socket pair queues ten), each with its number in its last byte.
  std::vector<std::vector<uint8_t>> burst_packets(8, down_large);
  for (size_t i = 0; i < burst_packets.size(); ++i) burst_packets[i].back() = static_cast<uint8_t>(i);
  auto rounds = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (!round_trip(i % 2 ? up_large : up_small, i % 3 ? down_large : down_small)) return false;
      if (i % 10 == 0 && !burst(burst_packets)) return false;
    }
    return true;
  };
  ASSERT_TRUE(rounds(50));  // warm: queue slots, per-thread state
  const uint64_t before = g_allocations.load();
  ASSERT_TRUE(rounds(1000));
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_GT(client_entry()->rx_bytes.load(), 0u);
}

}  // namespace
}  // namespace vpn::wireguard::testing
