// The index filter of the socket's receive, run by the kernel: an eBPF socket filter on the UDP
// socket drops a transport message whose receiver index no session holds before the kernel
// queues it, so that junk at full speed takes neither socket-buffer room from a peer's real
// packets nor the loop's copy. It reads two maps the node keeps: the live-index slots of wgproto (a
// shared mapping the index set writes as it draws and frees indexes) and the peers' IPv4 endpoints
// (written as the peer table tells of changes), so that a refused message from a peer's endpoint
// counts one decrypt error, as the loop would count it. A coalesced run of datagrams, a runt and
// everything that is not a transport message go on to the socket's receive as before.
//
// Where the kernel refuses a step (no eBPF, no right to load it) the node runs without it: the
// receive's filter (index_filter.h) does the same work after the copy.
#pragma once

#include <cstdint>
#include <memory>

#include "peer/peer_table.h"
#include "util/fd.h"
#include "util/result.h"
#include "wireguard/metrics.h"

namespace vpn::wireguard {

class KernelIndexFilter final : public peer::EndpointObserver {
 public:
  // Room for this many peer endpoints in the kernel's copy; junk from one beyond it is still
  // dropped but counts no decrypt error.
  static constexpr uint32_t kMaxEndpoints = 65536;

  // Loads the program and attaches it to `udp_fd` (an IPv4 UDP socket that outlives the filter),
  // then follows `peers`' endpoints and the live indexes until destroyed. One at a time.
  static Result<std::unique_ptr<KernelIndexFilter>> attach(int udp_fd,
                                                           std::shared_ptr<peer::PeerTable> peers);
  ~KernelIndexFilter();
  KernelIndexFilter(const KernelIndexFilter&) = delete;
  KernelIndexFilter& operator=(const KernelIndexFilter&) = delete;

  // Adds to `metrics` the decrypt errors the kernel counted since the last call (the loop's tick).
  void fold_counts(Metrics& metrics);

  void added(const peer::Endpoint& e) override;
  void removed(const peer::Endpoint& e) override;

 private:
  KernelIndexFilter() = default;

  int udp_fd_ = -1;
  std::shared_ptr<peer::PeerTable> peers_;
  UniqueFd slots_map_;      // live indexes per slot, then the refused-from-a-peer counter
  UniqueFd endpoints_map_;  // the peers' IPv4 endpoints
  UniqueFd program_;
  uint32_t* slots_ = nullptr;  // slots_map_, mapped
  size_t slots_bytes_ = 0;
  bool mirroring_ = false;  // the index set writes slots_
  uint32_t counted_ = 0;    // the counter's value at the last fold
};

}  // namespace vpn::wireguard
