// Authentication: the administrator token, the OAuth store, device tokens minted by PyJWT and by
// Python's hmac, the server binding, and the billing check against a stand-in account service
// that counts the requests it receives.
#include "control/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "../common/test_support.h"
#include "control/jwt.h"
#include "token_minter.h"

namespace vpn::control {
namespace {

using vpn::testing::read_file;
using vpn::testing::TempDir;
using vpn::testing::TokenMinter;
using vpn::testing::wait_until;
using vpn::testing::write_file;

// Runs bearer tokens through authenticate_request with settings and clocks that the test controls,
// and checks the identity or the exact error text. A bearer equal to the administrator token gives
// the administrator, one found in the OAuth store gives its owner, and other text is judged as a
// signed device token. A valid device token must then fit the server binding and, where billing is
// set up, pass the account service. AuthTest holds the shared settings and time; BillingTest adds
// a child process whose status file sets the answer and whose count file shows whether it was
// asked.
constexpr uint64_t kNow = 1700000000;
constexpr const char* kAdmin = "admin-token-1234";

// Builds a payload with the right issuer. The extra text is raw JSON members without braces, and
// the comma is added only when there are some: "sub":"s1" gives
// {"iss":"korvel.net","exp":1700003600,"sub":"s1"}.
std::string claims(const std::string& extra, uint64_t exp = kNow + 3600) {
  std::string s = "{\"iss\":\"korvel.net\",\"exp\":" + std::to_string(exp);
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

// The verify key lives in the process environment, so it is cleared before and after a test; a
// value left behind would change which signatures the next test accepts.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kJwtVerifyKeyEnv);
    settings_.auth_token = std::make_shared<SharedAuthToken>(kAdmin);
    // The clocks read the members when called, so a test moves time by assigning now_ or mono_.
    clock_.unix_now = [this] { return now_; };
    clock_.mono_now = [this] { return mono_; };
  }
  void TearDown() override { ::unsetenv(kJwtVerifyKeyEnv); }

  // Passes the current settings_ on every call, so a change made in the middle of a test takes
  // effect at the next call.
  Result<AuthIdentity> auth(std::optional<std::string> bearer) {
    return authenticate_request(settings_, bearer, clock_);
  }

