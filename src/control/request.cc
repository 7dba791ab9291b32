// Request reading with limits, and the header rules. Every limit is checked in the order the
// connection path lists it, because the order decides which answer a client gets.
#include "control/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "util/utf8.h"

namespace vpn::control {

// Reads a request from a byte source and derives from its header lines what the server acts on.
// BufferedReader refills from a socket or from memory and hands out lines or exact byte counts;
// read_request_head turns lines into a method, path, headers and body length, or a refusal. The
// header helpers work on the raw lines it stored. client_address also consults a mutex-guarded,
// process-wide list of tunnel connections, which TunnelSourceMark objects fill and release.
Result<size_t> SocketSource::read_some(std::span<uint8_t> out) {
  while (true) {
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    // A signal is no failure, so the call is repeated. An expired receive timeout is not retried
    // and comes back as an error.
    if (errno == EINTR) continue;
    return Error{std::strerror(errno)};
  }
}

Result<size_t> MemorySource::read_some(std::span<uint8_t> out) {
  // The constructor raises a chunk of 0 to 1, so a zero count, which means end of stream, comes
  // only from used-up data or an empty output span.
  size_t n = std::min({out.size(), data_.size(), chunk_});
  std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// Overwrites the buffer from its start, so it may be called only when pos_ equals len_; unread
// bytes would be lost otherwise.
Result<bool> BufferedReader::fill() {
  auto n = source_.read_some(buf_);
  if (!n) return n.error();
  pos_ = 0;
  len_ = *n;
  return *n > 0;
}

Result<std::string> BufferedReader::read_line(size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) break;  // end of stream ends the line
    }
    // Looks no further than the bytes still allowed, so a line feed beyond the limit is not seen.
    size_t take = std::min(len_ - pos_, limit - line.size());
    const uint8_t* start = buf_.data() + pos_;
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(start, '\n', take));
    if (lf != nullptr) {
      size_t n = static_cast<size_t>(lf - start) + 1;
      line.append(reinterpret_cast<const char*>(start), n);
      // Bytes after the line feed stay buffered for the next read_line or read_exact call.
      pos_ += n;
      break;
    }
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
  }
  if (!is_valid_utf8(line)) return Error{std::string(kInvalidUtf8)};
  // A line that fills the limit is refused even if it ends in a line feed: with a limit of 8192,
  // 8191 bytes pass and 8192 do not. The UTF-8 check comes first, so a character cut in half at
  // the limit is reported as invalid UTF-8.
  if (line.size() >= limit) return Error{std::string(kLineTooLong)};
  return line;
}

// Takes what is left in the buffer before reading more, so body bytes that arrived together with
// the headers are kept. The whole size is reserved up front, so the caller must have bounded n.
Result<std::string> BufferedReader::read_exact(size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return more.error();
      if (!*more) return Error{std::string(kEarlyEof)};
    }
    size_t take = std::min(len_ - pos_, n - out.size());
    out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
    pos_ += take;
  }
  return out;
}

HeadOutcome read_request_head(BufferedReader& reader, const std::function<bool()>& past_deadline) {
  HeadOutcome out;
  // Request line: "METHOD PATH [VERSION]", split at single spaces into at most three pieces.
  auto line = reader.read_line(kRequestLineLimit);
  if (!line) {
    out.refusal = kBadRequest;
    return out;
  }
  std::string_view text = trim_ws(*line);
  size_t sp1 = text.find(' ');
  // End of stream before any byte also lands here, because read_line returns an empty line for it.
  if (sp1 == std::string_view::npos) {
    out.refusal = kBadRequest;
    return out;
  }
  out.head.method = std::string(text.substr(0, sp1));
  std::string_view rest = text.substr(sp1 + 1);
  // With no second space the whole rest is the path; anything after that space, such as the
  // version, is ignored. Two spaces after the method give an empty path.
  out.head.path = std::string(rest.substr(0, rest.find(' ')));
  // The preflight is answered before any header is read.
  if (out.head.method == "OPTIONS") return out;

  size_t total = 0;
  while (true) {
    auto header = reader.read_line(kHeaderLineLimit);
    if (!header) {
      out.refusal = kHeaderTooLarge;
      return out;
    }
    // A blank line ends the headers, and so does end of stream, which reads as an empty line.
    if (trim_ws(*header).empty()) break;
    // Both tests run before the line is stored: the 64th line passes and the 65th is refused, and
    // a total of 16000 accepts 384 more bytes but not 385.
    if (out.head.headers.size() >= kMaxHeaderLines || total + header->size() > kMaxHeaderBytes) {
      out.refusal = kTooManyHeaders;
      return out;
    }
    if (past_deadline()) {
      out.refusal = kRequestTimeout;
      return out;
    }
    if (auto cl = content_length_of(*header)) out.head.content_length = *cl;
    total += header->size();
    out.head.headers.push_back(std::move(*header));
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  // Drops one plus sign only; "+" alone and "++5" both give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max = 65535 and v = 6553, the digit 5 passes
    // since 65530 / 10 is 6553, while 6 fails since 65529 / 10 is 6552. The unsigned max - d needs
    // max to be at least 9.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Folds only A to Z and compares other bytes exactly, whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<uint64_t> content_length_of(std::string_view line) {
  constexpr std::string_view kPrefix = "content-length:";
  if (line.size() < kPrefix.size() || !ascii_iequals(line.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  // Repeated prefixes are stripped as well ("content-length:Content-Length: 5" reads as 5).
  std::string_view rest = line;
  while (rest.size() >= kPrefix.size() && ascii_iequals(rest.substr(0, kPrefix.size()), kPrefix)) {
    rest.remove_prefix(kPrefix.size());
  }
  // A bad value gives 0 rather than nullopt, so the caller can still tell that this was a
  // Content-Length line.
  return parse_unsigned(trim_ws(rest), UINT64_MAX).value_or(0);
}

std::optional<std::string> bearer_token(const std::vector<std::string>& headers) {
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!ascii_iequals(trim_ws(std::string_view(line).substr(0, colon)), "authorization")) continue;
    std::string_view value = trim_ws(std::string_view(line).substr(colon + 1));
    // The value is already trimmed, so a bare "Bearer" has six characters and is skipped; the
    // search goes on with later lines.
    if (value.size() <= 6) continue;
    if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) continue;
    return std::string(trim_ws(value.substr(7)));
  }
  return std::nullopt;
}

