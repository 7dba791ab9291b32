// Requests to and answers from identity providers, as texts; the OAuth flow (oauth.cc) sends
// them through the HTTP client.
#include "oauth/provider.h"

#include "control/json_strict.h"
#include "control/request.h"
#include "oauth/query.h"
#include "util/utf8.h"

namespace vpn::oauth {
namespace {

bool any_equal_ignoring_case(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& entry : list) {
    if (control::ascii_iequals(entry, text)) return true;
  }
  return false;
}

}  // namespace

std::string scope_text(const config::OAuthProvider& provider) {
  if (provider.scopes.empty()) {
    return std::string(provider.name == "github" ? kGithubScopes : kDefaultScopes);
  }
  std::string out;
  for (const std::string& s : provider.scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

std::string authorization_url(const config::OAuthProvider& provider, std::string_view state) {
  return provider.auth_url + "?client_id=" + percent_encode(provider.client_id) +
         "&redirect_uri=" + percent_encode(provider.redirect_uri) +
         "&response_type=code&scope=" + percent_encode(scope_text(provider)) +
         "&state=" + percent_encode(state);
}

std::string exchange_body(const config::OAuthProvider& provider, std::string_view code) {
  return "grant_type=authorization_code&code=" + percent_encode(code) +
         "&client_id=" + percent_encode(provider.client_id) +
         "&client_secret=" + percent_encode(provider.client_secret) +
         "&redirect_uri=" + percent_encode(provider.redirect_uri);
}

JsonAnswer::JsonAnswer(std::string_view body) {
  auto parsed = control::parse_json_strict(body);
  if (parsed && parsed->is_object()) object_ = std::move(*parsed);
}

std::optional<std::string> JsonAnswer::member(std::string_view name) const {
  if (!object_.is_object()) return std::nullopt;
  auto it = object_.find(std::string(name));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // The HTTP client hands over valid UTF-8, so nothing is ever replaced; the handler only keeps
  // dump() from throwing.
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view body_excerpt(std::string_view body) {
  return utf8_prefix(body, kBodyExcerptBytes);
}

bool email_allowed(const config::OAuthConfig& config, std::string_view email) {
  if (config.allowed_emails.empty() && config.allowed_domains.empty()) return true;
  size_t at = email.find('@');
  // A second "@" makes the address ambiguous: "x@corp.example@evil.test" must not pass as
  // corp.example, nor as a whole address an entry happens to equal.
  if (at != std::string_view::npos && email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  if (any_equal_ignoring_case(config.allowed_emails, email)) return true;
  return at != std::string_view::npos &&
         any_equal_ignoring_case(config.allowed_domains, email.substr(at + 1));
}

}  // namespace vpn::oauth
