// The login and callback steps against the stand-in identity provider: routes and refusals, the
// authorization URL and the exchange request byte for byte, each kind of provider answer with
// its page and audit event, the state's lifetime and the issued token's on an injected clock,
// HTTPS through a test CA, and the stop when the random source fails.
#include "oauth/oauth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "../common/test_ca.h"
#include "fake_idp.h"
#include "http/tls.h"
#include "oauth/pages.h"

namespace vpn::oauth {
namespace {

using vpn::testing::FakeIdp;
using vpn::testing::TempDir;

// Start of the injected clock. The expiry tests set now_ to this value plus an offset, so edges
// such as 600 against 601 seconds are exact and no test has to wait.
constexpr uint64_t kT0 = 1700000000;
// No test fetches this address. follow() only checks that the provider's Location starts with it,
// and through_provider() then hands the path and query straight to respond().
constexpr const char* kRedirect = "http://127.0.0.1:9/auth/callback";
constexpr const char* kServer = "vpn.example.net:51820";

// Call k of the random source fills byte i with k*37+i: a first state is bytes 0..31, a second
// draw bytes 37..68 as a state or 37..60 as a token (texts from Python's
// base64.urlsafe_b64encode).
constexpr const char* kFirstState = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 32 bytes encode to 43 characters with the padding left off. The '_' near the end pins the
// URL-safe alphabet, as plain base64 would have '/' there.
constexpr const char* kSecondState = "JSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4_QEFCQ0Q";
// 24 bytes are a multiple of three and give exactly 32 characters. The text equals the start of
// kSecondState because both begin at byte 37 of the same draw.
constexpr const char* kSecondToken = "JSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8";

std::string header_value(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips the line break, the name, the colon and the space: for "location" that is 8 + 4 = 12
  // characters from the match.
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// A response without a line break comes back whole, so a failed comparison prints what was really
// received.
std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The token shown on a success page.
std::string token_of(const std::string& response) {
  // Must match the markup of the success page exactly. An error page has no such span and gives
  // "", which the refusal cases use to show that no token was handed out.
  const std::string open = "<span class=\"token\">";
  size_t at = response.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return response.substr(at, response.find('<', at) - at);
}

std::string path_and_query(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

class OAuthLoginTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process. Clearing it here drops a value inherited from the
  // environment, and clearing it in TearDown undoes ProviderOverHttps even when one of its
  // assertions ends that test early.
  void SetUp() override { ::unsetenv(tls::kExtraCaFileEnv); }
  void TearDown() override { ::unsetenv(tls::kExtraCaFileEnv); }

  // The clock hook reads now_ at each call, so assigning now_ in a test also moves the time for
  // logins that were built earlier.
  OAuthHooks hooks() {
    return OAuthHooks{[this] { return now_; },
                      [this](std::span<uint8_t> out) -> Result<void> {
                        for (size_t i = 0; i < out.size(); ++i) {
                          // The cast keeps the low eight bits, so later draws wrap: draw 7 starts
                          // at 259, which is stored as 3.
                          out[i] = static_cast<uint8_t>(draws_ * 37 + i);
                        }
                        // Counts calls and not bytes. In a test with a single login the state is
                        // therefore draw 0 and the token draw 1, whatever their lengths.
                        ++draws_;
                        return {};
                      }};
  }

  // Builds a login with a token store of its own, so tokens issued by one login are not found
  // through another. With both lists left empty, any identity the provider reports is let in.
  std::unique_ptr<OAuthLogin> make(std::vector<config::OAuthProvider> providers,
                                   std::vector<std::string> emails = {},
                                   std::vector<std::string> domains = {}, uint64_t ttl_hours = 24) {
    config::OAuthConfig c;
    c.providers = std::move(providers);
    c.allowed_emails = std::move(emails);
    c.allowed_domains = std::move(domains);
    c.token_ttl_hours = ttl_hours;
    return std::make_unique<OAuthLogin>(c, std::make_shared<control::OAuthTokenStore>(), hooks());
  }

  std::unique_ptr<OAuthLogin> make_default() { return make({idp_.provider("idp", kRedirect)}); }

  // What a browser does between the two routes: follow the node's redirect to the provider and
  // take the provider's redirect back. Returns the callback target (path and query).
  std::string through_provider(OAuthLogin& login, const std::string& provider = "idp") {
    // Starting at the real login route leaves a state pending in this login, and the target
    // returned here carries that state. The state is not used up yet, so a caller can move the
    // clock or repeat the callback before calling respond(). The checks are EXPECT because ASSERT
    // needs a function returning void.
    OAuthAnswer a = login.respond("/auth/login?provider=" + provider, kServer);
    EXPECT_EQ(status_line(a.response), "HTTP/1.1 302 Found");
    return path_and_query(follow(header_value(a.response, "location")));
  }

  // GET of an http://127.0.0.1:{port}/... URL on the stand-in; the Location it answers.
  static std::string follow(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    // EXPECT only records the failure and goes on. The early return below is what keeps substr and
    // stoi from throwing on a URL without a port; the caller then gets "" and path_and_query()
    // turns it into "/".
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    if (!url.starts_with(prefix)) return "";
    // stoi stops at the first character that is not a digit, so "41234/authorize?x" yields 41234
    // and the path needs no cutting first.
    uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(prefix.size())));
    std::string answer = vpn::testing::exchange(
        port, "GET " + path_and_query(url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 302 Found");
    std::string location = header_value(answer, "Location");
    EXPECT_TRUE(location.starts_with(kRedirect)) << location;
    return location;
  }

  // Shared by all cases of a test, including its request counts. A table that makes several logins
  // must compare counts before and after, not totals.
  FakeIdp idp_;
  uint64_t now_ = kT0;
  int draws_ = 0;
};

// The only provider is named "idp", so a login without a provider parameter looks for google and
// is refused. Routing uses the path alone: "/auth/x?/auth/login" is 404 although the query holds a
// valid route. Of these refusals only the unknown state leaves an audit event.
TEST_F(OAuthLoginTest, RoutesAndRefusalsBeforeTheProvider) {
  auto login = make({idp_.provider("idp", kRedirect)});
  struct Case {
    std::string_view name;
    std::string target;
    uint16_t status;
    std::string message;
    bool audited;
  };
  const Case cases[] = {
      {"other path", "/auth/", 404, "Not found", false},
      {"logout", "/auth/logout", 404, "Not found", false},
      {"trailing slash", "/auth/login/", 404, "Not found", false},
      {"query does not route", "/auth/x?/auth/login", 404, "Not found", false},
      {"default provider google absent", "/auth/login", 400, "Unknown provider", false},
      {"unknown provider", "/auth/login?provider=nope", 400, "Unknown provider", false},
      {"provider name is exact", "/auth/login?provider=IDP", 400, "Unknown provider", false},
      {"empty provider", "/auth/login?provider=", 400, "Unknown provider", false},
      {"no parameters", "/auth/callback", 400, "Missing code or state parameter", false},
      {"code only", "/auth/callback?code=x", 400, "Missing code or state parameter", false},
      {"state only", "/auth/callback?state=x", 400, "Missing code or state parameter", false},
      {"empty code", "/auth/callback?code=&state=s", 400, "Missing code or state parameter",
       false},
      {"provider error answer", "/auth/callback?error=access_denied&state=s", 400,
       "Missing code or state parameter", false},
      {"unknown state", "/auth/callback?code=c&state=unknown", 403, "invalid or expired state",
       true},
  };
  // One login can serve the whole table because no case gets as far as creating a state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthAnswer a = login->respond(c.target, kServer);
    EXPECT_EQ(a.response, html_response(c.status, error_page(c.message)));
    if (c.audited) {
      ASSERT_TRUE(a.audit);
      EXPECT_EQ(a.audit->event, "oauth_failed");
      EXPECT_EQ(a.audit->detail, c.message);
    } else {
      EXPECT_FALSE(a.audit);
    }
  }
  // Checked after all cases: no refusal left a pending login behind, and none sent a request to
  // the token endpoint.
  EXPECT_EQ(login->pending().size(), 0u);
  EXPECT_EQ(idp_.count("token"), 0);
}

// Only the redirect text is compared here and nothing is fetched, so the authorization addresses
// can be replaced with hosts that do not exist.
TEST_F(OAuthLoginTest, LoginRedirectsWithTheEncodedUrl) {
  config::OAuthProvider google = idp_.provider("google", kRedirect);
  google.auth_url = "https://accounts.idp.test/o/oauth2/auth";
  config::OAuthProvider github = idp_.provider("github", "https://vpn.example.net/auth/callback");
  github.auth_url = "https://idp.test/login/oauth/authorize";
  auto login = make({google, github});

  // No provider is named, so google is taken. Reserved characters are percent-encoded and the
  // spaces between scopes become %20, not '+'. The state comes from draw 0.
  OAuthAnswer a = login->respond("/auth/login", kServer);
  EXPECT_EQ(a.response,
            std::string("HTTP/1.1 302 Found\r\nlocation: https://accounts.idp.test/o/oauth2/auth"
                        "?client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Fcallback"
                        "&response_type=code&scope=openid%20email%20profile&state=") +
                kFirstState + "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
  ASSERT_TRUE(a.audit);
  EXPECT_EQ(a.audit->event, "oauth_login");
  EXPECT_EQ(a.audit->detail, "google");

  // The unrelated parameter x is ignored and does not reach the provider's URL. This is the second
  // draw, so the state differs from the first login's.
  a = login->respond("/auth/login?provider=github&x=1", kServer);
  EXPECT_EQ(header_value(a.response, "location"),
            std::string("https://idp.test/login/oauth/authorize?client_id=cid&redirect_uri="
                        "https%3A%2F%2Fvpn.example.net%2Fauth%2Fcallback&response_type=code"
                        "&scope=read%3Auser%20user%3Aemail&state=") +
                kSecondState);
  EXPECT_EQ(a.audit->detail, "github");
  // Neither login came back through the callback, so both states are still held.
  EXPECT_EQ(login->pending().size(), 2u);
}

// Draw 0 is the state and draw 1 the token, which is why the page must show kSecondToken. The node
// talks to the provider twice during the callback, first for the access token and then for the
// user, and both requests are compared whole.
TEST_F(OAuthLoginTest, ExchangeAndUserInfoRequestsByteForByte) {
  auto login = make_default();
  std::string target = through_provider(*login);
  // The code left the provider percent-encoded; it must reach the token endpoint as issued.
  ASSERT_NE(target.find("code=c0de%2F%2B%3D%3A%26%25%3F%20x"), std::string::npos);
  OAuthAnswer a = login->respond(target, kServer);
  ASSERT_EQ(status_line(a.response), "HTTP/1.1 200 OK");

  // The code must be decoded once from the callback and encoded once for the form. Without the
  // decoding, "%2F" would be sent as "%252F" and the provider would see a different code.
  const std::string form =
      "grant_type=authorization_code&code=c0de%2F%2B%3D%3A%26%25%3F%20x&client_id=cid"
      "&client_secret=s3cret&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fauth%2Fcallback";
  EXPECT_EQ(idp_.last("token"),
            "POST /token HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korvel-vpn-server/1.5.6\r\n"
            "Accept: application/json\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(idp_.last("userinfo"),
            "GET /userinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: korvel-vpn-server/1.5.6\r\n"
            "Accept: application/json\r\nConnection: close\r\nAuthorization: Bearer at-123\r\n"
            "Content-Length: 0\r\n\r\n");
  // The whole success page, with the second draw as the token.
  EXPECT_EQ(a.response, html_response(200, success_page(kSecondToken, kServer)));
  ASSERT_TRUE(a.audit);
  EXPECT_EQ(a.audit->event, "oauth_success");
  EXPECT_EQ(a.audit->detail, "email=ada@corp.example provider=idp");
}

TEST_F(OAuthLoginTest, ProviderAnswers) {
  struct Case {
    std::string_view name;
    std::string script;  // fake_idp.py configuration
    std::vector<std::string> domains;
    std::string want_message;  // empty: success
    // Empty is also a real expectation: a user with only a login name succeeds, and the audit
    // detail reads "email= provider=idp".
    std::string want_email = "";
    // False where the token step already fails. The node must then not ask for user information at
    // all.
    bool userinfo_asked = true;
  };
  // Longer than the 200 bytes of provider text that a message may quote, so the expected message
  // holds 200 of these 300 characters after its fixed prefix.
  const std::string long_text(300, 'x');
  // A null name counts as absent and the login is used instead, while an empty name counts as
  // present and hides the login, leaving nothing usable. With an allow-list set, a user without an
  // e-mail is refused even though a name was found.
  const Case cases[] = {
      {"normal", "{}", {}, "", "ada@corp.example"},
      {"2xx other than 200", R"({"token":{"status":201,"body":"{\"access_token\":\"at-123\"}"}})",
       {}, "", "ada@corp.example"},
      {"no access_token", R"({"token":{"status":200,"body":"{\"token_type\":\"bearer\"}"}})", {},
       R"(no access_token in response: {"token_type":"bearer"})", "", false},
      {"not json", R"({"token":{"status":200,"body":"access_token=abc&scope=x"}})", {},
       "no access_token in response: access_token=abc&scope=x", "", false},
      {"long answer cut at 200 bytes",
       R"({"token":{"status":200,"body":")" + long_text + R"("}})", {},
       "no access_token in response: " + std::string(200, 'x'), "", false},
      {"markup in the answer", R"({"token":{"status":200,"body":"<b>oops</b> & 'more'"}})", {},
       "no access_token in response: <b>oops</b> & 'more'", "", false},
      {"500 carrying an access_token",
       R"({"token":{"status":500,"body":"{\"access_token\":\"at-123\"}"}})", {},
       R"(token endpoint answered status 500: {"access_token":"at-123"})", "", false},
      {"400 invalid_grant", R"({"client_secret":"other"})", {},
       R"(token endpoint answered status 400: {"error":"invalid_grant"})", "", false},
      {"userinfo 401 carrying an e-mail",
       R"({"userinfo":{"status":401,"body":"{\"email\":\"ada@corp.example\"}"}})", {},
       R"(userinfo endpoint answered status 401: {"email":"ada@corp.example"})"},
      {"name null with a login", R"({"user":{"name":null,"login":"octocat"}})", {}, "", ""},
      {"e-mail only", R"({"user":{"email":"grace@navy.test"}})", {}, "", "grace@navy.test"},
      {"empty name hides the login", R"({"user":{"name":"","login":"octocat"}})", {},
       R"(could not extract user info: {"name": "", "login": "octocat"})"},
      {"nothing usable", R"({"user":{"id":5}})", {}, R"(could not extract user info: {"id": 5})"},
      {"userinfo not json", R"({"userinfo":{"status":200,"body":"<html>"}})", {},
       "could not extract user info: <html>"},
      {"e-mail inside the allowed domain", R"({"user":{"email":"bob@Corp.Example"}})",
       {"corp.example"}, "", "bob@Corp.Example"},
      {"e-mail outside the allow-lists", R"({"user":{"email":"eve@evil.test"}})",
       {"corp.example"}, "email not allowed"},
      {"second @ outside the allow-lists",
       R"({"user":{"email":"x@corp.example@evil.test"}})", {"corp.example"},
       "email not allowed"},
      {"name without e-mail under allow-lists", R"({"user":{"name":"Ada"}})", {"corp.example"},
       "email not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idp_.script(c.script);
    auto login = make({idp_.provider("idp", kRedirect)}, {}, c.domains);
    int asked_before = idp_.count("userinfo");
    OAuthAnswer a = login->respond(through_provider(*login), kServer);
    ASSERT_TRUE(a.audit);
    EXPECT_EQ(idp_.count("userinfo") - asked_before, c.userinfo_asked ? 1 : 0);
    if (c.want_message.empty()) {
      EXPECT_EQ(status_line(a.response), "HTTP/1.1 200 OK");
      EXPECT_EQ(a.audit->event, "oauth_success");
      EXPECT_EQ(a.audit->detail, "email=" + c.want_email + " provider=idp");
      // The token is read from the page as a user would copy it and looked up in the login's own
      // store. This ties the text shown to the entry saved, with its e-mail in the provider's own
      // spelling.
      auto entry = login->tokens()->lookup(token_of(a.response), now_);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->email, c.want_email);
    } else {
      EXPECT_EQ(a.response, html_response(403, error_page(c.want_message)));
      EXPECT_EQ(a.audit->event, "oauth_failed");
      EXPECT_EQ(a.audit->detail, c.want_message);
      EXPECT_EQ(token_of(a.response), "");
    }
  }
}

