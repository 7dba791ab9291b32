// TLS client setup shared by the HTTP client, the tunnel client and the device login: a client
// context trusting only the built-in root store (plus one optional extra CA file), server name
// indication and certificate name verification for the host being reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vpn::tls {

// The PEM bundle compiled into the program (generated at build time).
extern const std::string_view kBuiltinCaBundle;

// Names a PEM file whose certificates are trusted in addition to the built-in roots: for private
// services (a self-hosted account service) and tests. Read whenever a connection is set up.
inline constexpr const char* kExtraCaFileEnv = "VPN_EXTRA_CA_FILE";

// True for a DNS name or an IPv4/IPv6 address literal usable as the server's name.
bool valid_server_name(std::string_view host);

// A TLS client connection over a connected socket that the caller keeps owning. The handshake
// runs on the first write.
class TlsStream {
 public:
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Sets up a connection to `host` (SNI for DNS names; certificate name or IP checked).
  // Fails with "invalid hostname" or "tls: {error}".
  static Result<std::unique_ptr<TlsStream>> connect(int fd, std::string_view host);

  // Whole buffer; handshake and certificate failures included. Error text is the TLS
  // library's description.
  Result<void> write_all(std::string_view bytes);

  // Up to out.size() bytes; 0 at end of stream (clean or not). Interrupted reads are retried.
  Result<size_t> read_some(std::span<uint8_t> out);

  // The same, except that a receive time limit on the socket that passes before a whole record
  // arrived gives nullopt instead of an error; the next call resumes the record.
  Result<std::optional<size_t>> read_some_or_timeout(std::span<uint8_t> out);

  // True when bytes wait inside the TLS layer, which a poll on the socket does not see.
  bool has_buffered() const;

 private:
  TlsStream(ssl_st* ssl, std::shared_ptr<ssl_ctx_st> ctx) : ssl_(ssl), ctx_(std::move(ctx)) {}

  ssl_st* ssl_;
  std::shared_ptr<ssl_ctx_st> ctx_;  // keeps the context alive as long as the connection
};

}  // namespace vpn::tls
