// Response bytes and socket writes.
#include "control/response.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vpn::control {

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

std::string build_response(uint16_t status, const std::optional<std::string>& allowed_origin,
                           std::string_view body) {
  std::string out;
  out.reserve(256 + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(reason_phrase(status)).append("\r\n");
  out.append("content-type: application/json\r\n");
  out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  if (allowed_origin && !allowed_origin->empty()) {
    out.append("access-control-allow-origin: ").append(*allowed_origin).append("\r\n");
    out.append("vary: origin\r\n");
    out.append("access-control-allow-headers: authorization,content-type\r\n");
    out.append("access-control-allow-methods: GET,POST,PUT,DELETE,OPTIONS\r\n");
  }
  out.append("connection: close\r\n\r\n");
  out.append(body);
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) return Error{"write zero"};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_response(int fd, uint16_t status,
                            const std::optional<std::string>& allowed_origin,
                            std::string_view body) {
  return write_all(fd, build_response(status, allowed_origin, body));
}

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":\"";
  out.append(text).append("\"}");
  return out;
}

std::string status_body(std::string_view text) {
  std::string out = "{\"status\":\"";
  out.append(text).append("\"}");
  return out;
}

}  // namespace vpn::control
