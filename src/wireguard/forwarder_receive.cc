// The inbound path of the forwarding loop, for one datagram from `src`:
//   1. the message type, with the exact size of each type (anything else is junk)
//   2. a transport message from a peer's known endpoint: that peer's session opens it
//   3. handshake messages pass the node's handshake gate (mac1; under load mac2, else a cookie
//      reply and nothing more)
//   4. the one session the datagram names: its receiver index (transport, response, cookie reply)
//      or, for an initiation, the static key inside it (one Diffie-Hellman); a source that no
//      peer has passes the handshake limiter first, once the datagram has shown it is worth it
//   5. that session decapsulates; answers go back to `src`, packets through the receive check
//      to the device (with a virtio-net header: to the coalescer, written out by flush_tun)
// Junk from an unknown address costs a type check and at most one keyed hash or one index
// lookup, and is dropped without a counter; from a known endpoint it counts one decrypt error.
// Transport messages naming no live index mostly never get here: the kernel's filter or the
// socket's receive drops them (kernel_filter.h, index_filter.h) and counts them the same way.
#include <unistd.h>

#include "util/base64.h"
#include "wgproto/initiation_cache.h"
#include "wgproto/keypair.h"
#include "wireguard/forwarder.h"
#include "wireguard/packet_checks.h"

