// Response bytes and socket writes.
#include "control/response.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace vpn::control {

// Turns a status, an optional origin and a body into HTTP/1.1 bytes and sends them over a socket.
// write_response builds only the head as a string and hands it, with the caller's body, to
// write_head_and_body, which gathers both in one sendmsg and leaves the rest of the body to
// write_all. build_response joins the same head and body into one string instead. Nothing is kept
// between calls, and the descriptor is not closed here.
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

std::string build_head(uint16_t status, const std::optional<std::string>& allowed_origin,
                       size_t body_size) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(reason_phrase(status)).append("\r\n");
  out.append("content-type: application/json\r\n");
  out.append("content-length: ").append(std::to_string(body_size)).append("\r\n");
  // An absent and an empty origin both skip all four lines. The vary line goes with the origin
  // because the answer then depends on it, and a cache must not reuse it for another origin.
  if (allowed_origin && !allowed_origin->empty()) {
    out.append("access-control-allow-origin: ").append(*allowed_origin).append("\r\n");
    out.append("vary: origin\r\n");
    out.append("access-control-allow-headers: authorization,content-type\r\n");
    out.append("access-control-allow-methods: GET,POST,PUT,DELETE,OPTIONS\r\n");
  }
  out.append("connection: close\r\n\r\n");
  return out;
}

std::string build_response(uint16_t status, const std::optional<std::string>& allowed_origin,
                           std::string_view body) {
  std::string out = build_head(status, allowed_origin, body.size());
  out.append(body);
  return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted send has taken no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    // No progress on a non-empty range would repeat forever, so it ends as an error.
    if (n == 0) return Error{"write zero"};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> write_head_and_body(int fd, std::string_view head, std::string_view body) {
  while (!head.empty()) {
    // The array is rebuilt on each round because a partial send moves the start of the head. iovec
    // wants a non-const pointer, but sendmsg only reads through it.
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    if (n == 0) return Error{"write zero"};
    auto sent = static_cast<size_t>(n);
    // With a 200-byte head and a 1000-byte body, 150 bytes sent leave 50 of the head for another
    // round. 500 bytes sent finish the head and 300 of the body, so write_all gets the last 700.
    // Exactly 200 removes nothing from the body.
    if (sent < head.size()) {
      head.remove_prefix(sent);
    } else {
      body.remove_prefix(sent - head.size());
      head = {};
    }
  }
  return write_all(fd, body);
}

Result<void> write_response(int fd, uint16_t status,
                            const std::optional<std::string>& allowed_origin,
                            std::string_view body) {
  return write_head_and_body(fd, build_head(status, allowed_origin, body.size()), body);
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
