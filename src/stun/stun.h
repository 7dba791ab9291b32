// STUN endpoint discovery: Binding requests (RFC 5389) to the configured servers, one at a time,
// every interval; the node's mapped address goes into the shared StunStatus.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "peer/endpoint.h"
#include "util/result.h"

namespace vpn::stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
using TransactionId = std::array<uint8_t, 12>;

class StunStatus {
 public:
  struct View {
    std::optional<peer::Endpoint> endpoint;
    uint64_t last_update = 0;  // UNIX seconds of the last success, 0 before the first
  };

  View read() const {
    std::shared_lock lock(mutex_);
    return view_;
  }
  uint64_t discoveries() const { return discoveries_.load(std::memory_order_relaxed); }
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

  // Stores a discovery; returns the previous endpoint when it differed (for the "changed" line).
  // The first member is true when the endpoint changed.
  std::pair<bool, std::optional<peer::Endpoint>> record_success(const peer::Endpoint& e,
                                                                uint64_t unix_now);
  void record_failure() { failures_.fetch_add(1, std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mutex_;  // guards view_
  View view_;
  std::atomic<uint64_t> discoveries_{0};
  std::atomic<uint64_t> failures_{0};
};

// The 20-byte Binding request for time `t_ns` (UNIX nanoseconds); fills `txid` with bytes 8-19.
std::array<uint8_t, 20> binding_request(uint64_t t_ns, TransactionId& txid);

// The mapped address of a Binding Success Response for `txid`; an error text names the problem.
Result<peer::Endpoint> parse_binding_response(std::span<const uint8_t> datagram,
                                              const TransactionId& txid);

// One Binding exchange with `server` ("a.b.c.d:port" or "host:port") over a fresh socket.
Result<peer::Endpoint> probe(const std::string& server, std::chrono::milliseconds timeout);

// One cycle: servers in order until one answers. Prints the lines and updates `status`. Returns
// true on a discovery.
bool run_cycle(const std::vector<std::string>& servers, StunStatus& status,
               std::chrono::milliseconds timeout);

// The thread body: cycles forever, sleeping `interval_secs` after each.
[[noreturn]] void run_stun_prober(std::vector<std::string> servers,
                                  std::shared_ptr<StunStatus> status, uint64_t interval_secs);

}  // namespace vpn::stun