  AuthSettings settings_;
  AuthClock clock_;
  uint64_t now_ = kNow;
  // Separate from now_: this one ages the billing cache, while now_ decides token expiry. A test
  // can therefore age the cache without expiring the token.
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
  TokenMinter mint_;
};

TEST_F(AuthTest, DeviceTokenRules) {
  const std::string hdr = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";
  struct Case {
    std::string name;
    std::string token;
    std::string want_error;  // empty: accepted
    // The first non-empty of tid, mid and sub; a token with none of them is accepted with an empty
    // id.
    std::string want_device = "";
    // Matches the default expiry of claims(), so rows state it only when they choose another.
    uint64_t want_exp = kNow + 3600;
  };
  // Expiry has 60 seconds of leeway: now-59 passes and now-60 does not. The largest 64-bit value
  // must pass too, although adding 60 to it would wrap to 59 and look long expired. Number rows
  // test the spelling, not the value: 1.7e10 and 1800000000.0 both lie in the future, yet only
  // plain integers count. In the repeated claim the last exp would be valid, so the refusal comes
  // from the repetition. Rows that need an odd header or exact number text use raw().
  std::vector<Case> cases = {
      {"pyjwt tid", mint_.pyjwt(claims("\"tid\":\"t1\",\"mid\":\"m1\",\"sub\":\"s1\""), kAdmin), "",
       "t1"},
      {"sub only", mint_.pyjwt(claims("\"sub\":\"s1\""), kAdmin), "", "s1"},
      {"empty tid then mid", mint_.pyjwt(claims("\"tid\":\"\",\"mid\":\"m1\",\"sub\":\"s\""), kAdmin),
       "", "m1"},
      {"no ids", mint_.pyjwt(claims(""), kAdmin), "", ""},
      {"non-string tid counts as empty", mint_.pyjwt(claims("\"tid\":5,\"sub\":\"s\""), kAdmin), "",
       "s"},
      {"exp now-59", mint_.pyjwt(claims("", kNow - 59), kAdmin), "", "", kNow - 59},
      {"exp now-60", mint_.pyjwt(claims("", kNow - 60), kAdmin), "invalid device token"},
      {"exp 0", mint_.pyjwt(claims("", 0), kAdmin), "invalid device token"},
      {"exp exponent", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":1.7e10}", kAdmin),
       "invalid device token"},
      {"exp fractional", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":1800000000.0}", kAdmin),
       "invalid device token"},
      {"exp string", mint_.pyjwt("{\"iss\":\"korvel.net\",\"exp\":\"1800000000\"}", kAdmin),
       "invalid device token"},
      {"exp negative", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":-5}", kAdmin),
       "invalid device token"},
      {"exp missing", mint_.pyjwt("{\"iss\":\"korvel.net\"}", kAdmin), "invalid device token"},
      {"exp above u64", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":18446744073709551616}", kAdmin),
       "invalid device token"},
      {"exp u64 max", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":18446744073709551615}", kAdmin),
       "", "", 18446744073709551615ull},
      {"wrong issuer", mint_.pyjwt("{\"iss\":\"Korvel.net\",\"exp\":1800000000}", kAdmin),
       "invalid device token"},
      {"issuer missing", mint_.pyjwt("{\"exp\":1800000000}", kAdmin), "invalid device token"},
      {"wrong key", mint_.pyjwt(claims(""), "other-key"), "invalid device token"},
      {"padding", mint_.raw(hdr, claims(""), kAdmin, true), "invalid device token"},
      {"same without padding", mint_.raw(hdr, claims(""), kAdmin, false), ""},
      {"alg lower case", mint_.raw("{\"alg\":\"hs256\"}", claims(""), kAdmin), "invalid device token"},
      {"alg none", mint_.raw("{\"alg\":\"none\"}", claims(""), kAdmin), "invalid device token"},
      {"alg missing", mint_.raw("{\"typ\":\"JWT\"}", claims(""), kAdmin), "invalid device token"},
      {"header not object", mint_.raw("[\"HS256\"]", claims(""), kAdmin), "invalid device token"},
      {"header trailing space", mint_.raw("{\"alg\":\"HS256\"} \n", claims(""), kAdmin), ""},
      {"header trailing junk", mint_.raw("{\"alg\":\"HS256\"}x", claims(""), kAdmin),
       "invalid device token"},
      {"repeated claim", mint_.raw(hdr, "{\"iss\":\"korvel.net\",\"exp\":1,\"exp\":1800000000}", kAdmin),
       "invalid device token"},
      {"payload not object", mint_.raw(hdr, "[1]", kAdmin), "invalid device token"},
      {"two segments", "eyJhbGciOiJIUzI1NiJ9.e30", "invalid device token"},
      {"four segments", mint_.pyjwt(claims(""), kAdmin) + ".x", "invalid device token"},
      {"garbage", "not a token", "invalid device token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string from failed minting could otherwise pass for a correctly refused token.
    ASSERT_FALSE(c.token.empty());
    auto r = auth(c.token);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.ok());
      // The refusals in this table share one text, so the answer does not tell the caller which
      // check failed.
      EXPECT_EQ(r.error_text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r->is_admin());
    EXPECT_EQ(r->device_id, c.want_device);
    EXPECT_EQ(r->expires_at, c.want_exp);
  }
}

// A bearer that is not exactly the administrator token is judged as a device token, which is why
// near misses report that error. An empty administrator token is reported before the bearer is
// looked at; without that check, a device token could be verified with an empty key.
TEST_F(AuthTest, AdministratorToken) {
  struct Case {
    std::string_view name;
    std::string admin;
    std::optional<std::string> bearer;
    std::string want_error;  // empty: Admin
  };
  // Correctly signed with kAdmin, so in the last row only the emptied setting can cause the
  // refusal.
  const std::string valid_device = mint_.pyjwt(claims(""), kAdmin);
  const Case cases[] = {
      {"exact", kAdmin, kAdmin, ""},
      {"last byte differs", kAdmin, "admin-token-1235", "invalid device token"},
      {"one byte longer", kAdmin, "admin-token-12345", "invalid device token"},
      {"prefix", kAdmin, "admin-token-123", "invalid device token"},
      {"no bearer", kAdmin, std::nullopt, "missing bearer token"},
      {"empty admin, no bearer", "", std::nullopt, "control auth token not configured"},
      {"empty admin, device token", "", valid_device, "control auth token not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the shared token object in place, so the settings need no rebuilding.
    settings_.auth_token->set(c.admin);
    auto r = auth(c.bearer);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_TRUE(r->is_admin());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), c.want_error);
    }
  }
}

