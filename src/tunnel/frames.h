// The tunnel's frame layout: type (1) ‖ stream id (4, big-endian) ‖ length (4, big-endian) ‖
// payload, the frame types, and the limits the client applies to what a tunnel service sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vpn::tunnel {

enum class FrameType : uint8_t {
  kAuth = 1,
  kAuthOk = 2,
  kAuthFail = 3,
  kOpen = 4,
  kData = 5,
  kClose = 6,
  kPing = 7,
  kPong = 8,
  kDatagrams = 9,
};

inline constexpr size_t kHeaderBytes = 9;
inline constexpr uint32_t kMaxPayload = 1u << 20;  // 1 048 576
inline constexpr std::string_view kRelayStreamName = "relay";

// What the client answers for a control stream it cannot serve.
inline constexpr std::string_view kUnavailableReply =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n";
inline constexpr std::string_view kBadGatewayReply =
    "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n";

// Bounds on what one tunnel service can make the node hold: control streams with a local
// connection (each may get a reader thread), relay streams (each a virtual endpoint), and bytes
// queued for the TLS connection. Past the stream bounds an OPEN is answered like an OPEN the node
// cannot serve; past the byte bound relay datagrams are dropped and stream readers wait.
inline constexpr size_t kMaxControlStreams = 256;
inline constexpr size_t kMaxRelayStreams = 256;
inline constexpr size_t kMaxQueuedBytes = 4u << 20;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
};

// Reads the header at the start of `bytes` (at least kHeaderBytes long).
FrameHeader read_header(std::span<const uint8_t> bytes);

// Appends the 9 header bytes for a payload of `length` bytes.
void append_header(std::vector<uint8_t>& out, FrameType type, uint32_t stream_id, uint32_t length);

// A whole frame with its payload.
void append_frame(std::vector<uint8_t>& out, FrameType type, uint32_t stream_id,
                  std::span<const uint8_t> payload);

}  // namespace vpn::tunnel
