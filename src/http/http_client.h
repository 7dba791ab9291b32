// HttpClient: one blocking HTTP/1.1 request per call over plain TCP or TLS, "Connection: close",
// the response read until the server closes (at most 1 MiB), then status and body returned.
// No reuse, no redirects, no chunked decoding, no proxies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/transport.h"
#include "util/result.h"

namespace vpn::http {

inline constexpr std::string_view kUserAgent = "korvel-vpn-server/1.5.6";

// Fields are borrowed for the duration of the call.
struct Request {
  std::string_view method;
  std::string_view url;
  std::optional<std::string_view> bearer;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> body;
};

struct Response {
  uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced by U+FFFD
};

struct ParsedUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // begins with "/", query and fragment unchanged
};

// URL rules: scheme "http://" or "https://" exactly; authority up to the first "/"; host up to the
// first ":"; an unusable port text selects the scheme's default port.
Result<ParsedUrl> parse_url(std::string_view url);

// The error of a request whose method, URL, bearer or content type holds CR, LF or NUL.
inline constexpr std::string_view kLineBreakInRequest = "line break in request head";

// The exact request bytes.
std::string request_bytes(const Request& request, const ParsedUrl& url);

// Status and body of raw response bytes ("no body" / "no status").
Result<Response> parse_response(std::string_view raw);

class HttpClient {
 public:
  // Safe from any thread; calls share nothing but the TLS context.
  Result<Response> request(const Request& request) const;
};

}  // namespace vpn::http
