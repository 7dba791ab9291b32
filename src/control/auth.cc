// Authentication steps in order: administrator token, OAuth store, device token (key choice,
// JWT rules, server binding), billing check.
#include "control/auth.h"

#include "control/jwt.h"
#include "http/http_client.h"
#include "util/env.h"

namespace vpn::control {

// Two clocks for two uses: wall time is compared with token expiry times, and the steady clock
// measures cache age, so setting the system time does not disturb the cache.
AuthClock AuthClock::system() {
  return AuthClock{
      [] {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
        return s < 0 ? uint64_t{0} : static_cast<uint64_t>(s);
      },
      [] { return std::chrono::steady_clock::now(); }};
}

std::optional<OAuthTokenStore::Entry> OAuthTokenStore::lookup(const std::string& token,
                                                              uint64_t now) {
  return tokens_.with([&](auto& map) -> std::optional<Entry> {
    auto it = map.find(token);
    if (it == map.end()) return std::nullopt;
    // The entry is returned as a copy, so it stays usable after the lock is released. A token is
    // already expired at the second equal to expires_at.
    if (now < it->second.expires_at) return it->second;
    map.erase(it);
    return std::nullopt;
  });
}

void OAuthTokenStore::issue(std::string token, Entry entry, uint64_t now) {
  tokens_.with([&](auto& map) {
    // Expired tokens are swept on each issue, so those that are never looked up again do not pile
    // up.
    std::erase_if(map, [&](const auto& kv) { return kv.second.expires_at <= now; });
    map[std::move(token)] = std::move(entry);
  });
}

size_t BillingVerifier::cache_size() {
  return cache_.with([](Cache& c) { return c.size(); });
}

Result<void> BillingVerifier::check(std::string_view token, const AuthClock& clock) {
  using std::chrono::steady_clock;
  if (base_url_.empty()) return Error{"billing api not configured"};
  // The cache is keyed by the digest, so it does not hold the tokens themselves.
  crypto::Bytes32 digest = crypto::sha256(crypto::as_bytes(token));
  auto age = [](steady_clock::time_point then, steady_clock::time_point now) {
    // Another thread may store a time later than the `now` read here; such an entry counts as new
    // instead of having a negative age.
    return now > then ? now - then : steady_clock::duration::zero();
  };

  bool cached = cache_.with([&](Cache& c) {
    auto it = c.find(digest);
    if (it == c.end()) return false;
    // With a lifetime of 60 s, an age of 59 s is a hit and 60 s is a miss. A lifetime of zero
    // never hits, so every call asks the service.
    if (age(it->second, clock.mono_now()) < lifetime_) return true;
    c.erase(it);
    return false;
  });
  if (cached) return {};

  std::string url = base_url_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/vpn/connect-info";
  // Counts requests attempted, including those that fail; cache hits return before this point.
  requests_.fetch_add(1, std::memory_order_relaxed);
  // The cache lock is not held across the request.
  auto response = http::HttpClient{}.request({.method = "GET", .url = url, .bearer = token});
  // A failed request refuses the token. Refusals are not cached, so the next call asks again.
  if (!response) return response.error();
  switch (response->status) {
    case 200:
      break;
    case 401:
      return Error{"token revoked or expired"};
    case 402:
      return Error{"subscription inactive"};
    default:
      return Error{"billing status " + std::to_string(response->status)};
  }
  cache_.with([&](Cache& c) {
    // Read after the response, so the lifetime runs from the confirmation and not from the start
    // of the request.
    auto now = clock.mono_now();
    if (!c.empty()) std::erase_if(c, [&](const auto& kv) { return age(kv.second, now) >= lifetime_; });
    // A full cache does not turn the token away: the check still succeeds, but the result is not
    // remembered.
    if (c.size() >= kMaxCacheEntries) return;
    c[digest] = now;
  });
  return {};
}

Result<AuthIdentity> authenticate_request(const AuthSettings& settings,
                                          const std::optional<std::string>& bearer,
                                          const AuthClock& clock) {
  // 1-3: administrator token (copied, lock released at once), compared in constant time.
  std::string admin = settings.auth_token ? settings.auth_token->get() : std::string();
  // Must come before the comparison, since an empty bearer would equal an empty administrator
  // token.
  if (admin.empty()) return Error{std::string(kTokenNotConfigured)};
  if (!bearer) return Error{std::string(kMissingBearer)};
  const std::string& token = *bearer;
  if (token.size() == admin.size() && crypto::ct_equal(token, admin)) return AuthIdentity::admin();

  // 4: tokens issued by the OAuth login.
  if (settings.oauth_tokens) {
    // A match ends here: the server binding and billing steps below apply only to device tokens.
    if (auto entry = settings.oauth_tokens->lookup(token, clock.unix_now())) {
      return AuthIdentity{AuthIdentity::Kind::Device, entry->email, entry->expires_at};
    }
  }

  // 5-6: device token; the key is read from the environment on every call.
  std::string key = env_get(kJwtVerifyKeyEnv).value_or("");
  // Without a separate verification key, device tokens are verified with the administrator token
  // as the key.
  if (key.empty()) key = admin;
  auto claims = verify_device_token(token, crypto::as_bytes(key), settings.jwt_issuer,
                                    clock.unix_now());
  // Both local copies are cleared before the result is examined, so this happens whether
  // verification succeeded or failed.
  crypto::wipe(key.data(), key.size());
  crypto::wipe(admin.data(), admin.size());
  if (!claims) return claims.error();

  // 7: server binding, only when both sides name a server.
  if (!settings.server_id.empty() && !claims->sid.empty() && claims->sid != settings.server_id) {
    return Error{std::string(kOtherServer)};
  }

  // 8-9: billing confirmation.
  if (settings.billing) {
    // Last because it may need a network request; tokens that fail the local rules never cause
    // one.
    auto billed = settings.billing->check(token, clock);
    if (!billed) return billed.error();
  }
  return AuthIdentity{AuthIdentity::Kind::Device, device_id_of(*claims), claims->exp};
}

}  // namespace vpn::control