// A non-empty verify key replaces the administrator token as the signing key and is not added
// beside it: once it is set, tokens signed with the administrator token fail.
TEST_F(AuthTest, VerifyKeySettingAndRotation) {
  const std::string by_admin = mint_.pyjwt(claims("\"tid\":\"a\""), kAdmin);
  const std::string by_key = mint_.pyjwt(claims("\"tid\":\"k\""), "service-key");

  EXPECT_TRUE(auth(by_admin).ok());
  EXPECT_FALSE(auth(by_key).ok());

  ::setenv(kJwtVerifyKeyEnv, "service-key", 1);  // read afresh on every call
  EXPECT_TRUE(auth(by_key).ok());
  EXPECT_EQ(auth(by_admin).error_text(), "invalid device token");

  ::setenv(kJwtVerifyKeyEnv, "", 1);  // empty means: the administrator token
  EXPECT_TRUE(auth(by_admin).ok());

  ::unsetenv(kJwtVerifyKeyEnv);
  settings_.auth_token->set("rotated-admin-token");
  // With no verify key set, rotating the administrator token also ends the device tokens signed
  // with the old one.
  EXPECT_EQ(auth(by_admin).error_text(), "invalid device token");
  EXPECT_TRUE(auth(std::string("rotated-admin-token"))->is_admin());
}

// The binding is compared only when both the server id and the sid claim are non-empty, so a token
// without a sid works on any server.
TEST_F(AuthTest, ServerBinding) {
  struct Case {
    std::string_view name;
    std::string server_id;
    std::string sid_claim;  // "" = absent
    bool accepted;
  };
  const Case cases[] = {
      {"equal", "srv-1", "\"sid\":\"srv-1\"", true},
      {"different", "srv-1", "\"sid\":\"srv-2\"", false},
      {"sid absent", "srv-1", "", true},
      {"sid empty", "srv-1", "\"sid\":\"\"", true},
      {"server id empty", "", "\"sid\":\"srv-2\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.server_id = c.server_id;
    // Signature, issuer and expiry are valid in all rows, leaving the sid as the only possible
    // reason to refuse.
    auto r = auth(mint_.pyjwt(claims(c.sid_claim), kAdmin));
    EXPECT_EQ(r.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error_text(), "token issued for another server");
    }
  }
}

TEST_F(AuthTest, OAuthStore) {
  settings_.oauth_tokens = std::make_shared<OAuthTokenStore>();
  // An opaque token with its owner and expiry. The owner comes back as the device id and the
  // expiry as expires_at.
  settings_.oauth_tokens->issue("oauth-token-a", {"a@example.org", kNow + 10}, kNow);
  auto r = auth(std::string("oauth-token-a"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->device_id, "a@example.org");
  EXPECT_EQ(r->expires_at, kNow + 10);

  now_ = kNow + 10;  // at the expiry: removed, then judged as a device token
  EXPECT_EQ(auth(std::string("oauth-token-a")).error_text(), "invalid device token");
  // With the clock set back, the token would be valid again if its entry were still there; the
  // refusal shows that it was deleted.
  now_ = kNow;
  EXPECT_EQ(auth(std::string("oauth-token-a")).error_text(), "invalid device token");
}

// The stand-in account service: answers with the status in a file and counts requests.
class BillingTest : public AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // Written before the service starts, so there is a status to answer with from the first
    // request.
    write_file(dir_.file("status"), "200");
    std::string port_file = dir_.file("port");
    child_ = std::make_unique<vpn::testing::Child>(std::vector<std::string>{
        vpn::testing::kPython, std::string(VPN_SOURCE_DIR) + "/tests/tools/fake_http_server.py",
        "--port-file", port_file, "--status-file", dir_.file("status"), "--count",
        dir_.file("count"), "--record", dir_.file("rec")});
    // The service picks its port and reports it in this file, so the file must exist before the
    // base URL can be built.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(port_file); }));
    base_ = "http://127.0.0.1:" + read_file(port_file);
  }
  int requests() {
    std::string s = read_file(dir_.file("count"));
    // An empty count means no request so far; std::stoi would throw on it.
    return s.empty() ? 0 : std::stoi(s);
  }
  void use_billing(const std::string& base, int lifetime_secs) {
    settings_.billing = std::make_shared<BillingVerifier>(base, std::chrono::seconds(lifetime_secs));
  }

  // Declared before child_, so it is destroyed after it and the directory outlives the process
  // object that uses its files.
  TempDir dir_;
  std::unique_ptr<vpn::testing::Child> child_;
  std::string base_;
};

