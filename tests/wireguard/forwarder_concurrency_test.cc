// The forwarding loop while the control API changes things underneath (peers added and removed,
// endpoints moved, ACL rules replaced, counters read) and the index filter of the socket's
// receive looks at junk from the client's addresses from another thread while handshakes draw and
// free indexes, and the kernel's copy of the filter follows the endpoints and indexes (its counts
// folded on the loop's ticks); on a plain TUN device and on one with virtio-net headers (packets
// for the device held for coalescing). Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loop_fixture.h"
#include "wireguard/index_filter.h"
#include "wireguard/kernel_filter.h"

namespace vpn::wireguard {
namespace {

using testing::ipv4;
using testing::virt;

class ForwarderConcurrency : public testing::LoopFixture,
                             public ::testing::WithParamInterface<TunMode> {
 protected:
  ForwarderConcurrency() { tun_mode_ = GetParam(); }
};

TEST_P(ForwarderConcurrency, LoopAndControlApiTogether) {
  add_client({"10.8.0.2/32"});
  std::atomic<bool> stop{false};
  const std::string client_key = client_entry()->key;

  std::thread control([&] {
    uint8_t i = 0;
    while (!stop.load()) {
      ++i;
      crypto::Bytes32 other{};
      other[0] = static_cast<uint8_t>(i % 8 + 1);
      table_->add_peer(testing::key(kNode), other,
                       {peer::make_v4_route(*peer::parse_v4_cidr("10.8.1.0/24"))}, {},
                       virt(5, static_cast<uint16_t>(2000 + i)), 0);
      acl_->rules_v4.insert(client_key, {{0x0a080100u, 0xffffff00u, i % 2 == 0}, {0, 0, true}});
      if (auto e = table_->get(client_key)) {
        (void)e->rx_bytes.load(std::memory_order_relaxed);
        (void)e->last_handshake.load(std::memory_order_relaxed);
      }
      (void)metrics_->handshakes.load(std::memory_order_relaxed);
      table_->remove_peer(base64::encode(other));
      if (i % 16 == 0) acl_->clear_peer(client_key);
    }
  });

  // The kernel's filter on a socket of its own (nothing is sent to it): its copies change from the
  // control thread (endpoints), the loop (roaming, indexes) and the reader's thread alike.
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto kernel = KernelIndexFilter::attach(socket.get(), table_);
  if (kernel) fwd_->after_tick([k = kernel->get(), m = metrics_.get()] { k->fold_counts(*m); });

  std::thread reader([&] {
    IndexFilter filter(table_, metrics_);
    std::vector<uint8_t> junk(64, 0);
    wgproto::store32(junk.data(), wgproto::kTypeTransport);
    for (uint32_t i = 0; !stop.load(); ++i) {
      wgproto::store32(junk.data() + wgproto::transport::kReceiver, i * 2654435761u);
      (void)filter.admit(junk, virt(2 + i % 2));
    }
  });

  for (int round = 0; round < 150; ++round) {
    client_send(ipv4("10.8.0.2", "10.8.1.7"), virt(2 + round % 2));  // roams between two ports
    fwd_->send_from_tun(ipv4("10.8.0.1", "10.8.0.2"));
    fwd_->send_from_tun(ipv4("10.8.0.1", "10.8.1.9"));  // the peer the control thread churns
    fwd_->tick_all();
    pump(virt(2 + round % 2));
    (void)tun_written();
  }
  stop.store(true);
  control.join();
  reader.join();
  fwd_->after_tick(nullptr);
  EXPECT_GT(client_entry()->rx_bytes.load(), 0u);
  EXPECT_GE(metrics_->handshakes.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ForwarderConcurrency,
                         ::testing::Values(TunMode::kPlain, TunMode::kVnetTsoUso),
                         [](const auto& info) {
                           return info.param == TunMode::kPlain ? "Plain" : "Offload";
                         });

}  // namespace
}  // namespace vpn::wireguard
