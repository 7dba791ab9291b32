// Response framing of the control API: status line, fixed headers, optional CORS lines, body, all
// written with one write-all. Also the two fixed byte strings (503 at the connection limit, 500 after
// an input/output error) that carry no framing and no CORS lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vpn::control {

inline constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kInternalErrorResponse =
    "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n";

// The reason phrase of a status; every code outside the table is "Internal Server Error".
std::string_view reason_phrase(uint16_t status);

// The status line and headers for a body of `body_size` bytes. CORS lines appear only for a
// present, non-empty origin.
std::string build_head(uint16_t status, const std::optional<std::string>& allowed_origin,
                       size_t body_size);
// The complete response bytes: build_head + body.
std::string build_response(uint16_t status, const std::optional<std::string>& allowed_origin,
                           std::string_view body);

// Writes all of `bytes` to the socket (no SIGPIPE); the error text is the system's.
Result<void> write_all(int fd, std::string_view bytes);

// Writes `head` then `body` with as few system calls as the socket allows, without joining them
// into one buffer first (join answers are megabytes).
Result<void> write_head_and_body(int fd, std::string_view head, std::string_view body);

// build_head + write_head_and_body: how every JSON handler answers.
Result<void> write_response(int fd, uint16_t status,
                            const std::optional<std::string>& allowed_origin,
                            std::string_view body);

// {"error":"<text>"} for the fixed texts of the control API (they need no escaping).
std::string error_body(std::string_view text);
// {"status":"<text>"}
std::string status_body(std::string_view text);

}  // namespace vpn::control
