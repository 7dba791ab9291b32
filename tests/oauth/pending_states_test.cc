// Pending logins: one use per state, the 600-second limit at its edge, and the size bound, also
// against a plain list model under random operations.
#include "oauth/pending_states.h"

#include <gtest/gtest.h>

#include <list>
#include <random>

namespace vpn::oauth {
namespace {

constexpr uint64_t kT0 = 1700000000;

TEST(PendingStates, TakeAtTheEdgesOfTheLifetime) {
  struct Case {
    std::string_view name;
    uint64_t created;
    uint64_t taken;
    std::string want_error;  // empty: the provider comes back
  };
  const Case cases[] = {
      {"at once", kT0, kT0, ""},
      {"600 s", kT0, kT0 + 600, ""},
      {"601 s", kT0, kT0 + 601, "state expired"},
      {"clock went back", kT0, kT0 - 5000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthPendingStates states;
    states.add("s1", "google", c.created);
    auto r = states.take("s1", c.taken);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(*r, "google");
    } else {
      EXPECT_EQ(r.error_text(), c.want_error);
    }
    // Consumed either way.
    EXPECT_EQ(states.take("s1", c.taken).error_text(), "invalid or expired state");
    EXPECT_EQ(states.size(), 0u);
  }
}

TEST(PendingStates, SweepKeepsWhatTheCallbackStillAccepts) {
  OAuthPendingStates states;
  states.add("old", "a", kT0);
  states.add("edge", "b", kT0 + 1);
  states.add("new", "c", kT0 + 601);  // "old" is 601 s old now: swept; "edge" is 600 s old: kept
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(states.take("old", kT0 + 601).error_text(), "invalid or expired state");
  auto edge = states.take("edge", kT0 + 601);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(*edge, "b");
}

TEST(PendingStates, FullMapDropsTheOldestLogin) {
  OAuthPendingStates states(3);
  states.add("a", "p", kT0 + 10);
  states.add("b", "p", kT0);  // older by the clock, but started later
  states.add("c", "p", kT0);
  states.add("a", "q", kT0 + 1);  // replacing an equal state drops nothing and renews it
  EXPECT_EQ(states.size(), 3u);
  states.add("d", "p", kT0 + 2);  // full: "b" is the oldest login now
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(states.take("b", kT0 + 2).error_text(), "invalid or expired state");
  for (const char* s : {"c", "a", "d"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(states.take(s, kT0 + 2).ok());
  }
}

// Random adds and takes against a list in insertion order (oldest first).
TEST(PendingStates, AgreesWithListModel) {
  struct Entry {
    std::string state, provider;
    uint64_t created;
  };
  constexpr size_t kMax = 16;
  OAuthPendingStates states(kMax);
  std::list<Entry> model;
  std::mt19937 rng(7);
  uint64_t now = kT0;
  for (int step = 0; step < 20000; ++step) {
    now += rng() % 40;
    std::string state = "s" + std::to_string(rng() % 40);
    if (rng() % 2 == 0) {
      std::string provider = "p" + std::to_string(step);
      std::erase_if(model, [&](const Entry& e) { return now - e.created > 600; });
      bool present = std::erase_if(model, [&](const Entry& e) { return e.state == state; }) > 0;
      if (!present && model.size() >= kMax) model.pop_front();
      model.push_back({state, provider, now});
      states.add(state, provider, now);
    } else {
      auto it = std::find_if(model.begin(), model.end(),
                             [&](const Entry& e) { return e.state == state; });
      auto got = states.take(state, now);
      if (it == model.end()) {
        ASSERT_EQ(got.error_text(), "invalid or expired state") << step;
      } else if (now - it->created > 600) {
        ASSERT_EQ(got.error_text(), "state expired") << step;
      } else {
        ASSERT_TRUE(got.ok()) << step;
        ASSERT_EQ(*got, it->provider) << step;
      }
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(states.size(), model.size()) << step;
  }
}

}  // namespace
}  // namespace vpn::oauth
