// The credentials file: search order, the key=value reader, the text written back (and the values
// it refuses), the tunnel host rule, and reading and storing real files.
#include "device_auth/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "../common/test_support.h"
#include "records.h"

namespace vpn::device_auth {
namespace {

using vpn::testing::read_file;
using vpn::testing::TempDir;
using vpn::testing::write_file;

unsigned mode_of(const std::string& path) {
  // Zeroed first: if stat() fails, the function returns 0, which cannot pass for the expected
  // 0600.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the setuid, setgid and sticky bits, so an unexpected
  // one of these fails the comparison too.
  return st.st_mode & 07777;
}

TEST(CredentialPaths, SearchOrder) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // The order counts, because the first usable file wins. KORVEL_AUTH_FILE replaces the whole list
  // instead of being put in front of it, and an empty value counts as not set.
  const Case cases[] = {
      {"defaults, HOME unset", {}, {"/etc/vpn-server/.korvel-auth", "/root/.korvel-auth"}},
      {"HOME", {{"HOME", "/home/op"}}, {"/etc/vpn-server/.korvel-auth", "/home/op/.korvel-auth"}},
      {"empty KORVEL_AUTH_FILE is unset",
       {{"KORVEL_AUTH_FILE", ""}, {"HOME", "/h"}},
       {"/etc/vpn-server/.korvel-auth", "/h/.korvel-auth"}},
      {"KORVEL_AUTH_FILE alone", {{"KORVEL_AUTH_FILE", "/srv/a"}, {"HOME", "/h"}}, {"/srv/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(credential_paths(env_of(c.env)), c.want);
  }
}

TEST(ParseCredentials, Lines) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string want_token;
    uint64_t want_max_peers;
  };
  // Values are kept byte for byte apart from a CR directly before the LF. A max_peers that is not
  // a whole number in the unsigned 64-bit range gives 5: 18446744073709551615 is accepted, one
  // more is not. A bad line after a good one also goes back to 5 and does not keep the 9.
  const Case cases[] = {
      {"plain", "token=abc\n", "abc", 5},
      {"blank after = kept", "token= abc\n", " abc", 5},
      {"trailing blank kept", "token=abc \n", "abc ", 5},
      {"CRLF line", "token=abc\r\n", "abc", 5},
      {"CR inside kept", "token=a\rb\n", "a\rb", 5},
      {"CR at the very end without LF kept", "token=abc\r", "abc\r", 5},
      {"last line without LF", "x=1\ntoken=abc", "abc", 5},
      {"last of two wins", "token=one\ntoken=two\n", "two", 5},
      {"later empty value wins", "token=one\ntoken=\n", "", 5},
      {"capital Token ignored", "Token=abc\n", "", 5},
      {"blank before key ignored", " token=abc\n", "", 5},
      {"longer key ignored", "tokens=abc\n", "", 5},
      {"= in value", "token=a=b\n", "a=b", 5},
      {"tunnel_token is not token", "tunnel_token=t\n", "", 5},
      {"max_peers +7", "max_peers=+7\n", "", 7},
      {"max_peers 0", "max_peers=0\n", "", 0},
      {"max_peers -1", "max_peers=-1\n", "", 5},
      {"max_peers abc", "max_peers=abc\n", "", 5},
      {"max_peers empty", "max_peers=\n", "", 5},
      {"max_peers lone +", "max_peers=+\n", "", 5},
      {"max_peers lone -", "max_peers=-\n", "", 5},
      {"max_peers blank", "max_peers= 7\n", "", 5},
      {"max_peers u64 max", "max_peers=18446744073709551615\n", "", 18446744073709551615u},
      {"max_peers past u64", "max_peers=18446744073709551616\n", "", 5},
      {"max_peers bad after good", "max_peers=9\nmax_peers=x\n", "", 5},
      {"max_peers CRLF", "max_peers=8\r\n", "", 8},
      {"empty file", "", "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials got = parse_credentials(c.text);
    EXPECT_EQ(got.token, c.want_token);
    EXPECT_EQ(got.max_peers, c.want_max_peers);
  }
}

TEST(ParseCredentials, EveryFieldAndUsable) {
  EXPECT_EQ(parse_credentials(kFullText), full_record());
  EXPECT_TRUE(usable(full_record()));
  struct Case {
    std::string_view name;
    std::string text;
    bool want;
  };
  // Both the customer and the token must be non-empty. A single blank is enough, since the reader
  // does not trim.
  const Case cases[] = {
      {"customer and token", "customer_id=c\ntoken=t\n", true},
      {"empty customer_id line", "customer_id=\ntoken=t\n", false},
      {"no customer_id", "token=t\n", false},
      {"no token", "customer_id=c\n", false},
      {"blank token counts", "customer_id=c\ntoken= \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable(parse_credentials(c.text)), c.want);
  }
}

TEST(FormatCredentials, ExactTextAndRoundTrip) {
  auto text = format_credentials(full_record());
  ASSERT_TRUE(text.ok());
  // The exact text fixes the order of the lines, which a round trip alone would not notice.
  EXPECT_EQ(*text, kFullText);

  // Empty fields are still written, each as a bare "name=" line.
  Credentials empty;  // every field empty, max_peers 5
  EXPECT_EQ(*format_credentials(empty),
            "customer_id=\nemail=\ntoken=\nserver_id=\ntunnel_name=\ntunnel_token=\n"
            "tunnel_server=\nvpn_token=\nmax_peers=5\n");

  // Blanks at the ends and further "=" signs survive because the reader splits at the first "="
  // and trims nothing; the largest peer limit must come back without overflow.
  Credentials odd = full_record();
  odd.email = " spaced = and=equals\t";
  odd.token = "ünïcode";
  odd.max_peers = 18446744073709551615u;
  EXPECT_EQ(parse_credentials(*format_credentials(odd)), odd);
}

TEST(FormatCredentials, LineBreaksRefused) {
  // An answer whose e-mail holds "\ntoken=..." would otherwise store a second token line that wins
  // at the next start.
  struct Case {
    std::string_view name;
    // A pointer to member, so that one loop can spoil a different text field in each case.
    std::string Credentials::*field;
    std::string value;
    std::string want;
  };
  // A lone CR is refused as well as an LF. Written out, "c\r" would become "customer_id=c\r\n",
  // and the reader would take the CR for part of the line end and return "c".
  const Case cases[] = {
      {"smuggled token", &Credentials::email, "a@b\ntoken=evil",
       "credentials not stored: email holds a line break"},
      {"CR in customer_id", &Credentials::customer_id, "c\r",
       "credentials not stored: customer_id holds a line break"},
      {"LF in tunnel_server", &Credentials::tunnel_server, "x\ntunnel_server=evil.test",
       "credentials not stored: tunnel_server holds a line break"},
      {"CR LF in vpn_token", &Credentials::vpn_token, "v\r\n",
       "credentials not stored: vpn_token holds a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials rec = full_record();
    rec.*c.field = c.value;
    auto got = format_credentials(rec);
    ASSERT_FALSE(got.ok());
    // The message names the field but does not repeat its value, which may be a secret.
    EXPECT_EQ(got.error_text(), c.want);
  }
}

TEST(TunnelHost, AllowedServers) {
  struct Case {
    std::string_view name;
    std::string server;
    // No value means the variable is not set, which is a different case from a list that is set
    // but empty.
    std::optional<std::string> allowlist;
    bool want;
  };
  // The host must equal a built-in name or a list entry exactly, including case; blanks around an
  // entry are ignored. An empty host is refused even when the list has an empty entry, as
  // "a.test,," does.
  const Case cases[] = {
      {"built-in tunnel host", "tunnel.korvel.net", std::nullopt, true},
      {"built-in relay host with port", "relay.korvel.net:8443", std::nullopt, true},
      {"empty server", "", std::nullopt, false},
      {"empty server, empty entry", "", "a.test,", false},
      {"empty host, empty entry", ":443", "a.test,,b.test", false},
      {"other host without list", "edge.example.test:443", std::nullopt, false},
      {"second entry with a blank", "edge.example.test:443", "first.test, edge.example.test", true},
      {"entry with blanks around", "edge.example.test", "  edge.example.test\t,x", true},
      {"empty list", "edge.example.test", "", false},
      {"case-sensitive", "Edge.example.test", "edge.example.test", false},
      {"entry is not a suffix rule", "a.edge.example.test", "edge.example.test", false},
      {"built-in as a prefix only", "tunnel.korvel.net.evil.test:443", std::nullopt, false},
      {"upper-case built-in", "TUNNEL.KORVEL.NET", std::nullopt, false},
      // The host is what the tunnel client connects to: everything before the last ":".
      {"host:port:port", "tunnel.korvel.net:evil.test:443", std::nullopt, false},
      {"listed text with colon", "tunnel.korvel.net:evil.test:443", "tunnel.korvel.net:evil.test",
       true},
      {"bracketed IPv6 with port", "[2001:db8::7]:443", "[2001:db8::7]", true},
      {"IPv6 not listed", "[2001:db8::7]:443", "2001:db8::7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    if (c.allowlist) env["TUNNEL_HOST_ALLOWLIST"] = *c.allowlist;
    EXPECT_EQ(tunnel_server_allowed(c.server, env_of(env)), c.want);
  }
  // The cut is at the last colon, so the colons inside a bracketed IPv6 address stay with the
  // host. Text without a colon is returned whole.
  EXPECT_EQ(tunnel_host("[2001:db8::7]:443"), "[2001:db8::7]");
  EXPECT_EQ(tunnel_host("host"), "host");
  EXPECT_EQ(tunnel_host("a:b:c"), "a:b");
}

class CredentialFiles : public ::testing::Test {
 protected:
  std::optional<Credentials> load(const std::vector<std::string>& paths,
                                  std::map<std::string, std::string> env = {}) {
    // Cleared on each call, so a test sees just the lines of its latest load.
    printed.clear();
    // The line arrives as a view, and emplace_back copies it into a string that can outlive the
    // call.
    return load_credentials(paths, env_of(std::move(env)),
                            [this](std::string_view line) { printed.emplace_back(line); });
  }

  // GoogleTest builds a new fixture object for each test, so files of one test are not visible to
  // the next.
  TempDir dir;
  std::vector<std::string> printed;
};

TEST_F(CredentialFiles, SearchSkipsUnusableFiles) {
  write_file(dir.file("no-customer"), "customer_id=\ntoken=t\nemail=first@x\n");
  // A lone byte E9 is not valid UTF-8. The file is passed over as a whole, although its customer
  // and token could be read.
  write_file(dir.file("latin1"), "customer_id=c\ntoken=t\nemail=caf\xe9\n");
  write_file(dir.file("good"), "customer_id=c\ntoken=t\nemail=second@x\n");
  // The search has to get past a missing file, a folder, a file without a customer and one with
  // bad text before it reaches the good one. The single printed line shows that skipped files are
  // not reported.
  auto got = load({dir.file("missing"), dir.path(), dir.file("no-customer"), dir.file("latin1"),
                   dir.file("good")});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->email, "second@x");
  EXPECT_EQ(printed, std::vector<std::string>{"[korvel] Authenticated as second@x"});

  // With nothing usable the result is empty and no line is printed.
  EXPECT_FALSE(load({dir.file("missing"), dir.file("no-customer")}));
  EXPECT_TRUE(printed.empty());
}

TEST_F(CredentialFiles, StoredTunnelServerCheckedAgain) {
  // A file edited by hand (or written before line breaks were refused) never passed the check
  // that the login makes: the tunnel is dropped, the account stays in use.
  write_file(dir.file("f"),
             "customer_id=c\ntoken=t\nemail=e@x\ntunnel_name=n\ntunnel_server=evil.test:443\n");
  auto got = load({dir.file("f")});
  ASSERT_TRUE(got);
  // Just the server is cleared; the tunnel name stays in the record, so an empty server is what
  // tells the caller that there is no tunnel.
  EXPECT_EQ(got->tunnel_server, "");
  EXPECT_EQ(got->tunnel_name, "n");
  EXPECT_EQ(printed,
            (std::vector<std::string>{"[korvel] Authenticated as e@x",
                                      "[korvel] tunnel_server evil.test:443 in " + dir.file("f") +
                                          " is not an allowed tunnel host; no tunnel started"}));

  // The same file is accepted once its host is listed. That the server is back also shows that the
  // first load cleared it in memory and left the file alone.
  got = load({dir.file("f")}, {{"TUNNEL_HOST_ALLOWLIST", "evil.test"}});
  EXPECT_EQ(got->tunnel_server, "evil.test:443");
  EXPECT_EQ(printed.size(), 1u);

  write_file(dir.file("none"), "customer_id=c\ntoken=t\nemail=e@x\ntunnel_name=n\n");
  got = load({dir.file("none")});  // no tunnel server: nothing to check
  EXPECT_EQ(printed.size(), 1u);
}

TEST_F(CredentialFiles, StoreModeFoldersAndFallback) {
  // None of the folders a, b and c exists yet, so storing has to create them.
  const std::string nested = dir.file("a/b/c/.korvel-auth");
  auto stored = store_credentials(full_record(), {nested});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, nested);
  EXPECT_EQ(read_file(nested), kFullText);
  EXPECT_EQ(mode_of(nested), 0600u);
  auto back = load({nested});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_record());

  // An existing file with wider bits is narrowed and its old content replaced.
  const std::string wide = dir.file("wide");
  // The old content is longer than the new record, so a file that was overwritten without being
  // cut short would show leftover x characters at its end.
  write_file(wide, std::string(4096, 'x'));
  ::chmod(wide.c_str(), 0644);
  ASSERT_TRUE(store_credentials(full_record(), {wide}).ok());
  EXPECT_EQ(mode_of(wide), 0600u);
  EXPECT_EQ(read_file(wide), kFullText);

  // A path under a regular file cannot be created: the next path takes the record.
  write_file(dir.file("plain"), "");
  const std::string second = dir.file("second");
  // A regular file used as a folder makes the path fail even for root, which a folder without
  // write permission would not.
  stored = store_credentials(full_record(), {dir.file("plain/x"), second});
  EXPECT_EQ(*stored, second);
  EXPECT_EQ(read_file(second), kFullText);

  // Having no writable path is not an error: the result is ok but holds no path. An error is kept
  // for a record that must not be written, as in the next test.
  stored = store_credentials(full_record(), {dir.file("plain/x"), dir.file("plain/y")});
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(*stored);
}

TEST_F(CredentialFiles, LineBreakStoresNothing) {
  Credentials c = full_record();
  c.email = "a@b\ntoken=evil";
  auto stored = store_credentials(c, {dir.file("f")});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error_text(), "credentials not stored: email holds a line break");
  // The record is refused before any file is opened, so not even an empty file may be left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("f")));
}

}  // namespace
}  // namespace vpn::device_auth
