// The forwarding loop, in the order of one iteration:
//   1. TUN -> peer: (with a virtio-net header: split the read into its packets) destination
//      lookup (host index first), ACL, encapsulate into the send batch; the batch leaves once the
//      waiting packets are read or when it fills (send_batch.h: GSO runs, sendmmsg)
//   2. UDP socket -> inbound queue: what waits on the socket, read without waiting, through the
//      index filter; then inbound -> TUN (forwarder_receive.cc), up to kInboundBatch datagrams
//      from the queue (the socket's and the tunnel client's): endpoint lookup,
//      roaming, decapsulate + flush, receive check, write (with a virtio-net header: into the
//      coalescer, written out after the batch); handshakes and unknown sources go through the
//      handshake gate, the handshake limiter and the one session their index or static key names
//   3. timers every 250 ms, then the peer-count gauge
//   4. idle: when steps 1 and 2 found nothing, wait for a packet on the TUN device, a datagram on
//      the UDP socket or entering the queue, or the next timer tick, whichever comes first
#include "wireguard/forwarder.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "wireguard/packet_checks.h"

namespace vpn::wireguard {

using wgproto::OutKind;

namespace {

crypto::Bytes32 public_of(const crypto::SecretKey& priv) {
  auto pub = crypto::x25519_public(priv);
  return pub.ok() ? *pub : crypto::Bytes32{};
}

}  // namespace

uint64_t unix_seconds_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Forwarder::Forwarder(const crypto::SecretKey& node_private, std::shared_ptr<peer::PeerTable> peers,
                     std::shared_ptr<Metrics> metrics, std::shared_ptr<AclStore> acl,
                     packet_chan::PacketHub& hub, int tun_fd, Clock::time_point start,
                     TunMode tun_mode)
    : node_private_(node_private),
      node_public_(public_of(node_private)),
      node_mac1_key_(wgproto::mac1_key_for(node_public_)),
      gate_(node_public_),
      peers_(std::move(peers)),
      metrics_(std::move(metrics)),
      acl_(std::move(acl)),
      hub_(hub),
      tun_fd_(tun_fd),
      last_tick_(start),
      tun_buf_(offload::kVnetHeaderSize + kBufferSize),
      enc_buf_(kBufferSize),
      dec_buf_(kBufferSize) {
  snapshot_.reserve(64);
  if (has_vnet_header(tun_mode)) {
    splitter_.emplace();
    coalescer_.emplace(coalescer_joins(tun_mode));
  }
}

bool Forwarder::poll_tun() {
  bool any = false;
  // A send batch of packets per call, plus the rest of the read that reached it: the inbound side
  // gets its turn however fast the device hands over super-packets.
  size_t taken = 0;
  while (taken < packet_chan::kSendBatch) {
    ssize_t n = ::read(tun_fd_, tun_buf_.data(), tun_buf_.size());
    if (n <= 0) break;
    std::span<uint8_t> read(tun_buf_.data(), static_cast<size_t>(n));
    if (splitter_) {
      taken += queue_split(read);
    } else {
      queue_from_tun(read);
      ++taken;
    }
    any = true;
  }
  if (!sends_.empty()) sends_.flush(hub_);
  return any;
}

void Forwarder::send_from_tun(std::span<const uint8_t> packet) {
  queue_from_tun(packet);
  if (!sends_.empty()) sends_.flush(hub_);
}

Forwarder::EntryPtr Forwarder::tun_owner(std::span<const uint8_t> packet) const {
  TunDestination d = tun_destination(packet);
  EntryPtr p;
  if (d.kind == TunDestination::Kind::kV4) {
    p = peers_->lookup_v4(d.v4);
    if (p && !acl_->allows_v4(p->key, d.v4)) p = nullptr;
  } else if (d.kind == TunDestination::Kind::kV6) {
    p = peers_->lookup_v6(d.v6);
    if (p && !acl_->allows_v6(p->key, d.v6)) p = nullptr;
  }
  return p;
}

void Forwarder::queue_from_tun(std::span<const uint8_t> packet) {
  if (EntryPtr p = tun_owner(packet)) send_to_peer(*p, packet);
}

size_t Forwarder::queue_split(std::span<uint8_t> read) {
  // A malformed header or packet is dropped like any other junk from the device: uncounted.
  if (!splitter_->start(read)) return 1;
  std::optional<std::span<const uint8_t>> packet = splitter_->next();
  if (!packet) return 1;
  // The segments of one read share their addresses: one lookup and ACL check for all.
  EntryPtr p = tun_owner(*packet);
  if (!p) return 1;
  size_t n = 0;
  for (; packet; packet = splitter_->next(), ++n) {
    if (sends_.full()) sends_.flush(hub_);
    send_to_peer(*p, *packet);
  }
  return n;
}

void Forwarder::send_to_peer(peer::PeerEntry& p, std::span<const uint8_t> packet) {
  // The session lock covers the encapsulation and the endpoint it is sent to. Only this thread
  // sends, and the batch leaves in order before any other send, so per-peer order holds.
  auto locked = p.session.lock();
  wgproto::Output out = locked->tunnel->encapsulate(packet, sends_.next());
  if (out.kind == OutKind::kError) {
    bump(metrics_->encrypt_errors);
    return;
  }
  if (out.kind != OutKind::kToNetwork || !locked->endpoint) return;
  // A failed send (an IPv6 endpoint on the IPv4 socket, a full buffer) still counts as sent.
  sends_.add(out.size, *locked->endpoint);
  bump(p.tx_bytes, out.size);
  bump(metrics_->tx_bytes, out.size);
}

void Forwarder::maybe_tick(Clock::time_point now) {
  if (now - last_tick_ < kTickInterval) return;
  last_tick_ = now;
  tick_all();
}

void Forwarder::tick_all() {
  snapshot_.clear();
  peers_->snapshot(snapshot_);
  for (const EntryPtr& p : snapshot_) {
    auto locked = p->session.lock();
    // Nothing a tick makes could leave without an endpoint, and its handshake initiations (a
    // key pair and two Diffie-Hellman each, again every 5 s for 90 s with a keepalive) would
    // take this loop from the peers that have one: a peer joined through the API has a
    // keepalive and no endpoint until its device first handshakes. Its timers wait until then.
    if (!locked->endpoint) continue;
    wgproto::Output out = locked->tunnel->tick(enc_buf_);
    if (out.kind == OutKind::kToNetwork) {
      (void)hub_.send_to(std::span<const uint8_t>(enc_buf_.data(), out.size), *locked->endpoint);
    }
  }
  snapshot_.clear();
  metrics_->peers.store(peers_->count(), std::memory_order_relaxed);
  if (after_tick_) after_tick_();
}

void Forwarder::read_socket(std::shared_ptr<packet_chan::DatagramFilter> filter) {
  socket_filter_ = std::move(filter);
  socket_reader_.emplace(socket_filter_.get());
}

bool Forwarder::poll_socket() {
  const int fd = hub_.udp_fd();
  if (!socket_reader_ || fd < 0) return false;
  // A receive that took less than a full batch emptied the socket.
  size_t n = 0, taken = 0;
  do {
    n = socket_reader_->read(hub_, fd);
    taken += n;
  } while (n == packet_chan::kReadBatch && taken < kInboundBatch);
  return taken > 0;
}

void Forwarder::run() {
  for (;;) {
    bool busy = poll_tun();
    busy = poll_socket() || busy;
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < kInboundBatch && poll_inbound(now); ++i) busy = true;
    flush_tun();
    maybe_tick(now);
    if (!busy) idle_wait(now);
  }
}

void Forwarder::idle_wait(Clock::time_point now) {
  // Work reaches the loop in four ways only: a packet on the TUN device, a datagram on the UDP
  // socket, one entering the queue from the tunnel client (which signals the hub's wake
  // descriptor while we wait) and the next timer tick. So the wait ends at whichever comes first.
  // A short fixed sleep instead would add up to two sleeps per hop to every round trip, and waking
  // every 100 us cost an idle node about 12% of a core.
  if (!hub_.begin_wait()) return;
  const int udp_fd = socket_reader_ ? hub_.udp_fd() : -1;  // poll() skips a negative descriptor
  pollfd fds[3] = {{tun_fd_, POLLIN, 0}, {hub_.wake_fd(), POLLIN, 0}, {udp_fd, POLLIN, 0}};
  const auto until_tick = std::clamp<Clock::duration>(last_tick_ + kTickInterval - now,
                                                      Clock::duration::zero(), kTickInterval);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until_tick).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  (void)::ppoll(fds, 3, &timeout, nullptr);
  hub_.end_wait();
}

}  // namespace vpn::wireguard
