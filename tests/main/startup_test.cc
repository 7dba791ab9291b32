/*
 * Checks the values worked out at startup: the control section built from stored credentials and
 * environment variables, the line logged at start, and a new key pair. Credentials and a map
 * standing in for the environment go into auto_control_section, and some of its results go on to
 * config::validate, which catches what the first step lets through. Each test builds its own
 * inputs, so no order between tests matters. Only the key test uses real files.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "util/base64.h"
#include "util/crypto.h"

namespace vpn::app {
namespace {

// The returned reader owns the map, so it outlives the argument. An absent name gives nullopt
// while a name set to "" gives an empty string, a difference the billing cases rely on. The real
// environment is never read.
EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Both tokens are filled with different texts, so a test can tell which one was chosen.
device_auth::Credentials creds_with_tunnel() {
  device_auth::Credentials c;
  c.token = "account-token";
  c.vpn_token = "vpn-token";
  c.server_id = "srv-1";
  c.tunnel_name = "node-a";
  c.max_peers = 7;
  return c;
}

TEST(AutoControl, DefaultsFromCredentials) {
  config::VpnConfig cfg;
  auto c = auto_control_section(creds_with_tunnel(), cfg, env_of({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->listen, "127.0.0.1:9190");
  EXPECT_EQ(c->auth_token, "vpn-token");
  EXPECT_EQ(c->max_peers, 7u);
  EXPECT_EQ(c->server_id, "srv-1");
  EXPECT_EQ(c->billing_api, "https://api.korvel.net");
  EXPECT_FALSE(c->allowed_origin);
  EXPECT_FALSE(c->verify_device_tokens);
  EXPECT_EQ(c->rate_limit_per_min, 120u);
  EXPECT_EQ(c->peer_ttl_hours, 24u);
  EXPECT_EQ(c->token_rotate_hours, 0u);
  EXPECT_EQ(c->device_verify_cache_secs, 60u);
  EXPECT_EQ(c->max_connections, 512u);
  EXPECT_FALSE(c->tls_cert || c->tls_key || c->token_file || c->oauth);
}

TEST(AutoControl, OnlyWithTunnelNameAndNoControlSection) {
  config::VpnConfig cfg;
  auto creds = creds_with_tunnel();
  creds.tunnel_name.clear();
  EXPECT_FALSE(auto_control_section(creds, cfg, env_of({})));
  // A default-constructed section is enough to stop the automatic one: its presence counts, not
  // its contents.
  cfg.control = config::ControlConfig{};
  EXPECT_FALSE(auto_control_section(creds_with_tunnel(), cfg, env_of({})));
}

TEST(AutoControl, EnvironmentOverrides) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::string want_listen, want_billing;
    bool want_verify;
  };
  const Case cases[] = {
      {"listen", {{"KORVEL_CONTROL_LISTEN", "0.0.0.0:1"}}, "0.0.0.0:1", "https://api.korvel.net",
       false},
      {"api host", {{"KORVEL_API_HOST", "acct.test"}}, "127.0.0.1:9190", "https://api.acct.test",
       false},
      {"billing wins over api host",
       {{"KORVEL_BILLING_API", "http://127.0.0.1:8"}, {"KORVEL_API_HOST", "x"}},
       "127.0.0.1:9190", "http://127.0.0.1:8", false},
      {"empty billing stays empty", {{"KORVEL_BILLING_API", ""}}, "127.0.0.1:9190", "", false},
      {"verify TRUE", {{"KORVEL_VERIFY_DEVICE_TOKENS", "TRUE"}}, "127.0.0.1:9190",
       "https://api.korvel.net", true},
      {"verify True", {{"KORVEL_VERIFY_DEVICE_TOKENS", "True"}}, "127.0.0.1:9190",
       "https://api.korvel.net", true},
      {"verify 1", {{"KORVEL_VERIFY_DEVICE_TOKENS", "1"}}, "127.0.0.1:9190",
       "https://api.korvel.net", true},
      {"verify yes", {{"KORVEL_VERIFY_DEVICE_TOKENS", "yes"}}, "127.0.0.1:9190",
       "https://api.korvel.net", false},
      {"verify 2", {{"KORVEL_VERIFY_DEVICE_TOKENS", "2"}}, "127.0.0.1:9190",
       "https://api.korvel.net", false},
      {"verify leading blank", {{"KORVEL_VERIFY_DEVICE_TOKENS", " true"}}, "127.0.0.1:9190",
       "https://api.korvel.net", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto got = auto_control_section(creds_with_tunnel(), config::VpnConfig{}, env_of(c.env));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->listen, c.want_listen);
    EXPECT_EQ(got->billing_api, c.want_billing);
    EXPECT_EQ(got->verify_device_tokens, c.want_verify);
  }
}

TEST(AutoControl, TokenChoiceAndSecondValidation) {
  auto creds = creds_with_tunnel();
  // An empty VPN token falls back to the account token.
  creds.vpn_token.clear();
  auto c = auto_control_section(creds, config::VpnConfig{}, env_of({}));
  EXPECT_EQ(c->auth_token, "account-token");

  // Three blanks are not empty, so there is no fallback and they are taken as the token.
  // Validation then rejects them as empty, which is why the generated section has to be validated
  // after it is added.
  creds.vpn_token = "   ";
  config::VpnConfig cfg;
  cfg.control = auto_control_section(creds, cfg, env_of({}));
  EXPECT_EQ(cfg.control->auth_token, "   ");
  EXPECT_EQ(config::validate(cfg).error_text(), "control.auth_token must not be empty");

  config::VpnConfig cfg2;
  cfg2.control = auto_control_section(
      creds_with_tunnel(), cfg2,
      env_of({{"KORVEL_VERIFY_DEVICE_TOKENS", "1"}, {"KORVEL_BILLING_API", ""}}));
  EXPECT_EQ(config::validate(cfg2).error_text(),
            "control.verify_device_tokens requires control.billing_api");
}

TEST(StartLine, Format) {
  config::VpnConfig cfg;
  cfg.address = "10.8.0.1/24";
  // The peers stay default-constructed because the line prints only their number.
  cfg.peers.resize(2);
  cfg.exit_node = true;
  EXPECT_EQ(start_line(cfg), "[vpn] starting with address=10.8.0.1/24, peers=2, exit_node=true");
  cfg.peers.clear();
  cfg.exit_node = false;
  EXPECT_EQ(start_line(cfg), "[vpn] starting with address=10.8.0.1/24, peers=0, exit_node=false");
}

TEST(Genkey, PairMatchesAndErrorsNameTheSource) {
  auto pair = generate_keypair();
  ASSERT_TRUE(pair.ok()) << pair.error_text();
  auto priv = base64::decode(pair->private_b64);
  auto pub = base64::decode(pair->public_b64);
  ASSERT_TRUE(priv.ok() && pub.ok());
  ASSERT_EQ(priv->size(), 32u);
  ASSERT_EQ(pub->size(), 32u);
  // The public key is computed again from the decoded private key, so the test proves that the two
  // halves belong together, not just that each has 32 bytes.
  crypto::Bytes32 raw{};
  std::copy(priv->begin(), priv->end(), raw.begin());
  auto want = crypto::x25519_public(crypto::SecretKey(raw));
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), want->begin()));

  // The message says /dev/urandom whatever path was passed in.
  EXPECT_EQ(generate_keypair("/nonexistent/urandom").error_text(),
            "failed to open /dev/urandom: No such file or directory");
  // A writable array, since mkstemp replaces the X's in place. The ten bytes written below are
  // fewer than a 32-byte key needs, so reading hits the end of the file.
  char path[] = "/tmp/vpn-short-random-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ::close(fd);
  EXPECT_EQ(generate_keypair(path).error_text(),
            "failed to read /dev/urandom: unexpected end of file");
  ::unlink(path);
}

}  // namespace
}  // namespace vpn::app
