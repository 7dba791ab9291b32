// The login through the control server, as a browser without scripts walks it over sockets:
// the node's redirect, the provider's redirect back to the real callback URL, the success page,
// then the token as bearer on the control API; and the audit file, also when a provider's answer
// tries to write a line of its own into it.
#include <gtest/gtest.h>

#include "../control/server_fixture.h"
#include "fake_idp.h"
#include "oauth/oauth.h"

namespace vpn::oauth {
namespace {

using vpn::testing::FakeIdp;
using vpn::testing::ServerOptions;
using vpn::testing::TestServer;

// The name must match in case, and the CRLF before it keeps a match from starting in the middle of
// another header's name. A missing header gives "".
std::string header_value(const std::string& response, const std::string& name) {
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the CRLF before the name and the ": " after it.
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// "http://127.0.0.1:{port}{target}" split into port and target.
std::pair<uint16_t, std::string> split_url(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  // Port 0 and an empty target stand for a URL that does not lead to this host, such as the "" of
  // a missing header.
  if (!url.starts_with(prefix)) return {0, ""};
  size_t slash = url.find('/', prefix.size());
  // stoi stops at the first character that is not a digit, so "9190/auth/callback" gives 9190.
  return {static_cast<uint16_t>(std::stoi(url.substr(prefix.size()))), url.substr(slash)};
}

// Each line in `headers` must bring its own CRLF, because only the blank line that ends the
// request head is added after them.
std::string get(const std::string& url, const std::string& headers = "") {
  auto [port, target] = split_url(url);
  return vpn::testing::exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A newline at the very end adds no empty line, so the count of lines equals the count of audit
  // records.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

class ServerWalk : public ::testing::Test {
 protected:
  ServerWalk() {
    // The login is made once the server's port (and so the callback URL) is known.
    auto slot = login_slot_;
    ServerOptions o;
    // The server and the login share one token store; that is how a token issued at the callback
    // is known to the control API.
    o.oauth_tokens = tokens_;
    o.server_endpoint = "vpn.example.net:51820";
    // The handler captures the outer pointer by value and looks into the slot at each request, so
    // it can be installed while the slot is still empty. No request may come in before the
    // constructor has filled it.
    o.oauth = [slot](const control::ControlContext& ctx, int fd, std::string_view target,
                     std::string_view client) {
      return make_oauth_handler(*slot)(ctx, fd, target, client);
    };
    server_ = std::make_unique<TestServer>(o);
    config::OAuthConfig c;
    // base() needs server_ for the port, so this has to follow the server's construction.
    c.providers = {idp_.provider("idp", base() + "/auth/callback")};
    *login_slot_ = std::make_shared<OAuthLogin>(c, tokens_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Login, provider, callback: the callback's whole answer.
  std::string walk() {
    // Checks here are EXPECT, not ASSERT, since gtest's fatal assertions work only in functions
    // returning void.
    std::string to_provider = get(base() + "/auth/login?provider=idp");
    EXPECT_TRUE(to_provider.starts_with("HTTP/1.1 302 Found\r\n")) << to_provider;
    // The node writes "location" and the fake provider "Location"; header_value compares case, so
    // each lookup uses the sender's spelling.
    std::string back = get(header_value(to_provider, "location"));
    std::string callback = header_value(back, "Location");
    EXPECT_TRUE(callback.starts_with(base() + "/auth/callback?code=")) << callback;
    return get(callback);
  }

  // Members are destroyed in reverse order: the server goes first, while the login, the token
  // store and the provider it uses still exist.
  FakeIdp idp_;
  std::shared_ptr<control::OAuthTokenStore> tokens_ = std::make_shared<control::OAuthTokenStore>();
  std::shared_ptr<std::shared_ptr<OAuthLogin>> login_slot_ =
      std::make_shared<std::shared_ptr<OAuthLogin>>();
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServerWalk, TokenFromTheSuccessPageOpensTheApi) {
  std::string page = walk();
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"))
      << page;
  const std::string open = "<span class=\"token\">";
  size_t at = page.find(open) + open.size();
  // The token runs up to the '<' of the closing tag.
  std::string token = page.substr(at, page.find('<', at) - at);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(page.find("vpn-client --server vpn.example.net:51820 --token " + token +
                      " --internet"),
            std::string::npos);

  // The token alone identifies the caller; the answer names the address the provider gave for the
  // user.
  std::string peers = get(base() + "/api/v1/peers", "Authorization: Bearer " + token + "\r\n");
  EXPECT_TRUE(peers.starts_with("HTTP/1.1 200 OK\r\n")) << peers;
  EXPECT_NE(peers.find("who=device:ada@corp.example"), std::string::npos) << peers;
  // Device, not administrator.
  EXPECT_TRUE(get(base() + "/api/v1/metrics", "Authorization: Bearer " + token + "\r\n")
                  .starts_with("HTTP/1.1 403 Forbidden\r\n"));

  auto lines = lines_of(server_->audit());
  // At least two, because the API requests made since then may have added lines after the login's.
  ASSERT_GE(lines.size(), 2u);
  // ends_with leaves the start of the line, before the first tab, unchecked.
  EXPECT_TRUE(lines[0].ends_with("\toauth_login\t127.0.0.1\tidp")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\toauth_success\t127.0.0.1\temail=ada@corp.example provider=idp"))
      << lines[1];
}

TEST_F(ServerWalk, ProviderTextCannotForgeAnAuditLine) {
  // In the raw string, \n and \t are still JSON escapes; they become real control characters when
  // the provider's script is parsed. The body then holds a complete line in the audit file's own
  // tab-separated form.
  idp_.script(
      R"({"token":{"status":200,"body":"x\n1700000000\tpeer_removed\t10.0.0.9\tforged\r\n<i>"}})");
  std::string page = walk();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 403 Forbidden\r\n")) << page;
  // The page escapes '<' and '>' but keeps line breaks, which mean nothing in HTML; the audit file
  // does the reverse.
  EXPECT_NE(page.find("<p>no access_token in response: x\n1700000000\tpeer_removed\t10.0.0.9\t"
                      "forged\r\n&lt;i&gt;</p>"),
            std::string::npos)
      << page;

  auto lines = lines_of(server_->audit());
  // Exactly two: a line break let through would make a third.
  ASSERT_EQ(lines.size(), 2u) << server_->audit();
  EXPECT_TRUE(lines[1].ends_with(
      "\toauth_failed\t127.0.0.1\tno access_token in response: x\\x0A1700000000\\x09peer_removed"
      "\\x0910.0.0.9\\x09forged\\x0D\\x0A<i>"))
      << lines[1];
  // Real tabs are searched for. The escaped text has \x09 around the event name, so it cannot pass
  // for a field.
  for (const std::string& line : lines) EXPECT_EQ(line.find("\tpeer_removed\t"), std::string::npos);
}

}  // namespace
}  // namespace vpn::oauth
