// Forwarder: one step of the forwarding loop at a time, so tests can drive it packet by packet.
// Owns its working buffers and send batch; holds one peer's session lock at a time.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "offload/offload.h"
#include "packet_chan/packet_hub.h"
#include "packet_chan/send_batch.h"
#include "peer/peer_table.h"
#include "wgproto/handshake_gate.h"
#include "wireguard/acl.h"
#include "wireguard/handshake_limiter.h"
#include "wireguard/metrics.h"
#include "wireguard/tun_mode.h"

namespace vpn::wireguard {

class Forwarder {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kBufferSize = 65535;
  static constexpr auto kTickInterval = std::chrono::milliseconds(250);
  // Work taken per loop iteration from each side: up to a send batch of TUN packets (sealed, then
  // sent together) and up to kInboundBatch datagrams, so that the packets one side hands to the
  // other arrive there in runs that leave in few system calls.
  static constexpr size_t kInboundBatch = packet_chan::kSendBatch;

  // `node_private` is the node's static key (the handshake gate and the opening of initiations
  // use it). `tun_fd` is borrowed: the caller keeps the device open for the forwarder's life.
  // `start` is the time of the last timer run (tests pass their own clock's origin). `tun_mode`
  // is how the device frames packets (lib::create_tun says).
  Forwarder(const crypto::SecretKey& node_private, std::shared_ptr<peer::PeerTable> peers,
            std::shared_ptr<Metrics> metrics, std::shared_ptr<AclStore> acl,
            packet_chan::PacketHub& hub, int tun_fd, Clock::time_point start = Clock::now(),
            TunMode tun_mode = TunMode::kPlain);

  // Step 1: reads the packets waiting on the TUN device, up to a send batch, and sends them;
  // false when there was none. With a virtio-net header, each read is split into the packets it
  // carries first, and the read that reaches a send batch is the last.
  bool poll_tun();
  // Step 1 for an IP packet already read (no header): look up the owner, check its ACL, encrypt
  // and send.
  void send_from_tun(std::span<const uint8_t> packet);
  // From now on the loop reads the hub's UDP socket itself (poll_socket), through `filter`, the
  // first look at every datagram before it takes a place in the inbound queue.
  void read_socket(std::shared_ptr<packet_chan::DatagramFilter> filter);
  // Step 2: takes the datagrams waiting on the UDP socket into the inbound queue (up to an inbound
  // batch, without waiting); false when none was waiting or the loop does not read the socket.
  bool poll_socket();
  // Then pops one inbound datagram and handles it; false when the queue was empty. With a
  // virtio-net header the packets for the device are held for coalescing until flush_tun().
  bool poll_inbound(Clock::time_point now);
  void receive(std::span<const uint8_t> datagram, const peer::Endpoint& src, Clock::time_point now);
  // Step 2's end: writes out what the coalescer holds (nothing to do without a header).
  void flush_tun();
  // Step 3: runs every session's timers when 250 ms have passed since the last run.
  void maybe_tick(Clock::time_point now);
  void tick_all();
  // Runs after each timer run, on the loop's thread (the kernel filter's counts are folded here).
  void after_tick(std::function<void()> fn) { after_tick_ = std::move(fn); }

  // The loop: never returns.
  [[noreturn]] void run();

 private:
  using EntryPtr = peer::PeerTable::EntryPtr;

  void idle_wait(Clock::time_point now);
  // Seals one TUN packet into the send batch (sent by the caller's flush).
  void queue_from_tun(std::span<const uint8_t> packet);
  // Seals the packets of one read with a virtio-net header, sending the batch whenever it fills.
  // Returns how many packets the read carried (1 for one dropped whole). A checksum the device left
  // to us is completed in the read's buffer.
  size_t queue_split(std::span<uint8_t> read);
  // The peer a packet read from the TUN device goes to, when its ACL lets it.
  EntryPtr tun_owner(std::span<const uint8_t> packet) const;
  void send_to_peer(peer::PeerEntry& p, std::span<const uint8_t> packet);
  // Under p's session lock: answers a handshake to `src` and drains what the session queued.
  void flush(peer::PeerEntry& p, wgproto::Session& s, const peer::Endpoint& src);
  void deliver(peer::PeerEntry& p, bool is_v6, size_t size);
  void roam(peer::PeerEntry& p, const peer::Endpoint& src);
  // The inbound path (forwarder_receive.cc).
  bool open_own(peer::PeerEntry& p, std::span<const uint8_t> datagram, const peer::Endpoint& src);
  EntryPtr route(uint32_t type, std::span<const uint8_t> datagram, const peer::Endpoint& src,
                 bool known, Clock::time_point now, bool& answered);
  EntryPtr session_for_index(uint32_t index) const;
  bool open_other(peer::PeerEntry& p, std::span<const uint8_t> datagram, const peer::Endpoint& src);
  void accepted_by_other(peer::PeerEntry& p, const peer::Endpoint& src, size_t n);

  crypto::SecretKey node_private_;
  crypto::Bytes32 node_public_;
  crypto::Bytes32 node_mac1_key_;
  wgproto::HandshakeGate gate_;
  std::array<uint8_t, wgproto::cookie_msg::kSize> cookie_reply_{};
  std::shared_ptr<peer::PeerTable> peers_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<AclStore> acl_;
  packet_chan::PacketHub& hub_;
  int tun_fd_;
  HandshakeLimiter limiter_;
  Clock::time_point last_tick_;
  std::function<void()> after_tick_;

  // Allocated once; the engine writes into them. tun_buf_ has room for a virtio-net header and
  // the largest packet.
  std::vector<uint8_t> tun_buf_;
  std::vector<uint8_t> enc_buf_;
  std::vector<uint8_t> dec_buf_;
  packet_chan::Inbound inbound_;  // the popped datagram; its buffer is traded back to the queue
  std::shared_ptr<packet_chan::DatagramFilter> socket_filter_;
  std::optional<packet_chan::BatchReader> socket_reader_;  // set by read_socket()
  packet_chan::SendBatch sends_;                           // sealed TUN packets on their way out
  // Only with a virtio-net header: what a read carries, cut into packets; decrypted packets on
  // their way to the device (coalescing only when the device takes TCP super-packets).
  std::optional<offload::Splitter> splitter_;
  std::optional<offload::Coalescer> coalescer_;
  // Reused peer list for the timers, so that no index lock is held around the engine and nothing
  // is allocated once its capacity has grown.
  std::vector<EntryPtr> snapshot_;
};

uint64_t unix_seconds_now();

}  // namespace vpn::wireguard
