// Query parameters of the login routes and the percent-encoding of values sent to providers.
// Expected values worked out by hand (and checked against Python's urllib.parse).
#include "oauth/query.h"

#include <gtest/gtest.h>

namespace vpn::oauth {
namespace {

// path_of keeps what stands before the first '?', so "/auth/login?a?b" gives "/auth/login"; a
// target that starts with '?' gives an empty path.
TEST(Query, PathOf) {
  EXPECT_EQ(path_of("/auth/login?provider=x"), "/auth/login");
  EXPECT_EQ(path_of("/auth/callback"), "/auth/callback");
  EXPECT_EQ(path_of("/auth/login?a?b"), "/auth/login");
  EXPECT_EQ(path_of("?x"), "");
}

TEST(Query, Values) {
  struct Case {
    std::string_view name;
    std::string_view target;
    std::string_view param;
    // nullopt means the parameter is absent, while "" means it is there with an empty value; the
    // table keeps the two apart.
    std::optional<std::string> want;
  };
  // Splitting comes before decoding: "code=a%26state%3Db&state=s" is cut at the one raw '&', so
  // the decoded value "a&state=b" cannot add a parameter of its own. The NUL row gives its length,
  // 3, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"simple", "/auth/callback?code=abc&state=xyz", "state", "xyz"},
      {"first of two", "/a?code=1&code=2", "code", "1"},
      {"no query", "/auth/login", "provider", std::nullopt},
      {"empty query", "/auth/login?", "provider", std::nullopt},
      {"absent", "/a?x=1&y=2", "provider", std::nullopt},
      {"empty value", "/a?provider=", "provider", ""},
      {"piece without = skipped", "/a?code&code=v", "code", "v"},
      {"empty pieces", "/a?&&code=v&", "code", "v"},
      {"split at first =", "/a?code=a=b==", "code", "a=b=="},
      {"name compared raw", "/a?co%64e=x&code=y", "code", "y"},
      {"name is case-sensitive", "/a?Code=x", "code", std::nullopt},
      {"prefix is not the name", "/a?codes=x&cod=y", "code", std::nullopt},
      {"query after second ?", "/a?x=1?code=2", "x", "1?code=2"},
      {"percent and plus decoded", "/a?code=4%2F0Ab%2bcd+e%3D", "code", "4/0Ab+cd e="},
      {"percent without hex kept", "/a?code=%zz%4", "code", "%zz%4"},
      {"percent at the end kept", "/a?code=ab%", "code", "ab%"},
      {"encoded ampersand stays in value", "/a?code=a%26state%3Db&state=s", "code", "a&state=b"},
      {"raw bytes above 0x7f", "/a?code=%C3%A9%FF", "code", "\xC3\xA9\xFF"},
      {"nul byte", "/a?code=a%00b", "code", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_value(c.target, c.param), c.want);
  }
}

TEST(Query, PercentEncode) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  // These values go into URLs sent to the provider, so all but the unreserved characters are
  // escaped byte by byte: the two bytes C3 A9 become "%C3%A9".
  const Case cases[] = {
      {"unreserved kept", "AZaz09-._~", "AZaz09-._~"},
      {"redirect uri", "http://127.0.0.1:9190/auth/callback",
       "http%3A%2F%2F127.0.0.1%3A9190%2Fauth%2Fcallback"},
      {"space is %20, not +", "read:user user:email", "read%3Auser%20user%3Aemail"},
      {"plus and equals", "a+b=c", "a%2Bb%3Dc"},
      {"upper-case hex", "\xC3\xA9\xFF\x01", "%C3%A9%FF%01"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percent_encode(c.input), c.want);
  }
}

// Every byte value, against the list of unreserved characters written out.
TEST(Query, PercentEncodeEveryByteRoundTrips) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // An int counter, since an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    std::string one(1, static_cast<char>(b));
    std::string enc = percent_encode(one);
    // std::string::find does not see the terminator, so byte 0 counts as reserved and must become
    // "%00".
    if (unreserved.find(static_cast<char>(b)) != std::string::npos) {
      EXPECT_EQ(enc, one);
    } else {
      // Room for '%', two hex digits and the terminator; byte 10 gives "%0A".
      char want[4];
      std::snprintf(want, sizeof want, "%%%02X", b);
      EXPECT_EQ(enc, want);
    }
    // Holds for '+' too: it is sent as "%2B", so form_decode does not turn it into a space.
    EXPECT_EQ(form_decode(enc), one);
  }
}

}  // namespace
}  // namespace vpn::oauth
