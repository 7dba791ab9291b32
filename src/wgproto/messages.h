// WireGuard wire layouts (offsets and sizes of the four message types) and the protocol constants.
// All integers on the wire are little-endian.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vpn::wgproto {

using namespace std::chrono_literals;

// Message types: the first four bytes as a u32.
inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

// Handshake initiation, 148 bytes.
namespace init {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116,
                        kMac2 = 132, kSize = 148;
}
// Handshake response, 92 bytes.
namespace resp {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60,
                        kMac2 = 76, kSize = 92;
}
// Cookie reply, 64 bytes.
namespace cookie_msg {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
}
// Transport data: 16-byte header, then ciphertext ‖ tag.
namespace transport {
inline constexpr size_t kReceiver = 4, kCounter = 8, kHeaderSize = 16, kMinSize = 32;
}
inline constexpr size_t kMinMessageSize = 32;
inline constexpr size_t kMaxDatagram = 65535;

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);  // 2^64-2^13-1
inline constexpr std::chrono::nanoseconds kRekeyAfterTime = 120s;
inline constexpr std::chrono::nanoseconds kRejectAfterTime = 180s;
inline constexpr std::chrono::nanoseconds kRekeyTimeout = 5s;
inline constexpr std::chrono::nanoseconds kRekeyTimeoutJitterMax = 334ms;
inline constexpr std::chrono::nanoseconds kKeepaliveTimeout = 10s;
inline constexpr int kMaxTimerHandshakes = 18;  // REKEY_ATTEMPT_TIME 90 s / REKEY_TIMEOUT 5 s
// The side that initiated the current keypair starts a new handshake when it receives on a keypair
// this old, so the keypair is replaced before the peer stops accepting it.
inline constexpr std::chrono::nanoseconds kRekeyOnReceiveAge =
    kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr std::chrono::nanoseconds kZeroKeysAfter = 3 * kRejectAfterTime;
inline constexpr std::chrono::nanoseconds kInitiationFloodWindow = 20ms;
inline constexpr std::chrono::nanoseconds kCookieSecretLifetime = 120s;
inline constexpr std::chrono::nanoseconds kCookieFreshFor = 115s;
inline constexpr size_t kMaxQueuedPackets = 128;

inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t load64(const uint8_t* p) {
  return uint64_t{load32(p)} | uint64_t{load32(p + 4)} << 32;
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The type of a datagram, checking all four bytes, or 0 when it is none of the four.
inline uint32_t message_type(std::span<const uint8_t> d) {
  if (d.size() < kMinMessageSize) return 0;
  uint32_t t = load32(d.data());
  return t >= kTypeInitiation && t <= kTypeTransport ? t : 0;
}

}  // namespace vpn::wgproto
