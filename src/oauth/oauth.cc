// The login and callback steps in order; see oauth.h for the path of one login.
#include "oauth/oauth.h"

#include <limits>
#include <vector>

#include "control/response.h"
#include "http/http_client.h"
#include "oauth/pages.h"
#include "oauth/provider.h"
#include "oauth/query.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/log.h"

namespace vpn::oauth {
namespace {

// Runs the two browser steps of an authorization-code login. respond routes by path: login stores
// a fresh random state in pending_ and redirects to the provider, and callback takes that state
// back, lets user_email ask the provider who the user is, and issues a token into the shared
// store. Each step returns the response bytes with an optional audit event. The handler from
// make_oauth_handler records that event and then writes the bytes to the socket.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Saturating, so a huge token_ttl_hours means "never" instead of wrapping into the past.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
// Comparing with kMax - b keeps the check itself from wrapping: with b = 3600, an a above kMax -
// 3600 gives kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// An answer without an audit event, used for requests turned away before a state is consumed.
OAuthAnswer page(uint16_t status, std::string_view message) {
  return {html_response(status, error_page(message)), std::nullopt};
}

OAuthAnswer failed(std::string message) {
  // The page must be built before the message is moved into the audit event on the next line.
  std::string response = html_response(403, error_page(message));
  return {std::move(response), AuditEvent{"oauth_failed", std::move(message)}};
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// An answer outside 2xx is a refusal, whatever its body holds.
Error status_error(std::string_view endpoint, const http::Response& r) {
  std::string text(endpoint);
  text.append(" endpoint answered status ").append(std::to_string(r.status)).append(": ");
  text.append(body_excerpt(r.body));
  return Error{std::move(text)};
}

}  // namespace

OAuthHooks OAuthHooks::system() {
  return OAuthHooks{control::AuthClock::system().unix_now,
                    [](std::span<uint8_t> out) { return crypto::random_bytes(out); }};
}

// Members are initialized in the order of their declaration, so config_ must stay declared before
// token_ttl_secs_, which is computed from it; the parameter has been moved from by then. A
// token_ttl_hours of 24 gives 86400 seconds.
OAuthLogin::OAuthLogin(config::OAuthConfig config,
                       std::shared_ptr<control::OAuthTokenStore> tokens, OAuthHooks hooks,
                       size_t max_pending_states)
    : config_(std::move(config)),
      token_ttl_secs_(saturating_mul(config_.token_ttl_hours, 3600)),
      tokens_(std::move(tokens)),
      hooks_(std::move(hooks)),
      pending_(max_pending_states) {}

OAuthAnswer OAuthLogin::respond(std::string_view target, std::string_view server_endpoint) {
  std::string_view path = path_of(target);
  if (path == "/auth/login") return login(target);
  if (path == "/auth/callback") return callback(target, server_endpoint);
  return page(404, kNotFound);
}

OAuthAnswer OAuthLogin::login(std::string_view target) {
  std::string name = query_value(target, "provider").value_or(std::string(kDefaultProvider));
  const config::OAuthProvider* provider = find_provider(name);
  // An unknown name is refused before a state is drawn, so such requests take no room in the
  // pending map.
  if (provider == nullptr) return page(400, kUnknownProvider);

  std::string state = draw(kStateBytes);
  // The URL has to be built first, because the next line moves the state into the map.
  std::string url = authorization_url(*provider, state);
  pending_.add(std::move(state), provider->name, hooks_.unix_now());
  return {redirect_response(url), AuditEvent{"oauth_login", provider->name}};
}

OAuthAnswer OAuthLogin::callback(std::string_view target, std::string_view server_endpoint) {
  auto code = query_value(target, "code");
  auto state = query_value(target, "state");
  // Empty values count as missing. This check comes before the state is taken, so a callback
  // without a code leaves its login usable.
  if (!code || code->empty() || !state || state->empty()) return page(400, kMissingParams);

  // The state is consumed here, whatever happens next.
  auto provider_name = pending_.take(*state, hooks_.unix_now());
  if (!provider_name) return failed(provider_name.error_text());
  auto email = user_email(*provider_name, *code);
  if (!email) return failed(email.error_text());

  std::string token = draw(kTokenBytes);
  // The clock is read again after the two blocking requests, so the token's lifetime runs from its
  // issue and not from the arrival of the callback. With a lifetime of 86400 seconds, a token
  // issued at second 1000000 expires at 1086400.
  uint64_t now = hooks_.unix_now();
  tokens_->issue(token, {*email, saturating_add(now, token_ttl_secs_)}, now);
  std::string response = html_response(200, success_page(token, server_endpoint));
  return {std::move(response),
          AuditEvent{"oauth_success", "email=" + *email + " provider=" + *provider_name}};
}

Result<std::string> OAuthLogin::user_email(const std::string& provider_name,
                                           const std::string& code) const {
  // The pointer refers into config_, which is const, so it stays valid through both requests
  // without a lock.
  const config::OAuthProvider* provider = find_provider(provider_name);
  if (provider == nullptr) return Error{std::string(kProviderNotFound)};
  const http::HttpClient client;

  // Code exchange.
  std::string form = exchange_body(*provider, code);
  auto exchanged = client.request({.method = "POST",
                                   .url = provider->token_url,
                                   .content_type = "application/x-www-form-urlencoded",
                                   .body = form});
  if (!exchanged) return exchanged.error();
  if (!is_success(exchanged->status)) return status_error("token", *exchanged);
  auto access_token = JsonAnswer(exchanged->body).member("access_token");
  if (!access_token) {
    return Error{std::string(kNoAccessToken).append(body_excerpt(exchanged->body))};
  }

  // User information.
  auto info = client.request(
      {.method = "GET", .url = provider->userinfo_url, .bearer = std::string_view(*access_token)});
  // The request held only a view of this string, so the wipe has to wait until it is over. It
  // comes before the result is checked so that the error returns below are covered too.
  crypto::wipe(access_token->data(), access_token->size());
  if (!info) return info.error();
  if (!is_success(info->status)) return status_error("userinfo", *info);
  JsonAnswer user(info->body);
  std::string email = user.member("email").value_or("");
  auto display_name = user.member("name");
  // The display name only helps to decide whether the answer identifies anyone; it is not
  // returned. An answer with a name but no address goes on to the allow-list check with an empty
  // e-mail.
  if (!display_name) display_name = user.member("login");
  if (email.empty() && display_name.value_or("").empty()) {
    return Error{std::string(kNoUserInfo).append(body_excerpt(info->body))};
  }

  if (!email_allowed(config_, email)) return Error{std::string(kEmailNotAllowed)};
  return email;
}

// Returns the first provider with exactly this name, as a pointer into config_ that must not
// outlive this object, or null when there is none.
const config::OAuthProvider* OAuthLogin::find_provider(std::string_view name) const {
  for (const config::OAuthProvider& p : config_.providers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string OAuthLogin::draw(size_t n) const {
  std::vector<uint8_t> bytes(n);
  // A login without unpredictable states and tokens is no login: stop rather than go on.
  if (!hooks_.random(bytes)) fatal(kRandomFailed);
  std::string text = base64::encode_url(bytes);
  // Only the encoded text leaves this method; the raw bytes it came from are cleared before their
  // memory is released.
  crypto::wipe(bytes.data(), bytes.size());
  return text;
}

std::string audit_text(std::string_view detail) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(detail.size());
  for (char ch : detail) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
    // values below 0x20; the cast keeps such bytes unescaped. A newline, 0x0A, splits into the
    // digits 0 and A and becomes "\x0A".
    auto c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

control::OAuthHandler make_oauth_handler(std::shared_ptr<OAuthLogin> login) {
  // The handler owns a share of the login object, which therefore lives at least as long as the
  // handler does.
  return [login = std::move(login)](const control::ControlContext& ctx, int fd,
                                    std::string_view target,
                                    std::string_view client) -> Result<void> {
    OAuthAnswer answer = login->respond(target, ctx.server_endpoint);
    // Recorded before the write, so the event is kept even if the client has gone and write_all
    // fails. Without an audit log in the context, the event is dropped.
    if (answer.audit && ctx.audit) {
      ctx.audit->record(answer.audit->event, client, audit_text(answer.audit->detail));
    }
    return control::write_all(fd, answer.response);
  };
}

}  // namespace vpn::oauth
