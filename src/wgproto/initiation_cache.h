// Opening an initiation depends only on the node's static key and the message, while every session
// of the node is offered the same unknown datagram in turn. This per-thread cache does that work
// once per datagram: mac1, then e/es/s (the initiator's static key), then ss/timestamp, each stage
// on first demand. Sessions then only compare the static key with their peer's, in constant time.
// It also meters how much handshake work the thread is doing, which decides "under load".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "wgproto/noise.h"

namespace vpn::wgproto {

class InitiationCache {
 public:
  enum class Stage : uint8_t { kUnopened, kOpened, kFailed };

  struct Entry {
    bool mac1_ok = false;
    Stage static_stage = Stage::kUnopened;
    Stage timestamp_stage = Stage::kUnopened;
    ConsumedInitiation opened;
  };

  // The thread's entry for this node key and message; a different key or message replaces it.
  static Entry& lookup(const Bytes32& static_public, const Bytes32& own_mac1_key,
                       std::span<const uint8_t, init::kSize> msg);
  // e, es, s (once per entry); true when the initiator's static key is known.
  static bool open_static(Entry& e, const SecretKey& static_private, const Bytes32& static_public,
                          std::span<const uint8_t, init::kSize> msg, std::chrono::nanoseconds now);
  // ss, timestamp (once per entry), after open_static.
  static bool open_timestamp(Entry& e, const SecretKey& static_private,
                             std::span<const uint8_t, init::kSize> msg);
  // Wipes the entry's secrets once a session has used them.
  static void forget();

  // Who sent an initiation: mac1, then e, es, s (one DH), cached for the session that handles it
  // next. None when it does not open. `own_mac1_key` is HASH(LABEL_MAC1 ‖ static_public).
  static std::optional<Bytes32> initiator(const SecretKey& static_private,
                                          const Bytes32& static_public, const Bytes32& own_mac1_key,
                                          std::span<const uint8_t, init::kSize> msg,
                                          std::chrono::nanoseconds now);

  // True while this thread has done more than kLoadThreshold static openings within a second, and
  // for one second after.
  static bool under_load(std::chrono::nanoseconds now);
  static constexpr int kLoadThreshold = 128;
};

}  // namespace vpn::wgproto