TEST_F(BillingTest, CacheSkipsTheServiceWithinItsLifetime) {
  // The extra slashes must be dropped from the base; the recorded request line below has a single
  // one before "api".
  use_billing(base_ + "//", 30);
  std::string token = mint_.pyjwt(claims("\"tid\":\"t\""), kAdmin);
  ASSERT_TRUE(auth(token).ok());
  EXPECT_EQ(requests(), 1);
  // The whole request is compared. It passes on the caller's own device token, which the account
  // service judges.
  EXPECT_EQ(read_file(dir_.file("rec")),
            "GET /api/vpn/connect-info HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
            "korvel-vpn-server/1.5.6\r\nAccept: application/json\r\nConnection: close\r\n"
            "Authorization: Bearer " + token + "\r\nContent-Length: 0\r\n\r\n");

  // An age of 29 seconds is below the lifetime of 30, so the earlier approval still holds.
  mono_ += std::chrono::seconds(29);
  ASSERT_TRUE(auth(token).ok());
  EXPECT_EQ(requests(), 1);  // cached: no request reached the service

  mono_ += std::chrono::seconds(1);  // aged to the lifetime: asked again
  write_file(dir_.file("status"), "401");
  EXPECT_EQ(auth(token).error_text(), "token revoked or expired");
  EXPECT_EQ(requests(), 2);
  write_file(dir_.file("status"), "200");
  EXPECT_TRUE(auth(token).ok());  // the refused answer was not cached, the stale entry is gone
  EXPECT_EQ(requests(), 3);
}

// An entry is used only while its age is below the lifetime. No age is below 0, so the count rises
// by one with each call.
TEST_F(BillingTest, ZeroLifetimeChecksEveryRequest) {
  use_billing(base_, 0);
  std::string token = mint_.pyjwt(claims(""), kAdmin);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(auth(token).ok());
    EXPECT_EQ(requests(), i);
  }
}

// Just 200 admits a device. Even 201 is refused, 401 and 402 have texts of their own, and the
// other codes are reported by number.
TEST_F(BillingTest, RefusalsByStatus) {
  use_billing(base_, 60);
  struct Case {
    std::string status;
    std::string want;
  };
  const Case cases[] = {{"401", "token revoked or expired"},
                        {"402", "subscription inactive"},
                        {"403", "billing status 403"},
                        {"500", "billing status 500"},
                        {"201", "billing status 201"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    write_file(dir_.file("status"), c.status);
    // The status also goes into the tid, so the rows use different tokens and no answer kept for
    // one can serve another.
    EXPECT_EQ(auth(mint_.pyjwt(claims("\"tid\":\"" + c.status + "\""), kAdmin)).error_text(),
              c.want);
  }
  // Only device tokens reach the billing service.
  int before = requests();
  EXPECT_TRUE(auth(std::string(kAdmin))->is_admin());
  EXPECT_EQ(requests(), before);
}

TEST_F(BillingTest, UnconfiguredOrUnreachable) {
  std::string token = mint_.pyjwt(claims(""), kAdmin);
  // An empty base refuses device tokens instead of skipping the check.
  use_billing("", 60);
  EXPECT_EQ(auth(token).error_text(), "billing api not configured");
  child_.reset();  // the service goes away
  use_billing(base_, 60);
  // An unreachable service refuses the token as well, and the transport error reaches the caller
  // as it is.
  EXPECT_EQ(auth(token).error_text(), "connect: Connection refused");
}

}  // namespace
}  // namespace vpn::control
