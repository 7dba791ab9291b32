// The audit log: both line forms byte for byte, the file's mode, and silence on failure.
#include "control/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "../common/test_support.h"

namespace vpn::control {
namespace {

using vpn::testing::read_file;
using vpn::testing::TempDir;

// Tests the audit log from its pure formatters up to the files it writes. The two line builders
// are compared with fixed timestamps first, and record() is then run against a temporary directory
// with stderr captured, so both outputs can be compared. This helper supplies the wall-clock
// bounds for the timestamp that record() takes by itself. The remaining tests cover shortening a
// key and choosing the log path from the environment.
uint64_t now_secs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

TEST(Audit, LineForms) {
  EXPECT_EQ(AuditLog::stderr_line(1700000000, "rate_limited", "192.0.2.7", "/api/v1/peers"),
            "[vpn-audit] ts=1700000000 event=rate_limited ip=192.0.2.7 /api/v1/peers");
  // An empty detail keeps its separator: the space stays at the end here, and the tab stays before
  // the newline in the file form, so the field count is constant.
  EXPECT_EQ(AuditLog::stderr_line(5, "shutdown_requested", "-", ""),
            "[vpn-audit] ts=5 event=shutdown_requested ip=- ");
  EXPECT_EQ(AuditLog::file_line(1700000000, "rate_limited", "192.0.2.7", "/api/v1/peers"),
            "1700000000\trate_limited\t192.0.2.7\t/api/v1/peers\n");
  EXPECT_EQ(AuditLog::file_line(5, "shutdown_requested", "-", ""), "5\tshutdown_requested\t-\t\n");
}

TEST(Audit, RecordWritesBothAndNarrowsMode) {
  TempDir dir;
  std::string path = dir.file("audit.log");
  // Existing content and a wider mode are set up first, to show that record() appends and also
  // narrows a file it did not create.
  vpn::testing::write_file(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  AuditLog log(path);

  ::testing::internal::CaptureStderr();
  uint64_t before = now_secs();
  log.record("peer_removed", "10.0.0.9", "abc%2B");
  log.record("all_peers_removed", "10.0.0.9", "");
  uint64_t after = now_secs();
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string file = read_file(path);
  ASSERT_TRUE(file.starts_with("old\n"));
  // Offset 4 skips "old\n". The length runs from there to the next newline, and the + 1 keeps that
  // newline.
  std::string first = file.substr(4, file.find('\n', 4) - 4 + 1);
  uint64_t ts = std::stoull(first.substr(0, first.find('\t')));
  // The timestamp is taken inside record(), so it can only be bounded by the clock readings before
  // and after.
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  std::string t = std::to_string(ts);
  EXPECT_EQ(file, "old\n" + t + "\tpeer_removed\t10.0.0.9\tabc%2B\n" + t +
                      "\tall_peers_removed\t10.0.0.9\t\n");
  EXPECT_EQ(err, "[vpn-audit] ts=" + t + " event=peer_removed ip=10.0.0.9 abc%2B\n[vpn-audit] ts=" +
                     t + " event=all_peers_removed ip=10.0.0.9 \n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Audit, NewFileIs0600AndMissingDirectoryIsSilent) {
  TempDir dir;
  AuditLog fresh(dir.file("new.log"));
  ::testing::internal::CaptureStderr();
  fresh.record("e", "-", "d");
  // The parent directory does not exist, so the file cannot be opened; the event must still reach
  // stderr.
  AuditLog nowhere(dir.file("missing/dir/audit.log"));
  nowhere.record("still_logged", "-", "x");
  std::string err = ::testing::internal::GetCapturedStderr();
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(err.find("event=still_logged ip=- x\n"), std::string::npos);
}

// The prefix is at most 8 bytes and does not cut a UTF-8 character: "é" at bytes 8 and 9 is
// dropped whole, leaving 7 bytes.
TEST(Audit, KeyPrefix) {
  EXPECT_EQ(key_prefix("ABCDEFGHIJ="), "ABCDEFGH");
  EXPECT_EQ(key_prefix("short"), "short");
  EXPECT_EQ(key_prefix("abcdefg\xC3\xA9xyz"), "abcdefg");     // é would be split at byte 8
  EXPECT_EQ(key_prefix("abcdef\xC3\xA9xyz"), "abcdef\xC3\xA9");  // ends exactly at byte 8
}

TEST(Audit, ConfiguredPath) {
  ::unsetenv(kAuditPathEnv);
  EXPECT_EQ(AuditLog::configured_path(), "/var/log/vpn-audit.log");
  ::setenv(kAuditPathEnv, "/tmp/x.log", 1);
  EXPECT_EQ(AuditLog::configured_path(), "/tmp/x.log");
  ::unsetenv(kAuditPathEnv);
}

}  // namespace
}  // namespace vpn::control
