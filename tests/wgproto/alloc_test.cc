// Steady-state transport allocates nothing: every heap allocation in this test binary, by the C++
// runtime or by OpenSSL, is counted while established sessions exchange packets.
#include <gtest/gtest.h>

#include "../common/alloc_counter.h"
#include "test_util.h"
#include "wgproto/session.h"

namespace vpn::wgproto {
namespace {

TEST(SteadyState, TransportAndTicksDoNotAllocate) {
  using vpn::alloc_count::g_allocations;
  // If OpenSSL allocated first, its allocations go uncounted and a zero result would prove
  // nothing.
  if (!vpn::alloc_count::openssl_allocations_counted()) {
    GTEST_SKIP() << "OpenSSL allocated before the counter was installed";
  }
  auto clock = std::make_shared<testing::FakeClock>();
  SecretKey ka{testing::arr<32>("11")}, kb{testing::arr<32>("22")};
  Session a(ka, *crypto::x25519_public(kb), std::nullopt, 25, clock);
  Session b(kb, *crypto::x25519_public(ka), std::nullopt, 0, clock);
  // Output buffers are created up front and reused, so the packet loop itself needs no heap.
  std::vector<uint8_t> buf_a(65535), buf_b(65535);
  std::vector<uint8_t> small(64, 1), large(1420, 2);
  // Writes the start of an IPv4 header: version 4 with a 20-byte header, then the total length in
  // big-endian order. For 1420 bytes the length is 05 8c.
  for (auto* p : {&small, &large}) {
    (*p)[0] = 0x45;
    (*p)[2] = static_cast<uint8_t>(p->size() >> 8);
    (*p)[3] = static_cast<uint8_t>(p->size());
  }
  // The first packet triggers the handshake: a's message goes to b, b's reply to a, and a's next
  // output must open at b as a tunnel packet.
  Output o = a.encapsulate(small, buf_a);
  o = b.decapsulate({buf_a.data(), o.size}, buf_b);
  o = a.decapsulate({buf_b.data(), o.size}, buf_a);
  ASSERT_EQ(b.decapsulate({buf_a.data(), o.size}, buf_b).kind, OutKind::kToTunnelV4);

  // Sends one packet each way per round, alternating sizes, then moves time on by 50 ms. The 1010
  // rounds cover 50.5 seconds, below WireGuard's 120-second rekey time, so no new handshake falls
  // into the measured part.
  auto exchange = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      const auto& p = i % 2 ? large : small;
      Output x = a.encapsulate(p, buf_a);
      if (b.decapsulate({buf_a.data(), x.size}, buf_b).kind != OutKind::kToTunnelV4) return false;
      Output y = b.encapsulate(p, buf_b);
      if (a.decapsulate({buf_b.data(), y.size}, buf_a).kind != OutKind::kToTunnelV4) return false;
      clock->advance(std::chrono::milliseconds(50));
      a.tick(buf_a);
      b.tick(buf_b);
    }
    return true;
  };
  ASSERT_TRUE(exchange(10));  // warm up per-thread state
  // Read after the warm-up, so first-use allocations stay out of the difference.
  const uint64_t before = g_allocations.load();
  ASSERT_TRUE(exchange(1000));
  EXPECT_EQ(g_allocations.load() - before, 0u);
}

}  // namespace
}  // namespace vpn::wgproto
