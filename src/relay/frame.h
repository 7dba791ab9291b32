// Relay frames on the TCP byte stream: a 5-byte header (type, big-endian payload length) and the
// payload, parsed in place from one buffer per connection; the registration proof binds a key to
// the shared secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/crypto.h"

namespace vpn::relay {

using Key = crypto::Bytes32;

enum class FrameType : uint8_t { kRegister = 1, kData = 2, kKeepalive = 3 };

constexpr size_t kHeaderSize = 5;
constexpr size_t kMaxPayload = 65535;
constexpr size_t kKeySize = 32;
constexpr size_t kProofSize = 32;

// Every relay client computes the same proof: HMAC-SHA-256(secret, kProofLabel || key). Changing
// the label breaks every client, so it stays exactly this (18 ASCII bytes).
constexpr std::string_view kProofLabel = "vpn-relay-register";
static_assert(kProofLabel.size() == 18);

crypto::Bytes32 registration_proof(std::string_view secret, const Key& key);

// The header of an outgoing frame.
inline std::array<uint8_t, kHeaderSize> frame_header(FrameType type, uint32_t length) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(length >> 24),
          static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

struct Frame {
  uint8_t type;
  std::span<uint8_t> payload;  // in the reader's buffer, right after the header; see FrameBuffer

  // The header and the payload, as they lie in the buffer.
  std::span<uint8_t> whole() const {
    return {payload.data() - kHeaderSize, kHeaderSize + payload.size()};
  }
};

// A connection's receive buffer, parsed in place: the socket fills space() in large reads, and
// next() hands out every whole frame where it lies, so a stream of small frames costs one receive
// for many of them and no copy. A frame's bytes stay put (and may be rewritten) until the next
// space(), which moves an unfinished frame to the front when the rest of the buffer cannot hold it.
class FrameBuffer {
 public:
  static constexpr size_t kCapacity = 2 * (kHeaderSize + kMaxPayload);  // the largest frame, twice

  FrameBuffer() : data_(std::make_unique<uint8_t[]>(kCapacity)) {}

  // Where the next receive goes; never empty.
  std::span<uint8_t> space();
  // `n` bytes were received into space().
  void filled(size_t n) { end_ += n; }

  enum class Next { kFrame, kPartial, kTooLong };
  // kTooLong: a header announced more than kMaxPayload bytes, and the stream cannot go on.
  Next next(Frame& out);

 private:
  static constexpr size_t kMinRead = 16 * 1024;
  std::unique_ptr<uint8_t[]> data_;
  size_t begin_ = 0;  // the first byte not yet handed out
  size_t end_ = 0;    // the end of the received bytes
};

}  // namespace vpn::relay
