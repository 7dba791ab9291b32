// PLACEHOLDER until the engine branch is merged: the session interface with inert bodies, so the
// data plane compiles. Deleted by the merge of the real engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "util/crypto.h"

namespace vpn::wgproto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds monotonic() const = 0;
  virtual std::chrono::nanoseconds wall() const = 0;
};

inline std::shared_ptr<const Clock> system_clock() { return nullptr; }

enum class OutKind : uint8_t { kNothing, kError, kToNetwork, kToTunnelV4, kToTunnelV6 };
struct Output {
  OutKind kind;
  size_t size;
};

class Session {
 public:
  Session(const crypto::SecretKey&, const crypto::Bytes32&, std::optional<crypto::Bytes32>,
          uint16_t, std::shared_ptr<const Clock> = system_clock()) {}
  Output encapsulate(std::span<const uint8_t>, std::span<uint8_t>) { return {OutKind::kError, 0}; }
  Output decapsulate(std::span<const uint8_t>, std::span<uint8_t>) { return {OutKind::kError, 0}; }
  Output tick(std::span<uint8_t>) { return {OutKind::kNothing, 0}; }
};

}  // namespace vpn::wgproto
