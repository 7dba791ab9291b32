// The replay window against a plain model: a std::set of accepted counters with the rule "newer
// than the greatest, or at most 8128 behind it and not seen".
#include "wgproto/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "wgproto/messages.h"

namespace vpn::wgproto {
namespace {

TEST(ReplayWindow, Sequences) {
  struct Case {
    std::string_view name;
    std::vector<uint64_t> accepted_first;
    uint64_t probe;
    bool want;
  } cases[] = {
      {"zero first", {}, 0, true},
      {"zero twice", {0}, 0, false},
      {"far ahead", {0}, 1'000'000, true},
      {"live: 11872 after 20000", {20000}, 11872, true},
      {"live: 11871 after 20000", {20000}, 11871, false},
      {"out of order inside", {10, 12}, 11, true},
      {"duplicate inside", {10, 12, 11}, 11, false},
      {"bit reused after a wrap is clear", {5, 5 + 8192}, 5 + 64, true},
      {"old bit after a big jump is too old", {5, 5 + 20000}, 5, false},
      {"reject-after-messages", {}, kRejectAfterMessages, false},
      {"just below reject-after-messages", {}, kRejectAfterMessages - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (uint64_t a : c.accepted_first) ASSERT_TRUE(w.accept(a));
    EXPECT_EQ(w.check(c.probe), c.want);
    EXPECT_EQ(w.accept(c.probe), c.want);
    EXPECT_FALSE(w.accept(c.probe));  // a second time never passes
  }
}

TEST(ReplayWindow, MatchesSetModelUnderRandomTraffic) {
  std::mt19937_64 rng(42);
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t greatest = 0;
  uint64_t base = 0;
  for (int i = 0; i < 200000; ++i) {
    // Mostly forward with jitter, sometimes far jumps, sometimes old counters.
    uint64_t r = rng() % 100;
    if (r < 2) base += rng() % 20000;
    uint64_t c = base + rng() % 9000;
    if (r > 95 && c > 9000) c -= 9000;
    base += rng() % 3;
    bool want = seen.count(c) == 0 && (c > greatest || greatest - c <= ReplayWindow::kDepth);
    if (seen.empty() && c == 0) want = true;
    ASSERT_EQ(w.accept(c), want) << "counter " << c << " greatest " << greatest;
    if (want) {
      seen.insert(c);
      greatest = std::max(greatest, c);
    }
  }
}

}  // namespace
}  // namespace vpn::wgproto
