// The connection steps shared by the HTTP client and the account login's exchange: the first
// resolved address, a TCP connection within a time limit, and a response read to end of stream
// within a size cap. Each step's error text carries its documented prefix.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/tls.h"
#include "util/fd.h"
#include "util/result.h"

namespace vpn::http {

inline constexpr size_t kMaxResponseBytes = 1048576;
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kReceiveTimeout{5};

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

// The first address "{host}:{port}" resolves to: "resolve: {error}" or "no address".
Result<Address> resolve_first(const std::string& host, uint16_t port);

// An unconnected, non-blocking TCP socket for `address` ("connect: {error}" when none can be made).
// TLS can be set up on it before connect_within.
Result<Socket> tcp_socket(const Address& address);

// Connects within `timeout` ("connect: {error}"), turns the socket blocking and sets the
// kReceiveTimeout on reads (a failure to set it is ignored).
Result<void> connect_within(int fd, const Address& address,
                            std::chrono::milliseconds timeout = kConnectTimeout);

// Writes all bytes on a plain socket ("write: {error}"); never raises SIGPIPE.
Result<void> plain_write_all(int fd, std::string_view bytes);

// Reads until end of stream, a read error or timeout (which ends reading silently: what came so
// far is the answer) or kMaxResponseBytes; bytes past the cap are never read.
std::string read_capped(int fd);
std::string read_capped(tls::TlsStream& stream);

}  // namespace vpn::http
