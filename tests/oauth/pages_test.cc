// The login pages and their framing, byte for byte against the texts written out by hand here.
#include "oauth/pages.h"

#include <gtest/gtest.h>

namespace vpn::oauth {
namespace {

// The token stands here twice, once alone and once inside the command to copy, and the server
// address once. A change to the page's markup or style has to be repeated in this text, and
// token_of() in the login tests relies on the token span.
const std::string kSuccessPage =
    R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>VPN Auth</title><style>body{font-family:system-ui,sans-serif;max-width:600px;margin:60px auto;padding:20px;background:#f5f5f5}.card{background:#fff;border-radius:12px;padding:32px;box-shadow:0 2px 12px rgba(0,0,0,.08)}h2{color:#1a1a2e;margin-top:0}code{background:#f0f0f0;padding:4px 8px;border-radius:4px;font-size:14px;word-break:break-all}.token{display:block;margin:16px 0;padding:12px;background:#e8f5e9;border-radius:8px;font-family:monospace;font-size:15px;word-break:break-all}.cmd{display:block;margin:12px 0;padding:12px;background:#e3f2fd;border-radius:8px;font-family:monospace;font-size:13px;word-break:break-all}</style></head><body><div class="card"><h2>Authentication Successful</h2><p>Your VPN token:</p><span class="token">TOKEN-abc_123</span><p>Connect with:</p><span class="cmd">vpn-client --server vpn.example.net:51820 --token TOKEN-abc_123 --internet</span></div></body></html>)";

// Takes text that is already escaped, so the expected page is built without the escaping under
// test. Passing a raw message here would hide nothing but make the comparison fail for any special
// character.
std::string error_page_with(const std::string& escaped) {
  return R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>VPN Auth Error</title><style>body{font-family:system-ui,sans-serif;max-width:600px;margin:60px auto;padding:20px;background:#f5f5f5}.card{background:#fff;border-radius:12px;padding:32px;box-shadow:0 2px 12px rgba(0,0,0,.08)}h2{color:#c62828;margin-top:0}</style></head><body><div class="card"><h2>Authentication Failed</h2><p>)" +
         escaped + "</p></div></body></html>";
}

TEST(Pages, SuccessPage) {
  EXPECT_EQ(success_page("TOKEN-abc_123", "vpn.example.net:51820"), kSuccessPage);
}

// Messages can quote a provider's answer, so they must not be able to add markup to the page.
TEST(Pages, ErrorPageEscapesTheMessage) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string escaped;
  };
  // The '&' has to be replaced first or in a single pass. Otherwise '<' would become "&lt;" and
  // then "&amp;lt;", which the case with all five characters would catch. Text that already looks
  // escaped is escaped again, so the reader sees exactly what was sent.
  const Case cases[] = {
      {"plain", "email not allowed", "email not allowed"},
      {"all five", R"(a&b<c>d"e'f)", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"already escaped stays visible", "&amp;", "&amp;amp;"},
      {"script from a provider",
       R"(no access_token in response: {"error":"<script>alert('x')</script>"})",
       "no access_token in response: {&quot;error&quot;:&quot;&lt;script&gt;alert(&#39;x&#39;)"
       "&lt;/script&gt;&quot;}"},
      {"utf-8 and newline kept", "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_page(c.message), error_page_with(c.escaped));
  }
}

// Compares whole responses, so the order and the lower-case names of the headers are fixed too.
TEST(Pages, Framing) {
  struct Case {
    std::string_view name;
    uint16_t status;
    std::string page;
    std::string want;
  };
  // The length counts bytes, not characters: "\xC3\xA9" is one letter but gives 2. An empty page
  // still states a length of 0. A 404 carries the plain reason "Error", as only the number matters
  // to a client.
  const Case cases[] = {
      {"ok", 200, "<p>x</p>",
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 8\r\n"
       "connection: close\r\n\r\n<p>x</p>"},
      {"bad request", 400, "",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: text/html; charset=utf-8\r\n"
       "content-length: 0\r\nconnection: close\r\n\r\n"},
      {"forbidden, length in bytes", 403, "\xC3\xA9",
       "HTTP/1.1 403 Forbidden\r\ncontent-type: text/html; charset=utf-8\r\n"
       "content-length: 2\r\nconnection: close\r\n\r\n\xC3\xA9"},
      {"not found is Error", 404, "n",
       "HTTP/1.1 404 Error\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 1\r\n"
       "connection: close\r\n\r\nn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_response(c.status, c.page), c.want);
  }
  // A redirect has no body and no content type, but still states length 0 so the browser does not
  // wait for more. The URL goes in unchanged, so it must be encoded before this call.
  EXPECT_EQ(redirect_response("https://idp.test/a?b=c"),
            "HTTP/1.1 302 Found\r\nlocation: https://idp.test/a?b=c\r\ncontent-length: 0\r\n"
            "connection: close\r\n\r\n");
}

}  // namespace
}  // namespace vpn::oauth
