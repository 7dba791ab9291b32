// Metrics: the node's seven data-plane counters, shared by the forwarding loop (writer) and the
// control API (reader). Relaxed atomics: each counter is independent.
#pragma once

#include <atomic>
#include <cstdint>

namespace vpn::wireguard {

struct Metrics {
  std::atomic<uint64_t> peers{0};  // gauge: the peer count, refreshed every 250 ms
  std::atomic<uint64_t> tx_bytes{0};
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> encrypt_errors{0};
  std::atomic<uint64_t> decrypt_errors{0};
  std::atomic<uint64_t> handshakes{0};
  std::atomic<uint64_t> relay_bytes{0};  // nothing adds to it yet
};

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) {
  c.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace vpn::wireguard
