// The SQLite state store: every field survives a close and reopen, changes are applied in order
// and entirely, a fresh or empty file is brought to the current layout (0600, folders 0700), and
// files it must not use are refused with their texts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "../common/test_support.h"
#include "store/store.h"

namespace vpn::store {
namespace {

using vpn::testing::TempDir;

std::unique_ptr<StateStore> open_ok(const std::string& path) {
  auto s = open_sqlite_store(path);
  EXPECT_TRUE(s.ok()) << s.error_text();
  return s ? std::move(*s) : nullptr;
}

// Runs SQL on the file through a connection of the test's own; returns the first column of the
// last row, if any.
std::string sql(const std::string& path, const std::string& text) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string out;
  auto keep = [](void* dst, int n, char** values, char**) {
    if (n > 0 && values[0] != nullptr) *static_cast<std::string*>(dst) = values[0];
    return 0;
  };
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, text.c_str(), keep, &out, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const std::string kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKeyC = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

TEST(SqliteStore, EveryFieldSurvivesAReopen) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  const std::vector<StoredPeer> peers = {
      // A joined device: host routes in both families, owner with a token expiry.
      {kKeyA, {"10.8.0.2/32"}, {"fd00::10.8.0.2/128"}, std::nullopt, 25, 1766000000,
       "laptop", "1.5.6", "dev-0123", 1767000000},
      // An administrator's peer: several networks, an IPv6 endpoint, no owner, extreme numbers.
      {kKeyB, {"192.168.10.0/24", "10.99.0.0/16"}, {}, "[2001:db8::1]:51820", 65535,
       UINT64_MAX, "", "", "", UINT64_MAX},
      // Texts that need care: quotes, commas, non-ASCII, a NUL-free control character.
      {kKeyC, {}, {}, "203.0.113.7:1", 0, 0, "na\"me, with ü\t", "v'2", "o,wner", 1},
  };
  const std::vector<StoredRules> rules = {
      {kKeyA, {{"10.8.0.0/24", false}, {"0.0.0.0/0", true}, {"fd00::/64", false}}},
      {kKeyC, {{"2001:db8::/32", true}}},
  };
  {
    auto s = open_ok(path);
    Change c;
    for (const auto& p : peers) c.steps.push_back(PutPeer{p});
    for (const auto& r : rules) c.steps.push_back(SetRules{r});
    ASSERT_TRUE(s->apply(c).ok());
  }
  auto s = open_ok(path);
  auto state = s->load();
  ASSERT_TRUE(state.ok()) << state.error_text();
  EXPECT_EQ(state->peers, peers);
  EXPECT_EQ(state->rules, rules);
}

TEST(SqliteStore, StepsApplyInOrder) {
  TempDir dir;
  auto s = open_ok(dir.file("state.db"));
  StoredPeer a{kKeyA, {"10.8.0.2/32"}, {}, std::nullopt, 25, 1, "a", "", "", 0};
  StoredPeer b{kKeyB, {"10.8.0.3/32"}, {}, std::nullopt, 25, 2, "b", "", "", 0};
  ASSERT_TRUE(s->apply({{PutPeer{a}, PutPeer{b}, SetRules{{kKeyA, {{"10.0.0.0/8", false}}}}}}).ok());

  struct Case {
    std::string_view name;
    Change change;
    std::vector<std::string> keys;  // in load order afterwards
    size_t rule_lists;
  };
  StoredPeer a2 = a;
  a2.name = "renamed";
  a2.endpoint = "198.51.100.4:4000";
  const Case cases[] = {
      // Replacing a peer keeps its place in the order and does not touch its rules.
      {"replace keeps order", {{PutPeer{a2}}}, {kKeyA, kKeyB}, 1},
      // Removing a peer leaves its rules (they are cleared on their own).
      {"remove peer", {{RemovePeer{kKeyA}}}, {kKeyB}, 1},
      {"remove unknown key", {{RemovePeer{kKeyC}}}, {kKeyB}, 1},
      {"clear rules", {{SetRules{{kKeyA, {}}}}}, {kKeyB}, 0},
      // Removed then stored again within one change: stored, now after b.
      {"remove then put", {{RemovePeer{kKeyB}, PutPeer{b}, PutPeer{a}}}, {kKeyB, kKeyA}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s->apply(c.change).ok());
    auto state = s->load();
    ASSERT_TRUE(state.ok());
    std::vector<std::string> keys;
    for (const auto& p : state->peers) keys.push_back(p.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(state->rules.size(), c.rule_lists);
  }
  auto state = s->load();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->peers[1], a);  // the last put wins over the earlier a2
}

TEST(SqliteStore, NewFileGetsTheLayoutAndPrivateModes) {
  TempDir dir;
  const std::string path = dir.file("var/lib/node/state.db");
  {
    auto s = open_ok(path);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->apply({{PutPeer{{kKeyA, {"10.8.0.2/32"}, {}, std::nullopt, 0, 0, "", "", "", 0}}}})
                    .ok());
  }
  EXPECT_EQ(mode_of(dir.file("var")), 0700u);
  EXPECT_EQ(mode_of(dir.file("var/lib/node")), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(sql(path, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(sql(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(path, "PRAGMA integrity_check"), "ok");
}

TEST(SqliteStore, EmptyFileIsMigrated) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  vpn::testing::write_file(path, "");  // what a provisioning tool may leave behind
  auto s = open_ok(path);
  ASSERT_NE(s, nullptr);
  auto state = s->load();
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->peers.empty());
  EXPECT_TRUE(state->rules.empty());
  EXPECT_EQ(sql(path, "PRAGMA user_version"), std::to_string(kSchemaVersion));
  EXPECT_EQ(sql(path, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'"),
            "peers,acl_rules");
}

TEST(SqliteStore, RefusedFiles) {
  TempDir dir;
  const std::string newer = dir.file("newer.db");
  sql(newer, "CREATE TABLE future (x); PRAGMA user_version = " +
                 std::to_string(kSchemaVersion + 1));
  const std::string garbage = dir.file("garbage.db");
  vpn::testing::write_file(garbage, std::string(4096, 'x'));
  ::mkdir(dir.file("blocked").c_str(), 0700);
  vpn::testing::write_file(dir.file("blocked/file"), "");

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {newer, "state_db " + newer + ": schema version " + std::to_string(kSchemaVersion + 1) +
                  " is newer than this program's " + std::to_string(kSchemaVersion)},
      {garbage, "state_db " + garbage + ": cannot open: file is not a database"},
      {dir.file("blocked/file/state.db"),
       "state_db " + dir.file("blocked/file/state.db") + ": cannot open: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = open_sqlite_store(c.path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_text(), c.error);
  }
  // The newer file is left as it was.
  EXPECT_EQ(sql(newer, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(sql(newer, "PRAGMA user_version"), std::to_string(kSchemaVersion + 1));
}

// A file the node's user may read but not write: refused at start, not opened for reading only.
// Root writes to any file, so the opening runs in a child that has become nobody.
TEST(SqliteStore, ReadOnlyFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  open_ok(path).reset();
  ASSERT_EQ(::chmod(dir.file("").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const std::string want = "state_db " + path + ": read-only";
  if (::geteuid() != 0) {
    auto s = open_sqlite_store(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_text(), want);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto s = open_sqlite_store(path);
    ::_exit(!s.ok() && s.error_text() == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another answer than \"" << want << "\"; 2: setuid";
}

}  // namespace
}  // namespace vpn::store
