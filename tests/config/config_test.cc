/*
 * Pins down the configuration reader from YAML text to a checked config, including the exact
 * wording of its errors. Most tests append a fragment to a small valid base document, parse it in
 * memory and compare fields or error text; the table-driven ones name the failing row through a
 * scoped trace. Validation is tested as a separate step on configs that parsed, environment
 * substitution on bare strings with captured stderr, and loading on real files in a temporary
 * folder, where reading, parsing and validation run together.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vpn::config {
namespace {

const std::string kBase = "address: 10.8.0.1/24\nlisten_port: 51820\nprivate_key: k\n";

// The second argument is only a label here: no such file is opened, and it comes back as the
// "parse c.yaml:" prefix of errors.
Result<VpnConfig> parse(const std::string& yaml) { return parse_config(yaml, "c.yaml"); }

TEST(ConfigParse, MinimalFileTakesEveryDefault) {
  auto c = parse(kBase);
  ASSERT_TRUE(c.ok()) << c.error_text();
  EXPECT_EQ(c->address, "10.8.0.1/24");
  EXPECT_EQ(c->listen_port, 51820);
  EXPECT_EQ(c->private_key, "k");
  EXPECT_EQ(c->mtu, 1420u);
  EXPECT_FALSE(c->exit_node);
  EXPECT_FALSE(c->mesh);
  EXPECT_TRUE(c->peers.empty());
  // All optional fields are joined in one check, so a failure says that one of them was set but
  // not which.
  EXPECT_FALSE(c->control || c->relay || c->address_v6 || c->dns_upstream || c->public_endpoint ||
               c->state_db);
}

// Gives each section little more than its required keys, so that the values checked below come
// from the defaults and not from the text.
TEST(ConfigParse, SectionDefaults) {
  auto c = parse(kBase +
                 "control:\n  listen: 127.0.0.1:9190\n  auth_token: t\n"
                 "  oauth:\n    providers:\n      - {name: g, client_id: i, client_secret: s,"
                 " auth_url: a, token_url: t, userinfo_url: u, redirect_uri: r}\n"
                 "relay:\n  listen: 0.0.0.0:3478\n"
                 "peers:\n  - public_key: p\n    allowed_ips: [10.8.0.2/32]\n");
  ASSERT_TRUE(c.ok()) << c.error_text();
  const ControlConfig& ctl = *c->control;
  EXPECT_EQ(ctl.max_peers, 250u);
  EXPECT_EQ(ctl.rate_limit_per_min, 10u);
  EXPECT_EQ(ctl.peer_ttl_hours, 0u);
  EXPECT_EQ(ctl.token_rotate_hours, 0u);
  EXPECT_EQ(ctl.device_verify_cache_secs, 60u);
  EXPECT_EQ(ctl.max_connections, 512u);
  EXPECT_FALSE(ctl.verify_device_tokens);
  EXPECT_FALSE(ctl.tls_cert || ctl.token_file || ctl.billing_api || ctl.server_id);
  // The lines below dereference oauth, so an absent section has to end the test here.
  ASSERT_TRUE(ctl.oauth);
  EXPECT_EQ(ctl.oauth->token_ttl_hours, 24u);
  EXPECT_TRUE(ctl.oauth->allowed_emails.empty() && ctl.oauth->allowed_domains.empty());
  // Stops the test before providers[0] is read from a list that may be empty.
  ASSERT_EQ(ctl.oauth->providers.size(), 1u);
  EXPECT_EQ(ctl.oauth->providers[0].redirect_uri, "r");
  EXPECT_TRUE(ctl.oauth->providers[0].scopes.empty());
  EXPECT_TRUE(c->relay->stun_servers.empty());
  EXPECT_EQ(c->relay->stun_interval_secs, 300u);
  ASSERT_EQ(c->peers.size(), 1u);
  EXPECT_EQ(c->peers[0].allowed_ips, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_FALSE(c->peers[0].endpoint || c->peers[0].persistent_keepalive);
}

TEST(ConfigParse, ValueForms) {
  struct Case {
    std::string_view name;
    std::string yaml;  // appended to the base file
    uint64_t want_mtu;
    bool want_exit;
  };
  // Every number row spells 1280: 0x500 is 5 * 256, 0o2400 is 2 * 512 + 4 * 64, and the binary
  // form is 1024 + 256. Rows that don't set mtu expect the default 1420, which also shows that an
  // unknown key is skipped, even with a nested collection as its value, without disturbing the
  // other fields.
  const Case cases[] = {
      {"decimal", "mtu: 1280\n", 1280, false},
      {"plus sign", "mtu: +1280\n", 1280, false},
      {"hex", "mtu: 0x500\n", 1280, false},
      {"octal", "mtu: 0o2400\n", 1280, false},
      {"binary", "mtu: 0b10100000000\n", 1280, false},
      {"True", "exit_node: True\n", 1420, true},
      {"TRUE", "exit_node: TRUE\n", 1420, true},
      {"False", "exit_node: False\n", 1420, false},
      {"unknown top-level key", "colour: red\n", 1420, false},
      {"unknown key in section", "relay:\n  listen: x\n  colour: {a: [1, 2]}\n", 1420, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = parse(kBase + c.yaml);
    // A failed ASSERT returns from the whole test, so rows after the first one that doesn't parse
    // are not run.
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->mtu, c.want_mtu);
    EXPECT_EQ(r->exit_node, c.want_exit);
  }
}

// Covers the spellings ~, null, NULL, Null and a blank value, on plain optional fields as well as
// on whole sections.
TEST(ConfigParse, NullFormsMakeOptionalFieldsAbsentAndQuotedTextStaysText) {
  auto r = parse(kBase + "address_v6: ~\ndns_upstream: null\npublic_endpoint:\ncontrol: NULL\n" +
                 "relay: Null\nstate_db: ~\n");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_FALSE(r->address_v6 || r->dns_upstream || r->public_endpoint || r->control || r->relay ||
               r->state_db);
  auto db = parse(kBase + "state_db: /var/lib/vpn-server/state.db\n");
  ASSERT_TRUE(db.ok()) << db.error_text();
  EXPECT_EQ(db->state_db, "/var/lib/vpn-server/state.db");
  // The target field decides how a scalar is read: an unquoted true is text when the field is a
  // string, and quotes keep 'null' from making an optional field absent.
  auto q = parse("address: \"12345\"\nlisten_port: 1\nprivate_key: true\ndns_upstream: 'null'\n");
  ASSERT_TRUE(q.ok()) << q.error_text();
  EXPECT_EQ(q->address, "12345");
  EXPECT_EQ(q->private_key, "true");
  EXPECT_EQ(q->dns_upstream, "null");
  // A required string with a blank value counts as present and becomes empty, unlike a left-out
  // key, which is a missing field. A blank listen_port is an error instead, as a row of the next
  // test shows.
  auto empty = parse("address:\nlisten_port: 1\nprivate_key: k\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->address, "");
}

TEST(ConfigParse, ErrorsCarryTheReaderText) {
  struct Case {
    std::string_view name;
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"empty document", "---\n", "parse c.yaml: missing field `address`"},
      {"no document", "# only a comment\n", "parse c.yaml: no YAML document"},
      {"missing listen_port", "address: a\nprivate_key: k\n",
       "parse c.yaml: missing field `listen_port` at line 1 column 1"},
      {"port out of range", "address: a\nlisten_port: 70000\nprivate_key: k\n",
       "parse c.yaml: invalid value: integer `70000`, expected u16 at line 2 column 14"},
      {"negative port", "address: a\nlisten_port: -1\nprivate_key: k\n",
       "parse c.yaml: invalid value: integer `-1`, expected u16 at line 2 column 14"},
      {"quoted port", "address: a\nlisten_port: \"51820\"\nprivate_key: k\n",
       "parse c.yaml: invalid type: string \"51820\", expected u16 at line 2 column 14"},
      {"empty port", "address: a\nlisten_port:\nprivate_key: k\n",
       "parse c.yaml: invalid type: unit value, expected u16 at line 2 column 13"},
      {"port with underscore", "address: a\nlisten_port: 5_1\nprivate_key: k\n",
       "parse c.yaml: invalid type: string \"5_1\", expected u16 at line 2 column 14"},
      {"yes is not a boolean", kBase + "mesh: yes\n",
       "parse c.yaml: invalid type: string \"yes\", expected a boolean at line 4 column 7"},
      {"duplicate key", "address: a\naddress: b\nlisten_port: 1\nprivate_key: k\n",
       "parse c.yaml: duplicate field `address` at line 2 column 1"},
      {"duplicate nested key", kBase + "relay:\n  listen: a\n  listen: b\n",
       "parse c.yaml: duplicate field `listen` at line 6 column 3"},
      {"top level sequence", "- a\n- b\n",
       "parse c.yaml: invalid type: sequence, expected struct VpnConfig at line 1 column 1"},
      {"control not a mapping", kBase + "control: 5\n",
       "parse c.yaml: invalid type: string \"5\", expected struct ControlConfig at line 4 column "
       "10"},
      {"relay not a mapping", kBase + "relay: [a]\n",
       "parse c.yaml: invalid type: sequence, expected struct RelayConfig at line 4 column 8"},
      {"peer not a mapping", kBase + "peers: [x]\n",
       "parse c.yaml: invalid type: string \"x\", expected struct PeerConfig at line 4 column 9"},
      {"control missing auth_token", kBase + "control:\n  listen: a\n",
       "parse c.yaml: missing field `auth_token` at line 5 column 3"},
      {"provider missing redirect_uri",
       kBase + "control:\n  listen: a\n  auth_token: t\n  oauth:\n    providers:\n"
               "      - {name: g, client_id: i, client_secret: s, auth_url: a, token_url: t,"
               " userinfo_url: u}\n",
       "parse c.yaml: missing field `redirect_uri` at line 9 column 9"},
      {"oauth not a mapping", kBase + "control:\n  listen: a\n  auth_token: t\n  oauth: 1\n",
       "parse c.yaml: invalid type: string \"1\", expected struct OAuthConfig at line 7 column 10"},
      {"keepalive too large", kBase + "peers:\n  - {public_key: p, allowed_ips: [], "
                                      "persistent_keepalive: 65536}\n",
       "parse c.yaml: invalid value: integer `65536`, expected u16 at line 5 column 60"},
      {"second document", kBase + "---\naddress: b\n",
       "parse c.yaml: more than one YAML document at line 5 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = parse(c.yaml);
    ASSERT_FALSE(r.ok());
    // Compares the whole text, so any change to the wording or to a position in the reader's
    // messages has to be made in the table too.
    EXPECT_EQ(r.error_text(), c.want);
  }
}

TEST(ConfigParse, AliasesShareTheAnchoredNode) {
  // The anchors sit under an unknown key, so the reader must record them even though the value
  // itself is ignored. The first peer reuses the whole mapping, the second only the list nested
  // inside it.
  auto r = parse(kBase + "x-peer: &p {public_key: k1, allowed_ips: &ips [10.8.0.2/32]}\n" +
                 "peers: [*p, {public_key: k2, allowed_ips: *ips}]\n");
  ASSERT_TRUE(r.ok()) << r.error_text();
  ASSERT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(r->peers[0].public_key, "k1");
  EXPECT_EQ(r->peers[1].allowed_ips, std::vector<std::string>{"10.8.0.2/32"});
  // A collection cannot contain itself: its anchor is not known until it is complete.
  EXPECT_EQ(parse(kBase + "colour: &a [*a]\n").error_text(),
            "parse c.yaml: unknown anchor in alias at line 4 column 13");
}

TEST(ConfigParse, NestingIsBounded) {
  // The top-level mapping is level 1, so the 64th bracket opens level 65. "colour: " takes 8
  // columns, which puts that bracket at column 72, where the error points.
  auto r = parse(kBase + "colour: " + std::string(65, '[') + std::string(65, ']') + "\n");
  EXPECT_EQ(r.error_text(), "parse c.yaml: nesting deeper than 64 levels at line 4 column 72");
  // The mapping and 63 brackets make exactly 64 levels, the deepest nesting still accepted.
  EXPECT_TRUE(parse(kBase + "colour: " + std::string(63, '[') + std::string(63, ']') + "\n").ok());
}

// Checks only the prefix and that some position is given, which leaves the wording for malformed
// YAML free to change.
TEST(ConfigParse, SyntaxErrorNamesPosition) {
  auto r = parse("address: [a\n");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error_text().starts_with("parse c.yaml: ")) << r.error_text();
  EXPECT_NE(r.error_text().find(" at line "), std::string::npos) << r.error_text();
}

TEST(ConfigValidate, Rules) {
  struct Case {
    std::string_view name;
    std::string control;
    std::string want;  // empty: valid
  };
  // The token rule trims whitespace before it looks for emptiness, but the billing rule does not:
  // a billing_api of two spaces passes. When both rules are broken, the token error is the one
  // returned.
  const Case cases[] = {
      {"no control section", "", ""},
      {"token of spaces", "control: {listen: a, auth_token: '   '}\n",
       "control.auth_token must not be empty"},
      {"token of tabs and newline", "control: {listen: a, auth_token: \"\\t\\n\"}\n",
       "control.auth_token must not be empty"},
      {"verify without billing", "control: {listen: a, auth_token: t, verify_device_tokens: true}\n",
       "control.verify_device_tokens requires control.billing_api"},
      {"verify with empty billing",
       "control: {listen: a, auth_token: t, verify_device_tokens: true, billing_api: ''}\n",
       "control.verify_device_tokens requires control.billing_api"},
      {"verify with billing of spaces",
       "control: {listen: a, auth_token: t, verify_device_tokens: true, billing_api: '  '}\n", ""},
      {"blank token wins over the second rule",
       "control: {listen: a, auth_token: ' ', verify_device_tokens: true}\n",
       "control.auth_token must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = parse(kBase + c.control);
    // Parsing has to succeed even in the rows that break a rule, because these rules belong to
    // validate and not to the parser.
    ASSERT_TRUE(r.ok()) << r.error_text();
    auto v = validate(*r);
    // A valid config maps to an empty string, so one comparison serves both kinds of row, and a
    // rule that fails to fire shows up as "" against the expected text.
    EXPECT_EQ(v.ok() ? "" : v.error_text(), c.want);
  }
}

class SubstituteEnv : public ::testing::Test {
 protected:
  // Runs before each test of the fixture and overwrites or clears what the runner's environment
  // holds, so the results don't depend on it. C++ does not expand ${HOME} inside a string, so
  // VPN_NESTED really contains those seven characters; the bytes 0xff and 0xfe can never occur in
  // valid UTF-8.
  void SetUp() override {
    ::setenv("HOME", "/root", 1);
    ::setenv("VPN_NESTED", "${HOME}", 1);
    ::setenv("KORVEL_BAD", "\xff\xfe", 1);
    ::unsetenv("KORVEL_X");
  }
};

TEST_F(SubstituteEnv, Rules) {
  struct Case {
    std::string_view name, in, want, warning;
  };
  // A reference that is not allowed vanishes with a warning; an allowed but unset one vanishes
  // silently. In "x ${VPN_A ${HOME} y" the name runs to the first closing brace and is "VPN_A
  // ${HOME": its prefix is allowed, no such variable is set, and the two spaces around it remain.
  // Without any closing brace the rest of the text is kept as it is.
  const Case cases[] = {
      {"allowed", "${HOME}/x", "/root/x", ""},
      {"not allowed", "a${PATH}b", "ab", "[config] WARN: ${PATH} not in allowlist, ignored\n"},
      {"empty name", "${}", "", "[config] WARN: ${} not in allowlist, ignored\n"},
      {"no closing brace", "x ${VPN_A and ${HOME rest", "x ${VPN_A and ${HOME rest", ""},
      {"first closing brace ends the name", "x ${VPN_A ${HOME} y", "x  y", ""},
      {"value not rescanned", "${VPN_NESTED}", "${HOME}", ""},
      {"unset allowed name", "[${KORVEL_X}]", "[]", ""},
      {"not valid utf-8 reads as unset", "[${KORVEL_BAD}]", "[]", ""},
      {"case-sensitive prefix", "${vpn_x}", "", "[config] WARN: ${vpn_x} not in allowlist, ignored\n"},
      {"two references", "${HOME}${HOME}", "/root/root", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ::testing::internal::CaptureStderr();
    // Warnings are written to stderr, so the call has to sit between the start of the capture and
    // its end.
    std::string got = substitute_env(c.in);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    // Rows with an empty warning also require that nothing at all was written.
    EXPECT_EQ(err, c.warning);
  }
}

TEST(ConfigLoad, ReadErrorsAndSuccess) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir_template[] = "/tmp/vpn-config-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  EXPECT_EQ(load_config(dir + "/missing.yaml").error_text(),
            "read " + dir + "/missing.yaml: No such file or directory");
  // A path that exists but is a directory must fail as a read error, not as an empty document.
  EXPECT_EQ(load_config(dir).error_text(), "read " + dir + ": Is a directory");
  EXPECT_EQ(load_config("").error_text(), "read : No such file or directory");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load_config reads it. The byte 0xe9 opens a three-byte UTF-8 sequence, and the
  // newline after it breaks that sequence.
  std::ofstream(dir + "/latin1.yaml") << "address: caf\xe9\n";
  EXPECT_EQ(load_config(dir + "/latin1.yaml").error_text(),
            "read " + dir + "/latin1.yaml: stream did not contain valid UTF-8");
  std::ofstream(dir + "/ok.yaml") << kBase;
  auto ok = load_config(dir + "/ok.yaml");
  EXPECT_TRUE(ok.ok()) << ok.error_text();
  // Shows that loading also validates: the document parses, and the rule's message comes back
  // without a path or a "parse" prefix.
  std::ofstream(dir + "/invalid.yaml") << kBase << "control: {listen: a, auth_token: ''}\n";
  EXPECT_EQ(load_config(dir + "/invalid.yaml").error_text(), "control.auth_token must not be empty");
  // rmdir removes only an empty folder, so the files made above have to go first; missing.yaml was
  // never created.
  for (const char* f : {"latin1.yaml", "ok.yaml", "invalid.yaml"}) ::unlink((dir + "/" + f).c_str());
  ::rmdir(dir.c_str());
}

TEST(ConfigParse, HostileDocumentsEndInErrorsNotCrashes) {
  // Far beyond the limit of 64 levels: a reader that recursed once per bracket without a bound
  // could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string aliases = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 0; i < 20; ++i) {
    aliases += "b" + std::to_string(i) + ": &b" + std::to_string(i) + " [" +
               std::string(i == 0 ? "*a" : "*b" + std::to_string(i - 1)) + std::string(9, ',') +
               "]\n";
  }
  const std::string bomb = kBase + aliases + "peers: [*b19]\n";
  // A stray "," where a node should start once sent the YAML reader into an endless loop.
  for (const std::string& text : {deep, "address: " + deep, bomb, std::string("\0\1\2", 3),
                                  std::string(","), std::string("# c\n,"), std::string(" ,"),
                                  std::string("\"x\"\n,")}) {
    auto r = parse(text);
    // Only the failure is checked, not its text; what matters as much is that parse returns, since
    // a crash or an endless loop would never get this far.
    EXPECT_FALSE(r.ok());
  }
}

}  // namespace
}  // namespace vpn::config
