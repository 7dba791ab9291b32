// Peer expiry: removes peers whose owner's device token has expired or which are older than the
// configured time-to-live, with their access rules, every 300 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/audit.h"
#include "control/state_sync.h"

namespace vpn::control {

inline constexpr std::chrono::seconds kExpiryPeriod{300};

class PeerExpiry {
 public:
  // ttl_secs 0: no age limit. `audit` may be null (tests that only look at the table).
  // `state` null: nothing is committed (as with a StateWriter without a store).
  PeerExpiry(std::shared_ptr<peer::PeerTable> table, std::shared_ptr<wireguard::AclStore> acl,
             uint64_t ttl_secs, std::shared_ptr<AuditLog> audit,
             std::shared_ptr<const StateWriter> state = nullptr)
      : table_(std::move(table)),
        acl_(std::move(acl)),
        ttl_(ttl_secs),
        audit_(std::move(audit)),
        state_(std::move(state)) {}

  // One scan at wall-clock `now` (UNIX seconds): selects, commits the removals to the state
  // store, removes, clears rules, records "peer_expired" per removed peer. Returns the names of
  // the removed peers, in removal order; none when the commit failed (the next scan retries).
  std::vector<std::string> run_once(uint64_t now);

 private:
  std::shared_ptr<peer::PeerTable> table_;
  std::shared_ptr<wireguard::AclStore> acl_;
  uint64_t ttl_;
  std::shared_ptr<AuditLog> audit_;
  std::shared_ptr<const StateWriter> state_;
};

// Whole UNIX seconds of the wall clock, 0 before 1970.
uint64_t unix_now();

// The thread body: sleep `period` (monotonic), scan, forever. Started detached by the control
// server.
[[noreturn]] void run_peer_expiry(PeerExpiry expiry, std::chrono::seconds period = kExpiryPeriod);

}  // namespace vpn::control