// The authorization step still works, and the scheme is refused only when the node tries the
// exchange. The error text reaches both page and audit event without a prefix naming the endpoint,
// unlike the answers with a bad status.
TEST_F(OAuthLoginTest, UnreachableTokenEndpointIsTheClientsText) {
  config::OAuthProvider p = idp_.provider("idp", kRedirect);
  p.token_url = "ftp://127.0.0.1/token";
  auto login = make({p});
  OAuthAnswer a = login->respond(through_provider(*login), kServer);
  EXPECT_EQ(a.response, html_response(403, error_page("url must be http(s)")));
  EXPECT_EQ(a.audit->detail, "url must be http(s)");
}

// The limit is inclusive: a state 600 seconds old is accepted and one of 601 is not. Either way
// the first callback uses it up, so the second gets the message for an unknown state and not
// "state expired".
TEST_F(OAuthLoginTest, StateIsUsedOnceAndLivesSixHundredSeconds) {
  struct Case {
    std::string_view name;
    uint64_t wait;
    std::string want_status;
    std::string want_message;
  };
  const Case cases[] = {
      {"600 s", 600, "HTTP/1.1 200 OK", ""},
      {"601 s", 601, "HTTP/1.1 403 Forbidden", "state expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto login = make_default();
    // Must come before the login. The previous case left the clock at kT0 + 600, and a state
    // created then would be only one second old at kT0 + 601 and wrongly pass.
    now_ = kT0;
    std::string target = through_provider(*login);
    now_ = kT0 + c.wait;
    OAuthAnswer first = login->respond(target, kServer);
    EXPECT_EQ(status_line(first.response), c.want_status);
    if (!c.want_message.empty()) {
      EXPECT_EQ(first.audit->detail, c.want_message);
    }
    // The same callback URL again: the state went with the first attempt.
    OAuthAnswer again = login->respond(target, kServer);
    EXPECT_EQ(again.response, html_response(403, error_page("invalid or expired state")));
    EXPECT_EQ(again.audit->detail, "invalid or expired state");
  }
}

// Follows a token from the page into request authentication. Two hours are 7200 seconds, counted
// from the callback that issued the token and not from the start of the login.
TEST_F(OAuthLoginTest, IssuedTokenAuthenticatesUntilItsExpiry) {
  auto login = make({idp_.provider("idp", kRedirect)}, {}, {}, /*ttl_hours=*/2);
  EXPECT_EQ(login->token_ttl_secs(), 7200u);
  std::string target = through_provider(*login);
  // The 30 seconds between login and callback tell the two possible starting points apart: expiry
  // must be kT0 + 7230, not kT0 + 7200.
  now_ = kT0 + 30;
  OAuthAnswer a = login->respond(target, kServer);
  std::string token = token_of(a.response);
  ASSERT_EQ(token.size(), 32u);

  control::AuthSettings settings;
  settings.auth_token = std::make_shared<control::SharedAuthToken>("admin-token");
  // Authentication has to look in the very store the login writes to; with another store the
  // issued token would be unknown.
  settings.oauth_tokens = login->tokens();
  // A clock apart from now_, captured by reference, so later assignments move the authenticator's
  // time while the login's time stands still.
  uint64_t when = 0;
  control::AuthClock clock{[&] { return when; }, [] { return std::chrono::steady_clock::now(); }};

  // The last second in which the token is valid. It gives the rights of a device and not of an
  // admin, with the e-mail as the device id.
  when = kT0 + 30 + 7199;
  auto before = control::authenticate_request(settings, token, clock);
  ASSERT_TRUE(before.ok()) << before.error_text();
  EXPECT_FALSE(before->is_admin());
  EXPECT_EQ(before->device_id, "ada@corp.example");
  EXPECT_EQ(before->expires_at, kT0 + 30 + 7200);

  // Expiry is exclusive: at the very second stored in expires_at the token is already refused,
  // with the same text as a token that never existed.
  when = kT0 + 30 + 7200;
  EXPECT_EQ(control::authenticate_request(settings, token, clock).error_text(),
            "invalid device token");
  when = kT0;  // removed at its expiry: earlier clocks do not bring it back
  EXPECT_EQ(control::authenticate_request(settings, token, clock).error_text(),
            "invalid device token");
}

// The hours times 3600 are about 3.6 times what 64 bits can hold. Both this product and the later
// sum with the current time must stop at UINT64_MAX; a wrapped value could make the token expire
// at once.
TEST_F(OAuthLoginTest, HugeLifetimeDoesNotWrap) {
  auto login = make({idp_.provider("idp", kRedirect)}, {}, {}, UINT64_MAX / 1000);
  EXPECT_EQ(login->token_ttl_secs(), UINT64_MAX);
  OAuthAnswer a = login->respond(through_provider(*login), kServer);
  // One second before the largest time value, the latest moment at which an entry expiring at
  // UINT64_MAX can still be valid.
  auto entry = login->tokens()->lookup(token_of(a.response), UINT64_MAX - 1);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->expires_at, UINT64_MAX);
}

