// Request authentication: the administrator token, OAuth tokens issued by the node, and device
// tokens (JWT), optionally confirmed with the billing service through a short-lived cache.
// Three locks (administrator token, OAuth store, billing cache), never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/crypto.h"
#include "util/guarded.h"
#include "util/result.h"
#include "util/sharded_map.h"

namespace vpn::control {

struct AuthIdentity {
  enum class Kind { Admin, Device };
  Kind kind = Kind::Device;
  std::string device_id;   // Device only; may be empty
  uint64_t expires_at = 0;  // Device only; UNIX seconds

  static AuthIdentity admin() { return {Kind::Admin, "", 0}; }
  bool is_admin() const { return kind == Kind::Admin; }
};

// The current administrator token. Rotation replaces it; readers copy it and let go at once.
class SharedAuthToken {
 public:
  explicit SharedAuthToken(std::string token) : token_(std::move(token)) {}
  std::string get() const {
    return token_.with([](const std::string& t) { return t; });
  }
  void set(std::string token) {
    token_.with([&](std::string& t) { t = std::move(token); });
  }

 private:
  Guarded<std::string> token_;  // lock: auth token
};

// Tokens issued by the OAuth login: token text -> (e-mail, expiry in UNIX seconds).
class OAuthTokenStore {
 public:
  struct Entry {
    std::string email;
    uint64_t expires_at = 0;
  };

  // The entry for `token` while now < its expiry. An expired entry is removed and nullopt returned.
  std::optional<Entry> lookup(const std::string& token, uint64_t now);
  // Drops every entry expired at `now`, then stores the new one.
  void issue(std::string token, Entry entry, uint64_t now);

 private:
  Guarded<std::unordered_map<std::string, Entry>> tokens_;  // lock: OAuth token store
};

// Clocks used by authentication; tests move them by hand.
struct AuthClock {
  std::function<uint64_t()> unix_now;                              // whole UNIX seconds
  std::function<std::chrono::steady_clock::time_point()> mono_now;  // monotonic
  static AuthClock system();
};

// Confirms device tokens with the billing service; successful answers are cached by the SHA-256
// digest of the token for `lifetime`.
class BillingVerifier {
 public:
  static constexpr size_t kMaxCacheEntries = 4096;

  BillingVerifier(std::string base_url, std::chrono::seconds lifetime)
      : base_url_(std::move(base_url)), lifetime_(lifetime) {}

  // Success, or the refusal reason ("billing api not configured", "token revoked or expired",
  // "subscription inactive", "billing status {n}" or the HTTP client's error text).
  Result<void> check(std::string_view token, const AuthClock& clock);

  const std::string& base_url() const { return base_url_; }
  size_t cache_size();
  // Number of billing requests made (each cache miss that reached the network).
  uint64_t requests_made() const { return requests_.load(std::memory_order_relaxed); }

 private:
  using Cache = std::unordered_map<crypto::Bytes32, std::chrono::steady_clock::time_point,
                                   SeededHash<crypto::Bytes32>>;
  const std::string base_url_;
  const std::chrono::seconds lifetime_;
  Guarded<Cache> cache_;  // lock: billing cache
  std::atomic<uint64_t> requests_{0};
};

// What authentication reads; shared by all connection threads.
struct AuthSettings {
  std::shared_ptr<SharedAuthToken> auth_token;
  std::shared_ptr<OAuthTokenStore> oauth_tokens;    // null when the OAuth login is off
  std::shared_ptr<BillingVerifier> billing;         // null when verification is off
  std::string server_id;                            // empty: no server binding
  std::string jwt_issuer = "korvel.net";
};

// The refusal reasons authentication itself produces (billing adds its own).
inline constexpr std::string_view kTokenNotConfigured = "control auth token not configured";
inline constexpr std::string_view kMissingBearer = "missing bearer token";
inline constexpr std::string_view kOtherServer = "token issued for another server";

// Admin, Device, or a refusal whose text goes to the audit log only.
Result<AuthIdentity> authenticate_request(const AuthSettings& settings,
                                          const std::optional<std::string>& bearer,
                                          const AuthClock& clock = AuthClock::system());

}  // namespace vpn::control
