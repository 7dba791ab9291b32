// One cached initiation per thread (trial decryption offers one datagram at a time) and the load
// meter. Both are per thread because the data plane is one thread and sessions take no other lock.
#include "wgproto/initiation_cache.h"

#include <cstring>

#include "wgproto/cookie.h"

namespace vpn::wgproto {
namespace {

using namespace std::chrono_literals;

struct Slot {
  bool valid = false;
  Bytes32 node_public{};
  std::array<uint8_t, init::kSize> msg{};
  InitiationCache::Entry entry;
};

Slot& thread_slot() {
  thread_local Slot slot;
  return slot;
}

struct LoadMeter {
  std::chrono::nanoseconds window_start{};
  int count = 0;
  std::chrono::nanoseconds loaded_until{};
  bool loaded = false;
};

LoadMeter& thread_meter() {
  thread_local LoadMeter meter;
  return meter;
}

void note_work(std::chrono::nanoseconds now) {
  LoadMeter& m = thread_meter();
  if (now < m.window_start || now - m.window_start >= 1s) {
    m.window_start = now;
    m.count = 0;
  }
  if (++m.count > InitiationCache::kLoadThreshold) {
    m.loaded = true;
    m.loaded_until = now + 1s;
  }
}

}  // namespace

InitiationCache::Entry& InitiationCache::lookup(const Bytes32& static_public,
                                                const Bytes32& own_mac1_key,
                                                std::span<const uint8_t, init::kSize> msg) {
  Slot& s = thread_slot();
  // The message and the node key are public, so a plain comparison is fine here.
  if (s.valid && s.node_public == static_public &&
      std::memcmp(s.msg.data(), msg.data(), msg.size()) == 0) {
    return s.entry;
  }
  s.entry = Entry{};
  s.valid = true;
  s.node_public = static_public;
  std::memcpy(s.msg.data(), msg.data(), msg.size());
  s.entry.mac1_ok = mac1_valid(msg, kInitiationMacs, own_mac1_key);
  return s.entry;
}

bool InitiationCache::open_static(Entry& e, const SecretKey& static_private,
                                  const Bytes32& static_public,
                                  std::span<const uint8_t, init::kSize> msg,
                                  std::chrono::nanoseconds now) {
  if (e.static_stage == Stage::kUnopened) {
    note_work(now);
    e.static_stage = open_initiation_static(static_private, static_public, msg, e.opened)
                         ? Stage::kOpened
                         : Stage::kFailed;
  }
  return e.static_stage == Stage::kOpened;
}

bool InitiationCache::open_timestamp(Entry& e, const SecretKey& static_private,
                                     std::span<const uint8_t, init::kSize> msg) {
  if (e.static_stage != Stage::kOpened) return false;
  if (e.timestamp_stage == Stage::kUnopened) {
    e.timestamp_stage =
        open_initiation_timestamp(static_private, msg, e.opened) ? Stage::kOpened : Stage::kFailed;
  }
  return e.timestamp_stage == Stage::kOpened;
}

std::optional<Bytes32> InitiationCache::initiator(const SecretKey& static_private,
                                                  const Bytes32& static_public,
                                                  const Bytes32& own_mac1_key,
                                                  std::span<const uint8_t, init::kSize> msg,
                                                  std::chrono::nanoseconds now) {
  Entry& e = lookup(static_public, own_mac1_key, msg);
  if (!e.mac1_ok || !open_static(e, static_private, static_public, msg, now)) return std::nullopt;
  return e.opened.initiator_static;
}

void InitiationCache::forget() {
  Slot& s = thread_slot();
  s.valid = false;
  s.entry = Entry{};  // SecretKey assignment overwrites the chaining key and hash
}

bool InitiationCache::under_load(std::chrono::nanoseconds now) {
  const LoadMeter& m = thread_meter();
  // A clock that went backwards (another test clock, a new session) ends the loaded state.
  return m.loaded && now < m.loaded_until && now + 1s >= m.loaded_until;
}

}  // namespace vpn::wgproto
