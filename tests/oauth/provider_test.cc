// Texts sent to identity providers, members read from their answers, and the allow-lists.
#include "oauth/provider.h"

#include <gtest/gtest.h>

namespace vpn::oauth {
namespace {

// The id, the secret and the redirect address contain characters with a meaning in URLs or forms,
// so a missing encoding step shows in the compared texts. With no scopes given, the defaults
// chosen by provider name apply.
config::OAuthProvider provider(std::string name, std::vector<std::string> scopes = {}) {
  config::OAuthProvider p;
  p.name = std::move(name);
  p.client_id = "id 1/2";
  p.client_secret = "se&cr=et+";
  p.auth_url = "https://idp.test/o/authorize?x=1";
  p.token_url = "https://idp.test/token";
  p.userinfo_url = "https://idp.test/userinfo";
  p.redirect_uri = "http://127.0.0.1:9190/auth/callback";
  p.scopes = std::move(scopes);
  return p;
}

// The name is compared exactly: "GitHub" does not get the github scopes but the general ones.
// Configured scopes replace the defaults and are not added to them.
TEST(Provider, Scopes) {
  EXPECT_EQ(scope_text(provider("github")), "read:user user:email");
  EXPECT_EQ(scope_text(provider("google")), "openid email profile");
  EXPECT_EQ(scope_text(provider("GitHub")), "openid email profile");
  EXPECT_EQ(scope_text(provider("github", {"repo"})), "repo");
  // Entries are joined with one space and otherwise left alone. "b c" is not quoted or split, and
  // the empty last entry leaves a trailing space.
  EXPECT_EQ(scope_text(provider("x", {"a", "b c", ""})), "a b c ");
}

// Letters, digits, '-', '_' and '~' stay as they are, so a state in URL-safe base64 reaches the
// provider unchanged.
TEST(Provider, AuthorizationUrl) {
  EXPECT_EQ(authorization_url(provider("github"), "st-ate_0~"),
            "https://idp.test/o/authorize?x=1?client_id=id%201%2F2"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9190%2Fauth%2Fcallback"
            "&response_type=code&scope=read%3Auser%20user%3Aemail&state=st-ate_0~");
}

// A bare '+' in a form is read back as a space, so the one in the code must become %2B while the
// real space becomes %20. The '&' and '=' in the secret would otherwise start new fields.
TEST(Provider, ExchangeBody) {
  EXPECT_EQ(exchange_body(provider("google"), "4/0Ab+c d="),
            "grant_type=authorization_code&code=4%2F0Ab%2Bc%20d%3D&client_id=id%201%2F2"
            "&client_secret=se%26cr%3Det%2B"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9190%2Fauth%2Fcallback");
}

TEST(Provider, JsonMembers) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view member;
    // No value and an empty string are different results. The login depends on this: an absent
    // name falls back to the login, an empty one does not.
    std::optional<std::string> want;
  };
  // The body must be one JSON object with nothing but white space around it, and only its top
  // level is searched. Values that are not strings come back as compact JSON text, so 12345 gives
  // "12345". A repeated key refuses the answer, as picking either value would be a guess.
  const Case cases[] = {
      {"string", R"({"access_token":"ya29.a0"})", "access_token", "ya29.a0"},
      {"escapes decoded", R"({"email":"a\u0040b.c\n"})", "email", "a@b.c\n"},
      {"number as json", R"({"access_token":12345})", "access_token", "12345"},
      {"float as json", R"({"access_token":1.5})", "access_token", "1.5"},
      {"bool as json", R"({"login":true})", "login", "true"},
      {"object compact", R"({"name": {"a" : [1, "x"]}})", "name", R"({"a":[1,"x"]})"},
      {"empty string is present", R"({"name":""})", "name", ""},
      {"null is absent", R"({"name":null})", "name", std::nullopt},
      {"missing", R"({"token":"x"})", "access_token", std::nullopt},
      {"white space around", " \n{\"a\":\"b\"}\r\n ", "a", "b"},
      {"trailing text", R"({"a":"b"} x)", "a", std::nullopt},
      {"two values", R"({"a":"b"}{"a":"c"})", "a", std::nullopt},
      {"not json", "access_token=abc&token_type=bearer", "access_token", std::nullopt},
      {"array", R"([{"a":"b"}])", "a", std::nullopt},
      {"string value", R"("a")", "a", std::nullopt},
      {"repeated key refused", R"({"email":"a@x","email":"b@y"})", "email", std::nullopt},
      {"nested member not seen", R"({"user":{"email":"a@x"}})", "email", std::nullopt},
      {"empty body", "", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonAnswer(c.body).member(c.member), c.want);
  }
}

// The limit is 200 bytes, but a UTF-8 character is never split, so the excerpt may be up to three
// bytes shorter.
TEST(Provider, BodyExcerpt) {
  std::string ascii(250, 'a');
  EXPECT_EQ(body_excerpt(ascii), std::string(200, 'a'));
  EXPECT_EQ(body_excerpt("short"), "short");
  // A two-byte character across the cut is left out whole; one ending at byte 200 is kept.
  std::string across = std::string(199, 'a') + "\xC3\xA9" + "zz";
  // The character takes bytes 200 and 201, so the cut moves back to 199.
  EXPECT_EQ(body_excerpt(across), std::string(199, 'a'));
  std::string ending = std::string(198, 'a') + "\xC3\xA9" + "zz";
  // Here 198 + 2 is exactly 200 and the character stays.
  EXPECT_EQ(body_excerpt(ending), std::string(198, 'a') + "\xC3\xA9");
  std::string four = std::string(197, 'a') + "\xF0\x9F\x98\x80";  // 201 bytes
  // 197 + 4 is 201, one byte too many, so all four bytes go.
  EXPECT_EQ(body_excerpt(four), std::string(197, 'a'));
}

// A match in either list is enough, and two empty lists let everyone in, even without an e-mail.
// Once a list has an entry, an address with a second '@' is refused outright, even if the same
// text is listed, since its domain would be ambiguous.
TEST(Provider, AllowLists) {
  struct Case {
    std::string_view name;
    std::vector<std::string> emails;
    std::vector<std::string> domains;
    std::string email;
    bool want;
  };
  const std::vector<std::string> none;
  // Case is ignored for ASCII letters only. Domains must match as a whole, so neither
  // "eu.corp.example" nor "evilcorp.example" passes for "corp.example".
  const Case cases[] = {
      {"no lists: everyone", none, none, "anyone@anywhere.test", true},
      {"no lists: empty e-mail", none, none, "", true},
      {"no lists: two @", none, none, "a@b@c", true},
      {"whole address", {"Ada@Corp.Example"}, none, "ada@corp.example", true},
      {"whole address only", {"ada@corp.example"}, none, "ada@corp.example.evil", false},
      {"address prefix is not enough", {"ada@corp.example"}, none, "ada@corp.exampl", false},
      {"domain mixed case", none, {"Corp.EXAMPLE"}, "bob@corp.example", true},
      {"domain of the address in mixed case", none, {"corp.example"}, "Bob@CORP.Example", true},
      {"subdomain is another domain", none, {"corp.example"}, "bob@eu.corp.example", false},
      {"suffix is not the domain", none, {"corp.example"}, "bob@evilcorp.example", false},
      {"second @ never matches a domain", none, {"corp.example"},
       "x@corp.example@evil.test", false},
      {"second @ never matches an address", {"x@corp.example@evil.test"}, none,
       "x@corp.example@evil.test", false},
      {"no @: no domain", none, {"corp.example"}, "corp.example", false},
      {"no @: whole address entry", {"admin"}, none, "admin", true},
      {"empty e-mail refused by lists", none, {"corp.example"}, "", false},
      {"either list", {"ada@other.test"}, {"corp.example"}, "ada@other.test", true},
      {"neither list", {"ada@other.test"}, {"corp.example"}, "eve@evil.test", false},
      {"non-ascii letters compared exactly", none, {"\xC3\xA9t\xC3\xA9.test"},
       "a@\xC3\x89T\xC3\x89.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so no entry from an earlier one can let an address in.
    config::OAuthConfig cfg;
    cfg.allowed_emails = c.emails;
    cfg.allowed_domains = c.domains;
    EXPECT_EQ(email_allowed(cfg, c.email), c.want);
  }
}

}  // namespace
}  // namespace vpn::oauth