namespace vpn::wireguard {
namespace {

using wgproto::OutKind;

// The message type when the size fits it, else 0.
uint32_t wire_type(std::span<const uint8_t> d) {
  switch (wgproto::message_type(d)) {
    case wgproto::kTypeInitiation:
      return d.size() == wgproto::init::kSize ? wgproto::kTypeInitiation : 0;
    case wgproto::kTypeResponse:
      return d.size() == wgproto::resp::kSize ? wgproto::kTypeResponse : 0;
    case wgproto::kTypeCookieReply:
      return d.size() == wgproto::cookie_msg::kSize ? wgproto::kTypeCookieReply : 0;
    case wgproto::kTypeTransport:
      return wgproto::kTypeTransport;  // message_type has checked the 32-byte minimum
    default:
      return 0;
  }
}

// The receiver index a message names (the session that issued it), for all but initiations.
uint32_t receiver_index(uint32_t type, std::span<const uint8_t> d) {
  const size_t at =
      type == wgproto::kTypeResponse ? wgproto::resp::kReceiver : wgproto::transport::kReceiver;
  return wgproto::load32(d.data() + at);
}

// What a cookie is bound to: the sender's address and port.
std::span<const uint8_t> cookie_source(const peer::Endpoint& src) {
  return {reinterpret_cast<const uint8_t*>(&src), sizeof src};
}

}  // namespace

bool Forwarder::poll_inbound(Clock::time_point now) {
  if (!hub_.try_pop(inbound_, now)) return false;
  std::span<const uint8_t> datagram(inbound_.data);
  if (datagram.size() > kBufferSize) datagram = datagram.first(kBufferSize);
  receive(datagram, inbound_.source, now);
  return true;
}

void Forwarder::deliver(peer::PeerEntry& p, bool is_v6, size_t size) {
  std::span<const uint8_t> packet(dec_buf_.data(), size);
  if (!receive_check(*peers_, p, is_v6, packet, *acl_)) return;
  if (!coalescer_) {
    (void)!::write(tun_fd_, packet.data(), packet.size());
    return;
  }
  if (!coalescer_->add(packet)) {
    flush_tun();
    (void)coalescer_->add(packet);  // an empty coalescer takes any packet
  }
}

void Forwarder::flush_tun() {
  if (!coalescer_) return;
  for (size_t i = 0; i < coalescer_->size(); ++i) {
    std::span<const uint8_t> write = coalescer_->output(i);
    (void)!::write(tun_fd_, write.data(), write.size());
  }
  coalescer_->clear();
}

void Forwarder::flush(peer::PeerEntry& p, wgproto::Session& s, const peer::Endpoint& src) {
  for (;;) {
    wgproto::Output out = s.decapsulate({}, dec_buf_);
    if (out.kind == OutKind::kToNetwork) {
      (void)hub_.send_to(std::span<const uint8_t>(dec_buf_.data(), out.size), src);
      continue;
    }
    if (out.kind == OutKind::kToTunnelV4 || out.kind == OutKind::kToTunnelV6) {
      deliver(p, out.kind == OutKind::kToTunnelV6, out.size);
    }
    return;
  }
}

void Forwarder::roam(peer::PeerEntry& p, const peer::Endpoint& src) {
  bool same = p.session.with([&](peer::SessionState& s) { return s.endpoint == src; });
  // update_endpoint takes the session lock itself, so it runs after ours is released.
  if (!same) peers_->update_endpoint(p.key, src);
}

void Forwarder::receive(std::span<const uint8_t> datagram, const peer::Endpoint& src,
                        Clock::time_point now) {
  const uint32_t type = wire_type(datagram);
  EntryPtr known = peers_->lookup_endpoint(src);
  if (known) {
    roam(*known, src);
    if (type == wgproto::kTypeTransport && open_own(*known, datagram, src)) return;
  }
  bool answered = false;
  EntryPtr p = route(type, datagram, src, known != nullptr, now, answered);
  if (answered) return;
  if (p && p == known && type != wgproto::kTypeTransport) {
    if (open_own(*p, datagram, src)) return;
  } else if (p && p != known) {
    // Another peer's (or a roaming peer's) message: accepted as trial decryption would.
    if (open_other(*p, datagram, src)) {
      accepted_by_other(*p, src, datagram.size());
      return;
    }
  }
  if (known) bump(metrics_->decrypt_errors);
}

// Under p's session lock: decapsulates a datagram from p's own endpoint. False on an engine error.
bool Forwarder::open_own(peer::PeerEntry& p, std::span<const uint8_t> datagram,
                         const peer::Endpoint& src) {
  auto locked = p.session.lock();
  wgproto::Output out = locked->tunnel->decapsulate(datagram, dec_buf_, {}, true);
  switch (out.kind) {
    case OutKind::kToNetwork:
      // A handshake message was accepted: answer it, then drain what the session queued.
      (void)hub_.send_to(std::span<const uint8_t>(dec_buf_.data(), out.size), src);
      bump(metrics_->handshakes);
      p.last_handshake.store(unix_seconds_now(), std::memory_order_relaxed);
      flush(p, *locked->tunnel, src);
      return true;
    case OutKind::kToTunnelV4:
    case OutKind::kToTunnelV6:
      deliver(p, out.kind == OutKind::kToTunnelV6, out.size);
      bump(p.rx_bytes, datagram.size());
      bump(metrics_->rx_bytes, datagram.size());
      return true;
    case OutKind::kNothing:
      return true;
    case OutKind::kError:
      return false;
  }
  return false;
}

// The session a datagram is meant for, or none. Sets `answered` when the gate sent a cookie reply
// instead. Limits per address only sources that no peer has (`known` false).
Forwarder::EntryPtr Forwarder::route(uint32_t type, std::span<const uint8_t> datagram,
                                     const peer::Endpoint& src, bool known, Clock::time_point now,
                                     bool& answered) {
  if (type == 0) return nullptr;
  const auto ns = now.time_since_epoch();
  if (type == wgproto::kTypeInitiation || type == wgproto::kTypeResponse) {
    // The response's index first: junk with a made-up index costs no keyed hash.
    EntryPtr by_index;
    if (type == wgproto::kTypeResponse) {
      by_index = session_for_index(receiver_index(type, datagram));
      if (!by_index) return nullptr;
    }
    switch (gate_.check(datagram, cookie_source(src), ns, cookie_reply_)) {
      case wgproto::HandshakeGate::Verdict::kDrop:
        return nullptr;
      case wgproto::HandshakeGate::Verdict::kCookieReply:
        (void)hub_.send_to(cookie_reply_, src);
        answered = true;
        return nullptr;
      case wgproto::HandshakeGate::Verdict::kAdmit:
        break;
    }
    if (!known && !limiter_.allow(peer::ip_key(src), now)) {
      bump(metrics_->decrypt_errors);
      return nullptr;
    }
    if (by_index) return by_index;
    auto initiator = wgproto::InitiationCache::initiator(
        node_private_, node_public_, node_mac1_key_, datagram.first<wgproto::init::kSize>(), ns);
    return initiator ? peers_->get(base64::encode(*initiator)) : nullptr;
  }
  EntryPtr p = session_for_index(receiver_index(type, datagram));
  if (p && !known && !limiter_.allow(peer::ip_key(src), now)) {
    bump(metrics_->decrypt_errors);
    return nullptr;
  }
  return p;
}

Forwarder::EntryPtr Forwarder::session_for_index(uint32_t index) const {
  auto owner = wgproto::index_owner(index);
  return owner ? peers_->get(base64::encode(*owner)) : nullptr;
}

// Under p's session lock: decapsulates a datagram that p's session issued the index or key for,
// from an address that is not p's endpoint. True when the session accepted it.
bool Forwarder::open_other(peer::PeerEntry& p, std::span<const uint8_t> datagram,
                           const peer::Endpoint& src) {
  auto locked = p.session.lock();
  wgproto::Output out = locked->tunnel->decapsulate(datagram, dec_buf_, {}, true);
  if (out.kind == OutKind::kToNetwork) {
    (void)hub_.send_to(std::span<const uint8_t>(dec_buf_.data(), out.size), src);
    flush(p, *locked->tunnel, src);
    return true;
  }
  if (out.kind == OutKind::kToTunnelV4 || out.kind == OutKind::kToTunnelV6) {
    deliver(p, out.kind == OutKind::kToTunnelV6, out.size);
    return true;
  }
  return false;
}

void Forwarder::accepted_by_other(peer::PeerEntry& p, const peer::Endpoint& src, size_t n) {
  roam(p, src);
  bump(p.rx_bytes, n);
  bump(metrics_->rx_bytes, n);
  bump(metrics_->handshakes);
  p.last_handshake.store(unix_seconds_now(), std::memory_order_relaxed);
}

}  // namespace vpn::wireguard
