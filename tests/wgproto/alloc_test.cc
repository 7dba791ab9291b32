// Steady-state transport allocates nothing: every heap allocation in this test binary, by the C++
// runtime or by OpenSSL, is counted while established sessions exchange packets.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "test_util.h"
#include "wgproto/session.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

void* count_malloc(size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* count_realloc(void* p, size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything, hence a static initialiser.
const bool g_openssl_counted =
    CRYPTO_set_mem_functions(count_malloc, count_realloc, plain_free) == 1;

}  // namespace

// The replaced operator new takes its memory from malloc, so free is the matching release; GCC
// cannot see that pairing and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vpn::wgproto {
namespace {

TEST(SteadyState, TransportAndTicksDoNotAllocate) {
  if (!g_openssl_counted) GTEST_SKIP() << "OpenSSL allocated before the counter was installed";
  const uint64_t probe = g_allocations.load();
  OPENSSL_free(OPENSSL_malloc(16));
  ASSERT_EQ(g_allocations.load() - probe, 1u);  // the counter sees OpenSSL's allocations
  auto clock = std::make_shared<testing::FakeClock>();
  SecretKey ka{testing::arr<32>("11")}, kb{testing::arr<32>("22")};
  Session a(ka, *crypto::x25519_public(kb), std::nullopt, 25, clock);
  Session b(kb, *crypto::x25519_public(ka), std::nullopt, 0, clock);
  std::vector<uint8_t> buf_a(65535), buf_b(65535);
  std::vector<uint8_t> small(64, 1), large(1420, 2);
  for (auto* p : {&small, &large}) {
    (*p)[0] = 0x45;
    (*p)[2] = static_cast<uint8_t>(p->size() >> 8);
    (*p)[3] = static_cast<uint8_t>(p->size());
  }
  Output o = a.encapsulate(small, buf_a);
  o = b.decapsulate({buf_a.data(), o.size}, buf_b);
  o = a.decapsulate({buf_b.data(), o.size}, buf_a);
  ASSERT_EQ(b.decapsulate({buf_a.data(), o.size}, buf_b).kind, OutKind::kToTunnelV4);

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
  const uint64_t before = g_allocations.load();
  ASSERT_TRUE(exchange(1000));
  EXPECT_EQ(g_allocations.load() - before, 0u);
}

}  // namespace
}  // namespace vpn::wgproto
