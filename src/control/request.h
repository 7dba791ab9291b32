// The request reader of the control server: a buffered reader over the socket with line limits,
// the request line and header lines with every limit in its order, and the small header rules
// (Content-Length, bearer token, client address). Pure over a ByteSource so tests and the fuzz
// target feed it from memory.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vpn::control {

inline constexpr size_t kReadBufferBytes = 8192;
inline constexpr size_t kRequestLineLimit = 8192;  // a line must be strictly shorter
inline constexpr size_t kHeaderLineLimit = 16384;  // a line must be strictly shorter
inline constexpr size_t kMaxHeaderLines = 64;
inline constexpr size_t kMaxHeaderBytes = 16384;   // sum of raw lines, terminators included
inline constexpr uint64_t kMaxBodyBytes = 65536;

inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kEarlyEof = "failed to fill whole buffer";

// Where the reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 means end of stream. The error text is the system's.
  virtual Result<size_t> read_some(std::span<uint8_t> out) = 0;
};

// recv(2) on a blocking socket whose receive timeout the caller has set; EINTR is retried.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  Result<size_t> read_some(std::span<uint8_t> out) override;

 private:
  int fd_;  // borrowed; the connection owns it
};

// Bytes from memory, handed out at most `chunk` at a time (tests, fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
  Result<size_t> read_some(std::span<uint8_t> out) override;

 private:
  std::string_view data_;
  size_t chunk_;
};

// An 8192-byte buffer in front of a ByteSource.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source) : source_(source) {}

  // Takes bytes up to and including a line feed, or until `limit` bytes have been taken, or end
  // of stream (no error: the line is what was read, possibly empty). The line must be valid UTF-8
  // and strictly shorter than `limit`.
  Result<std::string> read_line(size_t limit);

  // Exactly n bytes; end of stream before that is an error.
  Result<std::string> read_exact(size_t n);

 private:
  Result<bool> fill();  // false at end of stream

  ByteSource& source_;
  std::array<uint8_t, kReadBufferBytes> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// A fixed answer of the request reader: status and the text of {"error":"..."}.
struct Refusal {
  uint16_t status;
  std::string_view error;
};

inline constexpr Refusal kBadRequest{400, "bad request"};
inline constexpr Refusal kHeaderTooLarge{431, "header too large"};
inline constexpr Refusal kTooManyHeaders{431, "too many headers"};
inline constexpr Refusal kRequestTimeout{408, "request timeout"};

struct RequestHead {
  std::string method;
  std::string path;                  // as sent, query included
  std::vector<std::string> headers;  // raw lines, terminators included
  uint64_t content_length = 0;
};

// Reads the request line and, unless the method is "OPTIONS", the header lines. Stages in order:
// request line (400), then per header line: read (431 header too large), count and byte total
// (431 too many headers), deadline (408), Content-Length, store. `past_deadline` is asked before
// each non-empty header line is accepted.
struct HeadOutcome {
  RequestHead head;
  std::optional<Refusal> refusal;
};
HeadOutcome read_request_head(BufferedReader& reader, const std::function<bool()>& past_deadline);

// Content-Length value of one raw header line, or nullopt when the line is not a Content-Length
// line. Unparsable values read as 0.
std::optional<uint64_t> content_length_of(std::string_view line);

// The token of the first qualifying "authorization: Bearer ..." line.
std::optional<std::string> bearer_token(const std::vector<std::string>& headers);

// The client address: the peer's address text, or from a loopback peer that is not a tunnel
// source (below) the first parsable X-Forwarded-For value. `peer` null (unreadable) gives "".
std::string client_address(const sockaddr_storage* peer, const std::vector<std::string>& headers);

// Marks the local address and port of a connection the tunnel client opens to this server while
// the mark lives. Requests on such a connection come from remote clients through the tunnel
// service, which passes on whatever X-Forwarded-For they write: they are rate-limited and audited
// under the connection's own address (the loopback or listen address the tunnel connects from).
// The mark stays in force for a minute after release, while a request that came before the
// tunnel closed its end may still be read.
class TunnelSourceMark {
 public:
  TunnelSourceMark() = default;
  explicit TunnelSourceMark(const sockaddr_storage& local);
  TunnelSourceMark(TunnelSourceMark&& other) noexcept;
  TunnelSourceMark& operator=(TunnelSourceMark&& other) noexcept;
  TunnelSourceMark(const TunnelSourceMark&) = delete;
  TunnelSourceMark& operator=(const TunnelSourceMark&) = delete;
  ~TunnelSourceMark();

 private:
  void clear();
  std::optional<sockaddr_storage> local_;
};
bool is_tunnel_source(const sockaddr_storage& peer);

// Decimal unsigned parse with one optional leading "+"; nullopt on anything else or overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vpn::control
