// Relay frames on the TCP byte stream: a 5-byte header (type, big-endian payload length) and the
// payload. The reader takes exactly one header, then exactly `length` payload bytes, into one
// buffer allocated per connection; the registration proof binds a key to the shared secret.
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
  std::span<const uint8_t> payload;  // valid until the next read
};

// Reads whole frames from a Source, which offers `bool read_exact(uint8_t*, size_t)` (false on an
// error, a timeout or the end of the stream). next() is false when the stream ends or a header
// announces more than kMaxPayload bytes: either way the connection is over.
template <typename Source>
class FrameReader {
 public:
  explicit FrameReader(Source& source)
      : source_(source), buffer_(std::make_unique<uint8_t[]>(kHeaderSize + kMaxPayload)) {}

  bool next(Frame& out) {
    uint8_t* h = buffer_.get();
    if (!source_.read_exact(h, kHeaderSize)) return false;
    uint32_t length = uint32_t{h[1]} << 24 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 8 | h[4];
    if (length > kMaxPayload) return false;
    if (length > 0 && !source_.read_exact(h + kHeaderSize, length)) return false;
    out.type = h[0];
    out.payload = {h + kHeaderSize, length};
    return true;
  }

 private:
  Source& source_;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace vpn::relay
