// The HTTP client path, in order: URL rules, resolution (first address only), connect with a time
// limit, request bytes in one write (through TLS for https), read to end of stream or 1 MiB,
// response parsing.
#include "http/http_client.h"

#include "http/tls.h"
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
  if (request.content_type)
    out.append("Content-Type: ").append(*request.content_type).append("\r\n");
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
  // Every text below goes into the request's head as it is: a line break in one (a token from an
  // identity provider or a device, a URL from an answer) would start a header or a request of its
  // own, so such a request is refused before anything is sent.
  for (std::string_view text :
       {std::string_view(request.method), std::string_view(url->path), std::string_view(url->host),
        std::string_view(request.bearer.value_or("")),
        std::string_view(request.content_type.value_or(""))}) {
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Error{std::string(kLineBreakInRequest)};
    }
  }
  auto address = resolve_first(url->host, url->port);
  if (!address) return address.error();
  auto fd = tcp_socket(*address);
  if (!fd) return fd.error();
  if (auto c = connect_within(fd->get(), *address); !c) return c.error();
  std::string bytes = request_bytes(request, *url);

  std::string raw;
  if (url->tls) {
    auto stream = tls::TlsStream::connect(fd->get(), url->host);
    if (!stream) return stream.error();
    auto w = (*stream)->write_all(bytes);
    if (!w) return Error{"write: " + w.error_text()};
    raw = read_capped(**stream);
  } else {
    auto w = plain_write_all(fd->get(), bytes);
    if (!w) return w.error();
    raw = read_capped(fd->get());
  }
  return parse_response(raw);
}

}  // namespace vpn::http