namespace {

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    // The address is in network order, so it is converted before the top octet is compared; the
    // whole 127 block counts.
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    // Exactly ::1; an IPv4-mapped ::ffff:127.x is not loopback here.
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

std::string format_peer(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return buf;
  } else if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

// The normalised text of an IPv4 or IPv6 address literal, or nullopt.
std::optional<std::string> normalise_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise. Going through the binary
  // form gives different spellings of one IPv6 address the same text.
  std::string s(text);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, buf, sizeof buf)) {
    return std::string(buf);
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, buf, sizeof buf)) {
    return std::string(buf);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The marked tunnel sources; a handful at a time (one per open control stream), so a list. A
// released mark stays in force for kTunnelSourceHold: the control server may still be reading a
// request that arrived on the connection before the tunnel closed its end.
constexpr auto kTunnelSourceHold = std::chrono::seconds(60);
// An empty released means the mark is still held; a time point starts the hold period.
struct TunnelSource {
  sockaddr_storage address;
  std::optional<std::chrono::steady_clock::time_point> released;
};
std::mutex g_tunnel_sources_mutex;  // guards g_tunnel_sources
std::vector<TunnelSource> g_tunnel_sources;

// Compares family, port and address field by field, because the unused bytes of the storage may
// differ. The port matters: connections from one local address differ only there.
bool same_socket_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

TunnelSourceMark::TunnelSourceMark(const sockaddr_storage& local) : local_(local) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_tunnel_sources_mutex);
  // Entries leave the list only here. Those past their hold go, and so does an older entry for the
  // same address and port, so a reused port starts with a fresh mark.
  std::erase_if(g_tunnel_sources, [&](const TunnelSource& s) {
    return (s.released && now - *s.released > kTunnelSourceHold) ||
           same_socket_address(s.address, local);
  });
  g_tunnel_sources.push_back({local, std::nullopt});
}

// The source must be emptied explicitly, since a moved-from optional still holds a value and its
// destructor would release the mark too early.
TunnelSourceMark::TunnelSourceMark(TunnelSourceMark&& other) noexcept
    : local_(std::exchange(other.local_, std::nullopt)) {}

TunnelSourceMark& TunnelSourceMark::operator=(TunnelSourceMark&& other) noexcept {
  if (this != &other) {
    // Releases the mark held so far before taking over the other; the self-check keeps an object
    // from releasing its own.
    clear();
    local_ = std::exchange(other.local_, std::nullopt);
  }
  return *this;
}

TunnelSourceMark::~TunnelSourceMark() { clear(); }

void TunnelSourceMark::clear() {
  if (!local_) return;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_tunnel_sources_mutex);
  for (TunnelSource& s : g_tunnel_sources) {
    // Records the time instead of erasing the entry, which starts the hold; an entry already
    // released keeps its first time.
    if (!s.released && same_socket_address(s.address, *local_)) s.released = now;
  }
  local_.reset();
}

bool is_tunnel_source(const sockaddr_storage& peer) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(g_tunnel_sources_mutex);
  return std::any_of(g_tunnel_sources.begin(), g_tunnel_sources.end(), [&](const TunnelSource& s) {
    // The age is tested again because expired entries remain until the next mark is created.
    // Exactly 60 seconds still counts, matching the pruning rule.
    return same_socket_address(s.address, peer) &&
           (!s.released || now - *s.released <= kTunnelSourceHold);
  });
}

std::string client_address(const sockaddr_storage* peer, const std::vector<std::string>& headers) {
  if (peer == nullptr) return "";
  std::string address = format_peer(*peer);
  // Only a proxy on this host may name the client; anyone else could claim any address. The
  // tunnel client is on this host but passes on what remote clients write.
  if (!is_loopback(*peer) || headers.empty() || is_tunnel_source(*peer)) return address;
  for (const std::string& line : headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!ascii_iequals(trim_ws(std::string_view(line).substr(0, colon)), "x-forwarded-for")) {
      continue;
    }
    std::string_view value = std::string_view(line).substr(colon + 1);
    // Takes the part before the first comma, so "a, b" gives "a"; without a comma the whole value
    // is used.
    value = trim_ws(value.substr(0, value.find(',')));
    // A value that is no address does not end the search: later lines are tried, and the peer's
    // own address is the fallback.
    if (auto ip = normalise_ip(value)) return *ip;
  }
  return address;
}

}  // namespace vpn::control
