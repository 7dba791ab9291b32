// What the node sends to an identity provider and reads back: the scope, the authorization URL,
// the code-exchange body, members of the provider's JSON answers, excerpts of answers for error
// texts, and the allow-lists applied to the e-mail address the provider names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace vpn::oauth {

// The default scopes when a provider lists none.
inline constexpr std::string_view kGithubScopes = "read:user user:email";
inline constexpr std::string_view kDefaultScopes = "openid email profile";
// Bytes of a provider's answer quoted in an error text.
inline constexpr size_t kBodyExcerptBytes = 200;

// The provider's scopes joined with spaces, or the default for its name.
std::string scope_text(const config::OAuthProvider& provider);

// "{auth_url}?client_id=..&redirect_uri=..&response_type=code&scope=..&state=..", the four values
// percent-encoded, auth_url as configured.
std::string authorization_url(const config::OAuthProvider& provider, std::string_view state);

// "grant_type=authorization_code&code=..&client_id=..&client_secret=..&redirect_uri=..", the four
// values percent-encoded.
std::string exchange_body(const config::OAuthProvider& provider, std::string_view code);

// A provider's JSON answer, parsed once. A member reads as a string's text or any other value's
// compact JSON; it is absent when the answer is not one JSON object (white space around it
// allowed, a repeated key refused), lacks the member, or the member is null.
class JsonAnswer {
 public:
  explicit JsonAnswer(std::string_view body);
  std::optional<std::string> member(std::string_view name) const;

 private:
  nlohmann::json object_;  // null unless the body was one object
};

// The first 200 bytes of an answer, cut back to a character boundary.
std::string_view body_excerpt(std::string_view body);

// Allowed when both lists are empty; otherwise when the address equals an `allowed_emails` entry
// or its domain (the text after its "@") equals an `allowed_domains` entry, ignoring ASCII case.
// An address with more than one "@" matches no entry.
bool email_allowed(const config::OAuthConfig& config, std::string_view email);

}  // namespace vpn::oauth
