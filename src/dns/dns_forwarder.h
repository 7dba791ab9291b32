// DNS forwarder: UDP port 53 of the node's VPN address, a per-client rate limit, and one upstream
// resolver. Queries and answers pass through unchanged; only the 12-byte header length is checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "peer/endpoint.h"
#include "util/fd.h"
#include "util/result.h"
#include "util/sharded_map.h"

namespace vpn::dns {

// At most 50 queries per client IP address per one-second window. Owned by the forwarder thread.
class DnsClientLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kMaxPerWindow = 50;
  static constexpr size_t kPurgeAbove = 8192;

  bool allow(const peer::IpKey& client, Clock::time_point now);
  size_t size() const { return windows_.size(); }

 private:
  struct Window {
    uint32_t count = 0;
    Clock::time_point start;
  };
  std::unordered_map<peer::IpKey, Window, SeededHash<peer::IpKey>> windows_;
};

class DnsForwarder {
 public:
  // Takes a bound UDP socket (and gives it a 5 s receive timeout); answers must come from exactly
  // `upstream`, within `upstream_timeout`.
  DnsForwarder(UniqueFd listen, const peer::Endpoint& upstream,
               std::chrono::milliseconds upstream_timeout);

  // Receives one query and relays it (or drops it). Returns false when nothing was received.
  bool serve_one(DnsClientLimiter::Clock::time_point now);
  uint16_t listen_port() const;

 private:
  UniqueFd listen_;
  peer::Endpoint upstream_;
  std::chrono::milliseconds upstream_timeout_;
  DnsClientLimiter limiter_;
};

// The thread body: binds "{listen_address}:53" and relays to "{upstream}:53" forever. A bind
// failure or an upstream that is not an IP address ends the process.
[[noreturn]] void run_dns_forwarder(std::string listen_address, std::string upstream);

// Resolves "host:port" and binds a UDP socket to the first address that binds.
Result<UniqueFd> bind_udp(const std::string& host, uint16_t port);

}  // namespace vpn::dns