// The node trusts the provider's TLS certificate only through the extra CA file.
TEST_F(OAuthLoginTest, ProviderOverHttps) {
  TempDir certs;
  ASSERT_TRUE(vpn::testing::make_test_certs(certs.path(), {{"idp", "DNS:localhost"}}));
  FakeIdp secure(certs.path());
  // The authorization step stays on plain HTTP, as follow() accepts nothing else. TLS covers the
  // node's own requests to the token and userinfo endpoints.
  auto login = make({secure.provider("idp", kRedirect, /*tls=*/true)});

  // Each attempt needs a whole new login, because the refused one has already used up its state.
  auto walk = [&] { return login->respond(through_provider(*login), kServer); };

  // SetUp cleared the variable, so the test CA is unknown here and the exchange must fail on the
  // certificate.
  OAuthAnswer refused = walk();
  EXPECT_EQ(status_line(refused.response), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(refused.audit->detail.starts_with("write: certificate verify failed"))
      << refused.audit->detail;

  ::setenv(tls::kExtraCaFileEnv, certs.file("ca.pem").c_str(), 1);
  // The same login object now succeeds, so the CA setting has to be read when a connection is made
  // and not just once at construction.
  OAuthAnswer ok = walk();
  EXPECT_EQ(status_line(ok.response), "HTTP/1.1 200 OK") << ok.response;
  EXPECT_TRUE(secure.last("token").starts_with("POST /token HTTP/1.1\r\nHost: localhost\r\n"));
  EXPECT_TRUE(secure.last("userinfo").find("\r\nAuthorization: Bearer at-123\r\n") !=
              std::string::npos);
}

// Without random bytes neither a state nor a token can be made unguessable, so the process must
// exit instead of answering. Both draws are covered, each failing in turn.
TEST_F(OAuthLoginTest, FailingRandomSourceStopsTheProcess) {
  auto fail_on = [this](int failing_draw) {
    OAuthHooks h = hooks();
    // Shared by pointer because copying the hook copies its captures. With a plain int each copy
    // would count draws for itself.
    auto counter = std::make_shared<int>(0);
    h.random = [counter, failing_draw](std::span<uint8_t> out) -> Result<void> {
      // The old value is compared, so failing_draw counts from zero: 0 fails the state and 1 the
      // token.
      if ((*counter)++ == failing_draw) return Error{"getrandom: Function not implemented"};
      std::fill(out.begin(), out.end(), uint8_t{7});
      return {};
    };
    config::OAuthConfig c;
    c.providers = {idp_.provider("idp", kRedirect)};
    return std::make_unique<OAuthLogin>(c, std::make_shared<control::OAuthTokenStore>(), h);
  };
  // The statement runs in a child process and the pattern is matched against its stderr. The
  // anchors demand this one line alone, so the error text from the hook must not be printed.
  EXPECT_EXIT(fail_on(0)->respond("/auth/login?provider=idp", kServer),
              ::testing::ExitedWithCode(1), "^CSPRNG unavailable\n$");
  // The state was drawn; the token draw fails after the provider said yes.
  auto login = fail_on(1);
  // Runs outside the exit check, so the state draw and the provider's part are known to work and
  // only the callback is expected to end the process.
  std::string target = through_provider(*login);
  EXPECT_EXIT(login->respond(target, kServer), ::testing::ExitedWithCode(1),
              "^CSPRNG unavailable\n$");
}

// Control bytes become \x and two upper-case hex digits. In the forged case a raw newline and tabs
// would let text from a provider pass for a separate audit record; escaped, it stays inside the
// one it belongs to.
TEST(AuditText, ControlCharactersCannotStartALine) {
  struct Case {
    std::string_view name;
    std::string detail;
    std::string want;
  };
  // The case with a NUL passes the length 5 explicitly, because building the string from the
  // literal alone would stop after "a\r". Bytes of UTF-8 characters are above the control range
  // and must come through unchanged.
  const Case cases[] = {
      {"plain", "email=a@b.c provider=google", "email=a@b.c provider=google"},
      {"newline and tab",
       "no access_token in response: x\n1700000000\tpeer_removed\t1.2.3.4\tforged",
       "no access_token in response: x\\x0A1700000000\\x09peer_removed\\x091.2.3.4\\x09forged"},
      {"carriage return, nul, escape, delete", std::string("a\r\0\x1b\x7f", 5),
       "a\\x0D\\x00\\x1B\\x7F"},
      {"utf-8 and backslash kept", "caf\xC3\xA9 \\n", "caf\xC3\xA9 \\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audit_text(c.detail), c.want);
  }
}

}  // namespace
}  // namespace vpn::oauth
