/*
 * Lets through everything but transport messages whose receiver index cannot be live; those are
 * dropped, and counted only when their source is a known endpoint.
 */
#include "wireguard/index_filter.h"

#include "wgproto/keypair.h"
#include "wgproto/messages.h"

namespace vpn::wireguard {

bool IndexFilter::admit(std::span<const uint8_t> datagram, const peer::Endpoint& src) {
  if (wgproto::message_type(datagram) != wgproto::kTypeTransport) return true;
  if (wgproto::index_may_be_live(wgproto::load32(datagram.data() + wgproto::transport::kReceiver))) {
    return true;
  }
  if (peers_->knows_endpoint(src)) bump(metrics_->decrypt_errors);
  return false;
}

}  // namespace vpn::wireguard
