// UTF-8 validation, child processes and descriptor ownership.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "util/fd.h"
#include "util/process.h"
#include "util/utf8.h"

namespace vpn {
namespace {

TEST(Utf8, ValidAndInvalidForms) {
  struct Case {
    std::string_view name, text;
    bool want;
  };
  // Several rows are boundary pairs: f4 8f bf bf is U+10FFFF and f4 90 80 80 is one past it. The
  // overlong c0 af would decode to '/', and ed a0 80 to the surrogate U+D800.
  const Case cases[] = {
      {"ascii", "hello", true},
      {"two-byte", "\xc3\xa9", true},
      {"three-byte", "\xe2\x86\x92", true},
      {"four-byte", "\xf0\x9f\x98\x80", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x86", false},
      {"latin-1 byte", "caf\xe9", false},
      {"0xff", "\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_valid_utf8(c.text), c.want);
  }
}

TEST(Process, StatusAndOutput) {
  // A nonzero exit is still a successful run with the code in status. Standard output and standard
  // error arrive in one string, in the order written.
  auto ok = process::run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 3);
  EXPECT_EQ(ok->output, "out\nerr\n");
  // Arguments are never interpreted by a shell.
  auto literal = process::run({"echo", "$(id); rm -rf /nonexistent"});
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(literal->output, "$(id); rm -rf /nonexistent\n");
  // A program that cannot be started is an error of run itself, not an exit status.
  auto missing = process::run({"/nonexistent/program"});
  EXPECT_FALSE(missing.ok());
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int raw;
  {
    UniqueFd fd(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(fd.valid());
    raw = fd.get();
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
  }
  // Must come before the next open, which may be given the same descriptor number and make it look
  // still open.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  UniqueFd fd(::open("/dev/null", O_RDONLY));
  // After release the caller owns the descriptor and has to close it.
  int kept = fd.release();
  EXPECT_FALSE(fd.valid());
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

}  // namespace
}  // namespace vpn
