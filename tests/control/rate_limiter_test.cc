// The rate limiter with a hand-moved clock: window edges, refusals not recorded, the sweep, the
// client cap.
#include "control/rate_limiter.h"

#include <gtest/gtest.h>

namespace vpn::control {
namespace {

using Clock = RateLimiter::Clock;
using std::chrono::seconds;

TEST(RateLimiter, SlidingWindow) {
  const Clock::time_point t0{std::chrono::hours(1)};
  RateLimiter rl(2, t0);
  struct Step {
    std::string_view name;
    std::string client;
    int at_secs;
    bool want;
  };
  const Step steps[] = {
      {"first", "a", 0, true},
      {"second", "a", 10, true},
      {"third refused", "a", 20, false},
      {"other client unaffected", "b", 20, true},
      {"59.x s after first still refused", "a", 59, false},
      // The refused requests at 20 and 59 were not recorded: at 60 the first time point has aged
      // out, so one slot is free.
      {"first aged out at 60 s", "a", 60, true},
      {"second still inside", "a", 65, false},
      {"second aged out at 70 s", "a", 70, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(rl.allow(s.client, t0 + seconds(s.at_secs)), s.want);
  }
}

TEST(RateLimiter, SweepDropsIdleClients) {
  const Clock::time_point t0{std::chrono::hours(1)};
  RateLimiter rl(5, t0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rl.allow("c" + std::to_string(i), t0));
  EXPECT_EQ(rl.tracked_clients(), 10u);
  // 59 s after start: no sweep yet.
  EXPECT_TRUE(rl.allow("late", t0 + seconds(59)));
  EXPECT_EQ(rl.tracked_clients(), 11u);
  // 60 s: the sweep removes the ten idle clients; "late" (59 s) stays, "new" is added.
  EXPECT_TRUE(rl.allow("new", t0 + seconds(60)));
  EXPECT_EQ(rl.tracked_clients(), 2u);
}

TEST(RateLimiter, ClientCap) {
  const Clock::time_point t0{std::chrono::hours(1)};
  RateLimiter rl(1, t0);
  for (size_t i = 0; i < RateLimiter::kMaxClients; ++i) {
    ASSERT_TRUE(rl.allow(std::to_string(i), t0));
  }
  EXPECT_FALSE(rl.allow("one-too-many", t0));
  EXPECT_FALSE(rl.allow("0", t0));  // known client, but at its limit
  EXPECT_TRUE(rl.allow("0", t0 + seconds(60)));  // known clients still served after the window
}

}  // namespace
}  // namespace vpn::control
