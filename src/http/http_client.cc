// The HTTP client path, in order: URL rules, resolution (first address only), connect with a time
// limit, request bytes in one write (through TLS for https), read to end of stream or 1 MiB,
// response parsing.
#include "http/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "http/tls.h"
#include "util/fd.h"
#include "util/utf8.h"

namespace vpn::http {
namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

bool is_unicode_ws_start(std::string_view s) { return leading_ws_len(s) > 0; }

// Second whitespace-separated word of a line.
std::optional<std::string_view> second_word(std::string_view line) {
  int index = 0;
  while (true) {
    size_t ws = leading_ws_len(line);
    line.remove_prefix(ws);
    if (line.empty()) return std::nullopt;
    size_t end = 0;
    while (end < line.size() && !is_unicode_ws_start(line.substr(end))) ++end;
    if (index == 1) return line.substr(0, end);
    line.remove_prefix(end);
    ++index;
  }
}

Result<UniqueFd> connect_with_timeout(const addrinfo& ai) {
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error{std::string("connect: ") + std::strerror(errno)};
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Error{std::string("connect: ") + std::strerror(errno)};
    auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error{std::string("connect: ") + std::strerror(ETIMEDOUT)};
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error{std::string("connect: ") + std::strerror(errno)};
      if (r == 0) return Error{std::string("connect: ") + std::strerror(ETIMEDOUT)};
      break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return Error{std::string("connect: ") + std::strerror(soerr)};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{static_cast<time_t>(kReceiveTimeout.count()), 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // failure ignored
  return fd;
}

Result<void> plain_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("write: ") + std::strerror(errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads until end of stream, an error (which ends reading silently) or the cap.
template <typename ReadSome>
std::string read_capped(ReadSome&& read_some) {
  std::string raw;
  uint8_t chunk[16384];
  while (raw.size() < kMaxResponseBytes) {
    size_t want = std::min(sizeof chunk, kMaxResponseBytes - raw.size());
    Result<size_t> n = read_some(std::span<uint8_t>(chunk, want));
    if (!n || *n == 0) break;
    raw.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return raw;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl out;
  uint16_t default_port;
  if (url.starts_with("https://")) {
    out.tls = true;
    default_port = 443;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    default_port = 80;
    url.remove_prefix(7);
  } else {
    return Error{"url must be http(s)"};
  }
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : "/" + std::string(url.substr(slash + 1));
  size_t colon = authority.find(':');
  out.host = std::string(authority.substr(0, colon));
  if (out.host.empty()) return Error{"url has no host"};
  out.port = default_port;
  if (colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(colon + 1);
    port_text = port_text.substr(0, port_text.find(':'));
    out.port = parse_port(port_text).value_or(default_port);
  }
  return out;
}

std::string request_bytes(const Request& request, const ParsedUrl& url) {
  std::string out;
  out.reserve(256 + (request.body ? request.body->size() : 0));
  out.append(request.method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(url.host).append("\r\n");
  out.append("User-Agent: ").append(kUserAgent).append("\r\n");
  out.append("Accept: application/json\r\nConnection: close\r\n");
  if (request.bearer) out.append("Authorization: Bearer ").append(*request.bearer).append("\r\n");
  if (request.content_type) out.append("Content-Type: ").append(*request.content_type).append("\r\n");
  size_t n = request.body ? request.body->size() : 0;
  out.append("Content-Length: ").append(std::to_string(n)).append("\r\n\r\n");
  if (request.body) out.append(*request.body);
  return out;
}

Result<Response> parse_response(std::string_view raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Error{"no body"};
  std::string head = to_utf8_lossy(raw.substr(0, end));
  std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  auto word = second_word(status_line);
  if (!word) return Error{"no status"};
  auto status = parse_port(*word);  // same grammar: decimal, optional "+", at most 65535
  if (!status) return Error{"no status"};
  return Response{*status, to_utf8_lossy(raw.substr(end + 4))};
}

Result<Response> HttpClient::request(const Request& request) const {
  auto url = parse_url(request.url);
  if (!url) return url.error();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(url->port);
  int rc = ::getaddrinfo(url->host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error{"resolve: " + text};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (found == nullptr) return Error{"no address"};

  auto fd = connect_with_timeout(*found);
  if (!fd) return fd.error();
  std::string bytes = request_bytes(request, *url);

  std::string raw;
  if (url->tls) {
    auto stream = tls::TlsStream::connect(fd->get(), url->host);
    if (!stream) return stream.error();
    auto w = (*stream)->write_all(bytes);
    if (!w) return Error{"write: " + w.error_text()};
    raw = read_capped([&](std::span<uint8_t> out) { return (*stream)->read_some(out); });
  } else {
    auto w = plain_write_all(fd->get(), bytes);
    if (!w) return w.error();
    raw = read_capped([&](std::span<uint8_t> out) -> Result<size_t> {
      while (true) {
        ssize_t n = ::recv(fd->get(), out.data(), out.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error{std::strerror(errno)};
      }
    });
  }
  return parse_response(raw);
}

}  // namespace vpn::http
