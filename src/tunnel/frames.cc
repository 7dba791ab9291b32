// Frame header encoding and decoding.
#include "tunnel/frames.h"

namespace vpn::tunnel {
namespace {

uint32_t load32_be(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would reach the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void append32_be(std::vector<uint8_t>& out, uint32_t v) {
  // The counter is signed so that it can fall to -8 and end the loop; 258 is appended as 00 00 01
  // 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

}  // namespace

FrameHeader read_header(std::span<const uint8_t> bytes) {
  // Nothing is checked here: the caller has made sure of 9 bytes, and compares the length with
  // kMaxPayload afterwards.
  return {bytes[0], load32_be(bytes.data() + 1), load32_be(bytes.data() + 5)};
}

void append_header(std::vector<uint8_t>& out, FrameType type, uint32_t stream_id, uint32_t length) {
  out.push_back(static_cast<uint8_t>(type));
  append32_be(out, stream_id);
  append32_be(out, length);
}

void append_frame(std::vector<uint8_t>& out, FrameType type, uint32_t stream_id,
                  std::span<const uint8_t> payload) {
  append_header(out, type, stream_id, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace vpn::tunnel
