// Counts every heap allocation of a test binary, by the C++ runtime or by OpenSSL, for tests that
// show a steady state allocates nothing. Include it from exactly one file of a test binary: it
// replaces the global operator new.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace vpn::alloc_count {

inline std::atomic<uint64_t> g_allocations{0};

inline void* count_malloc(size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
inline void* count_realloc(void* p, size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
inline void plain_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL allocates anything, hence a static initialiser. False when OpenSSL had
// already allocated: tests then skip rather than miss its allocations.
inline const bool g_openssl_counted =
    CRYPTO_set_mem_functions(count_malloc, count_realloc, plain_free) == 1;

// True when the counter sees OpenSSL's allocations.
inline bool openssl_allocations_counted() {
  if (!g_openssl_counted) return false;
  const uint64_t probe = g_allocations.load();
  OPENSSL_free(OPENSSL_malloc(16));
  return g_allocations.load() - probe == 1;
}

}  // namespace vpn::alloc_count

// The replaced operator new takes its memory from malloc, so free is the matching release; GCC
// cannot see that pairing and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  vpn::alloc_count::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
