// Two background threads that keep the control server's access settings current: rotation of the
// administrator token (with its optional 0600 token file) and the peer-limit refresh from the
// account service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/audit.h"
#include "control/auth.h"
#include "http/http_client.h"

namespace vpn::control {

inline constexpr std::chrono::seconds kPeerLimitPeriod{300};

// 24 random bytes in URL-safe base64 without padding: 32 characters. Ends the process with
// "CSPRNG unavailable" when the random source fails.
std::string generate_admin_token();

// Creates or truncates `path` (mode 0600, set again explicitly) and writes the token without a
// line end. The error is the system's text.
Result<void> write_token_file(const std::string& path, std::string_view token);

class TokenRotation {
 public:
  TokenRotation(std::shared_ptr<SharedAuthToken> token, std::optional<std::string> token_file,
                std::shared_ptr<AuditLog> audit)
      : token_(std::move(token)), token_file_(std::move(token_file)), audit_(std::move(audit)) {}

  // One rotation: new token in force, "token_rotated" recorded, token file written (a failure is
  // printed and changes nothing else). Returns the new token (tests).
  std::string run_once();

 private:
  std::shared_ptr<SharedAuthToken> token_;
  std::optional<std::string> token_file_;
  std::shared_ptr<AuditLog> audit_;
};

// Sleeps `period` then rotates, forever.
[[noreturn]] void run_token_rotation(TokenRotation rotation, std::chrono::seconds period);

class PeerLimitRefresh {
 public:
  using Fetch = std::function<Result<http::Response>(const std::string& url)>;

  // `initial` is the limit the shared value had when the control server started. `fetch` defaults
  // to a GET through the HttpClient.
  PeerLimitRefresh(std::string billing_api, std::string server_id,
                   std::shared_ptr<std::atomic<uint64_t>> limit, uint64_t initial,
                   Fetch fetch = {});

  // "{billing_api without trailing /}/api/vpn/servers/{server_id}/limit"
  const std::string& url() const { return url_; }

  // One query: the new limit is the answer's "max_peers" or, on any failure, the initial limit.
  // Prints "[vpn-control] max_peers updated: {old} -> {new}" when it changed. Returns the limit.
  uint64_t run_once();

 private:
  std::string url_;
  std::shared_ptr<std::atomic<uint64_t>> limit_;
  uint64_t initial_;
  Fetch fetch_;
};

// The limit an answer gives: status 200, a JSON object whose "max_peers" is a non-negative
// integer; otherwise nullopt.
std::optional<uint64_t> limit_from_answer(const Result<http::Response>& answer);

// Sleeps `period` then refreshes, forever.
[[noreturn]] void run_peer_limit_refresh(PeerLimitRefresh refresh,
                                         std::chrono::seconds period = kPeerLimitPeriod);

}  // namespace vpn::control
