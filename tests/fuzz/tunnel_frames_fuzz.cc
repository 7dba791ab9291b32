// The tunnel connection's frame parser and handlers on arbitrary bytes from the tunnel service,
// with the per-connection state kept across the reads of one input. Byte 0 chooses a frame key
// (bit 0) and the read size (bits 1-4); the rest arrives in reads of that size. Control streams
// find no control server (503 path), relay streams register in a hub of the target's own.
// Properties: no crash; everything queued for the service is whole frames of the types the client
// sends; the buffer stays below one frame's size; the end removes every stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel/connection.h"

namespace {

vpn::packet_chan::PacketHub& hub() {
  static auto* h = new vpn::packet_chan::PacketHub();
  return *h;
}

void check_frames(const std::vector<uint8_t>& out) {
  size_t at = 0;
  while (at < out.size()) {
    if (out.size() - at < vpn::tunnel::kHeaderBytes) std::abort();
    auto h = vpn::tunnel::read_header(std::span(out).subspan(at));
    if (h.type != 5 && h.type != 6 && h.type != 8 && h.type != 9) std::abort();
    if (h.length > vpn::tunnel::kMaxPayload || out.size() - at - 9 < h.length) std::abort();
    at += 9 + h.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::optional<vpn::tunnel::FrameKey> key;
  if (data[0] & 1) key = vpn::tunnel::derive_frame_key("fuzz-token");
  size_t chunk = 1 + ((data[0] >> 1) & 15) * 7;
  vpn::tunnel::Connection conn(std::move(key), hub(),
                               [] { return std::optional<sockaddr_storage>(); });
  std::vector<uint8_t> out;
  for (size_t at = 1; at < size; at += chunk) {
    size_t n = std::min(chunk, size - at);
    bool in_frame = conn.receive({data + at, n});
    conn.outbound().take(out);
    check_frames(out);
    if (!in_frame) break;
    // What stays buffered is less than one whole frame.
    if (conn.buffered() > vpn::tunnel::kHeaderBytes + vpn::tunnel::kMaxPayload) std::abort();
  }
  while (hub().try_pop()) {
  }
  conn.end();
  if (conn.relay_streams() != 0 || conn.control_streams() != 0) std::abort();
  return 0;
}
