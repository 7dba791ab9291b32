// The socket receive's first look at a datagram: a transport message whose receiver index no
// session holds can only fail in the loop, so it is dropped before it takes a place in the inbound
// queue and the loop's time. Junk at full speed from a peer's own address then costs the loop
// nothing, and the peer's real packets are not dropped with it for want of queue room or loop
// time. Every other datagram goes on to the loop's full checks.
#pragma once

#include <memory>

#include "packet_chan/packet_hub.h"
#include "peer/peer_table.h"
#include "wireguard/metrics.h"

namespace vpn::wireguard {

class IndexFilter : public packet_chan::DatagramFilter {
 public:
  IndexFilter(std::shared_ptr<peer::PeerTable> peers, std::shared_ptr<Metrics> metrics)
      : peers_(std::move(peers)), metrics_(std::move(metrics)) {}

  // As the loop would count it: a refused message from a peer's endpoint is one decrypt error.
  bool admit(std::span<const uint8_t> datagram, const peer::Endpoint& src) override;

 private:
  std::shared_ptr<peer::PeerTable> peers_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace vpn::wireguard
