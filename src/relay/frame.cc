// The registration proof, and the receive buffer parsed in place.
#include "relay/frame.h"

#include <algorithm>
#include <cstring>

namespace vpn::relay {

crypto::Bytes32 registration_proof(std::string_view secret, const Key& key) {
  std::array<uint8_t, kProofLabel.size() + kKeySize> message;
  std::memcpy(message.data(), kProofLabel.data(), kProofLabel.size());
  std::memcpy(message.data() + kProofLabel.size(), key.data(), kKeySize);
  return crypto::hmac_sha256(crypto::as_bytes(secret), message);
}

namespace {

uint32_t length_of(const uint8_t* header) {
  return uint32_t{header[1]} << 24 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 8 |
         header[4];
}

}  // namespace

std::span<uint8_t> FrameBuffer::space() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    // The unfinished frame needs `need` bytes from begin_ (at most the largest frame: a longer
    // length never gets past next()).
    size_t have = end_ - begin_;
    size_t need = kHeaderSize;
    if (have >= kHeaderSize) {
      need += std::min<size_t>(length_of(data_.get() + begin_), kMaxPayload);
    }
    if (begin_ + need > kCapacity || kCapacity - end_ < kMinRead) {
      std::memmove(data_.get(), data_.get() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
  }
  return {data_.get() + end_, kCapacity - end_};
}

FrameBuffer::Next FrameBuffer::next(Frame& out) {
  size_t have = end_ - begin_;
  if (have < kHeaderSize) return Next::kPartial;
  uint8_t* header = data_.get() + begin_;
  uint32_t length = length_of(header);
  if (length > kMaxPayload) return Next::kTooLong;
  if (have - kHeaderSize < length) return Next::kPartial;
  out.type = header[0];
  out.payload = {header + kHeaderSize, length};
  begin_ += kHeaderSize + length;
  return Next::kFrame;
}

}  // namespace vpn::relay
