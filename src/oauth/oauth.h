// OAuth login (authorization-code flow) for people without a device token:
//   GET /auth/login     pick the provider, store a one-time state, redirect to the provider
//   GET /auth/callback  take the state, exchange the code, read the user, apply the allow-lists,
//                       issue a bearer token into the OAuthTokenStore that authentication reads
// Both routes are served before authentication and answer with redirects and HTML pages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "control/auth.h"
#include "control/context.h"
#include "oauth/pending_states.h"
#include "util/result.h"

namespace vpn::oauth {

inline constexpr std::string_view kDefaultProvider = "google";
inline constexpr size_t kStateBytes = 32;  // 43 characters of URL-safe base64
inline constexpr size_t kTokenBytes = 24;  // 32 characters

// Messages of the pages (and of "oauth_failed" audit events).
inline constexpr std::string_view kNotFound = "Not found";
inline constexpr std::string_view kUnknownProvider = "Unknown provider";
inline constexpr std::string_view kMissingParams = "Missing code or state parameter";
inline constexpr std::string_view kProviderNotFound = "provider not found";
inline constexpr std::string_view kNoAccessToken = "no access_token in response: ";
inline constexpr std::string_view kNoUserInfo = "could not extract user info: ";
inline constexpr std::string_view kEmailNotAllowed = "email not allowed";
inline constexpr std::string_view kRandomFailed = "CSPRNG unavailable";

struct AuditEvent {
  std::string event;   // "oauth_login", "oauth_success", "oauth_failed"
  std::string detail;  // as produced; the handler makes it safe for the audit line
};

// One answer of the login routes: the complete response bytes and the event to record, if any.
struct OAuthAnswer {
  std::string response;
  std::optional<AuditEvent> audit;
};

// The wall clock (whole UNIX seconds) and the random source; tests replace them.
struct OAuthHooks {
  std::function<uint64_t()> unix_now;
  std::function<Result<void>(std::span<uint8_t>)> random;
  static OAuthHooks system();
};

class OAuthLogin {
 public:
  OAuthLogin(config::OAuthConfig config, std::shared_ptr<control::OAuthTokenStore> tokens,
             OAuthHooks hooks = OAuthHooks::system(),
             size_t max_pending_states = kMaxPendingStates);

  // Answers GET `target` (a path under /auth/, query included). The callback blocks on two
  // outbound requests; no lock is held meanwhile. Safe from any number of threads. Ends the
  // process with "CSPRNG unavailable" when the random source fails.
  OAuthAnswer respond(std::string_view target, std::string_view server_endpoint);

  uint64_t token_ttl_secs() const { return token_ttl_secs_; }
  const std::shared_ptr<control::OAuthTokenStore>& tokens() const { return tokens_; }
  const OAuthPendingStates& pending() const { return pending_; }

 private:
  OAuthAnswer login(std::string_view target);
  OAuthAnswer callback(std::string_view target, std::string_view server_endpoint);
  // Callback steps from the provider lookup to the allow-lists: the user's e-mail address (maybe
  // empty) or the failure message.
  Result<std::string> user_email(const std::string& provider_name, const std::string& code) const;
  const config::OAuthProvider* find_provider(std::string_view name) const;
  // `n` random bytes as URL-safe base64 without padding.
  std::string draw(size_t n) const;

  const config::OAuthConfig config_;
  const uint64_t token_ttl_secs_;
  const std::shared_ptr<control::OAuthTokenStore> tokens_;
  const OAuthHooks hooks_;
  OAuthPendingStates pending_;
};

// Control characters (below 0x20, and 0x7F) written as "\xHH": text quoted from a provider's
// answer cannot end the audit line or add a field to it.
std::string audit_text(std::string_view detail);

// The control server's handler for GET /auth/...: answers, records the audit event with the
// client address, writes the response.
control::OAuthHandler make_oauth_handler(std::shared_ptr<OAuthLogin> login);

}  // namespace vpn::oauth
