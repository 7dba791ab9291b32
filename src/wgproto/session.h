// One WireGuard session per peer: the handshake slot, up to three keypairs (previous / current /
// next), the packets queued while no keypair is usable, cookies and timers. The data plane calls
// encapsulate, decapsulate and tick under the peer's session lock; nothing here locks or sleeps,
// and time comes from the injected Clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/crypto.h"
#include "wgproto/cookie.h"
#include "wgproto/keypair.h"
#include "wgproto/noise.h"
#include "wgproto/timers.h"

namespace vpn::wgproto {

class Clock {  // injectable time; tests move it
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds monotonic() const = 0;  // timers
  virtual std::chrono::nanoseconds wall() const = 0;       // UNIX time, for TAI64N
};
std::shared_ptr<const Clock> system_clock();

enum class OutKind : uint8_t { kNothing, kError, kToNetwork, kToTunnelV4, kToTunnelV6 };
struct Output {  // bytes written at the start of the caller's buffer
  OutKind kind;
  size_t size;
};

// What a session has done, for tests, the benchmark and the interop driver.
struct SessionStats {
  uint64_t initiations_sent = 0;
  uint64_t responses_sent = 0;
  uint64_t handshakes_completed = 0;  // responses consumed + next keypairs confirmed
  uint64_t cookie_replies_sent = 0;
  uint64_t cookies_received = 0;
  uint64_t transport_sent = 0;  // data and keepalives
  uint64_t keepalives_sent = 0;
  uint64_t transport_received = 0;  // authenticated, data and keepalives
  uint64_t keepalives_received = 0;
  uint64_t replays_refused = 0;      // transport counters already seen or too old
  uint64_t initiations_refused = 0;  // replayed timestamps and floods from the peer
  uint64_t queue_dropped = 0;
};

class Session {  // one per peer; not thread-safe: the caller holds the peer's session lock
 public:
  Session(const crypto::SecretKey& static_private, const crypto::Bytes32& peer_public,
          std::optional<crypto::Bytes32> preshared, uint16_t persistent_keepalive_secs,
          std::shared_ptr<const Clock> clock = system_clock());
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Movable, so that an owner can hold it by value and replace it (a peer's new key).
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;

  // out: 65535 bytes.
  Output encapsulate(std::span<const uint8_t> ip_packet, std::span<uint8_t> out);
  // An empty datagram returns the next queued result. `source` (the sender's address bytes, any
  // stable encoding) binds cookies to it; without one all senders share a cookie. `gated`: the
  // caller's HandshakeGate has already checked mac1 and, under load, mac2 of a handshake message
  // (the node's own load and cookies), so the session does not apply its own.
  Output decapsulate(std::span<const uint8_t> datagram, std::span<uint8_t> out,
                     std::span<const uint8_t> source = {}, bool gated = false);
  Output tick(std::span<uint8_t> out);

  const SessionStats& stats() const { return stats_; }
  // The local index of the current keypair, if any.
  std::optional<uint32_t> local_index() const;

 private:
  // Session events (session.cc).
  Output on_initiation(std::span<const uint8_t, init::kSize> msg, std::span<uint8_t> out,
                       std::span<const uint8_t> source, bool gated, std::chrono::nanoseconds now);
  Output on_response(std::span<const uint8_t, resp::kSize> msg, std::span<uint8_t> out,
                     std::span<const uint8_t> source, bool gated, std::chrono::nanoseconds now);
  Output on_cookie_reply(std::span<const uint8_t, cookie_msg::kSize> msg,
                         std::chrono::nanoseconds now);
  Output on_transport(std::span<const uint8_t> msg, std::span<uint8_t> out,
                      std::chrono::nanoseconds now);
  Output flush(std::span<uint8_t> out, std::chrono::nanoseconds now);

  // Sending (session_send.cc).
  Keypair* usable_keypair(std::chrono::nanoseconds now);
  Output seal(Keypair& kp, std::span<const uint8_t> payload, std::span<uint8_t> out,
              std::chrono::nanoseconds now);
  Output send_queued(std::span<uint8_t> out, std::chrono::nanoseconds now);
  Output send_keepalive(std::span<uint8_t> out, std::chrono::nanoseconds now);
  Output send_initiation(std::span<uint8_t> out, std::chrono::nanoseconds now, bool retry);
  void enqueue(std::span<const uint8_t> ip_packet);
  void clear_pending();
  void erase_all();
  Bytes12 next_timestamp();
  std::chrono::nanoseconds jitter();

  // Timer events (session_send.cc).
  void on_authenticated_sent(std::chrono::nanoseconds now);
  void on_data_sent(std::chrono::nanoseconds now);
  void on_authenticated_received(std::chrono::nanoseconds now);
  void on_handshake_complete(std::chrono::nanoseconds now);

  crypto::SecretKey static_private_;
  Bytes32 static_public_{};
  Bytes32 peer_public_;
  crypto::SecretKey preshared_;
  std::chrono::nanoseconds persistent_keepalive_;
  std::shared_ptr<const Clock> clock_;
  Bytes32 mac1_key_peer_;    // mac1 of messages we send
  Bytes32 mac1_key_self_;    // mac1 of messages we receive
  Bytes32 cookie_key_peer_;  // opens the peer's cookie replies
  Bytes32 cookie_key_self_;  // seals ours

  // The handshake slot: our initiation awaiting its response.
  bool pending_active_ = false;
  InitiatorHandshake pending_;
  LocalIndex pending_index_;

  std::unique_ptr<Keypair> previous_, current_, next_;

  // Greatest timestamp accepted from the peer, and when; our own last timestamp sent.
  Bytes12 peer_timestamp_{};
  bool have_peer_timestamp_ = false;
  std::chrono::nanoseconds last_initiation_consumed_{};
  Bytes12 own_timestamp_{};
  std::optional<std::chrono::nanoseconds> last_handshake_sent_;

  // Packets waiting for a keypair: a ring whose slots keep their capacity.
  std::array<std::vector<uint8_t>, kMaxQueuedPackets> queue_;
  size_t queue_head_ = 0, queue_size_ = 0;
  // A decrypted packet held back while the queue drains first (key confirmation by data).
  std::vector<uint8_t> held_delivery_;
  OutKind held_kind_ = OutKind::kNothing;

  CookieChecker cookie_checker_;
  CookieJar cookie_jar_;
  SessionTimers timers_;
  bool handshake_wanted_ = false;  // rekey: the next tick initiates
  uint64_t jitter_state_;
  SessionStats stats_;
};

}  // namespace vpn::wgproto
