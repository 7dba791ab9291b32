// DelayControl and the inbound queue on an injected clock: short bursts pass whole, a queue that
// stays above the target delay for an interval drops at a rising rate until the delay falls
// again, a queue that empties never drops, and handshake messages are never dropped for delay.
#include "packet_chan/delay_control.h"

#include <gtest/gtest.h>

#include <vector>

#include "packet_chan/packet_hub.h"

namespace vpn::packet_chan {
namespace {

using std::chrono::milliseconds;
using Clock = DelayControl::Clock;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Times (ms after t0) of the drops when, every millisecond from t0 to `until`, a datagram that
// waited `sojourn(ms)` is taken with `behind` datagrams after it.
template <typename Sojourn>
std::vector<int> drops(DelayControl& c, int until, size_t behind, Sojourn sojourn) {
  std::vector<int> at;
  for (int ms = 0; ms <= until; ++ms) {
    const Clock::time_point now = t0 + milliseconds(ms);
    if (c.drop(now - milliseconds(sojourn(ms)), now, behind)) at.push_back(ms);
  }
  return at;
}

TEST(DelayControl, DropsOnlyForAStandingQueue) {
  struct Case {
    const char* name;
    int sojourn_ms;
    size_t behind;
    int until_ms;
    bool drops;
  };
  const Case cases[] = {
      {"below target for a second", 4, 100, 1000, false},
      {"above target, shorter than an interval", 50, 100, 99, false},
      {"above target for an interval", 6, 100, 100, true},
      {"above target but the queue empties", 500, 0, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DelayControl control;
    auto at = drops(control, c.until_ms, c.behind, [&](int) { return c.sojourn_ms; });
    EXPECT_EQ(!at.empty(), c.drops);
  }
}

// Bursts that the consumer works off within an interval never drop, however often they come.
TEST(DelayControl, RepeatedShortBurstsPass) {
  DelayControl control;
  // Every 200 ms a burst whose head waits 80 ms, draining over 80 ms.
  auto at = drops(control, 2000, 50, [](int ms) {
    const int in_cycle = ms % 200;
    return in_cycle < 80 ? 80 - in_cycle : 0;
  });
  EXPECT_TRUE(at.empty());
}

// A standing queue: the first drop one interval after the delay rose, then ever closer drops
// (an interval, then interval / sqrt(n)); none once the delay is below the target again, and a queue that stands
// again soon after resumes near the rate it had reached.
TEST(DelayControl, DropRateRisesAndStops) {
  DelayControl control;
  auto at = drops(control, 1000, 20, [](int ms) { return ms < 600 ? 20 : 1; });
  ASSERT_GE(at.size(), 5u);
  EXPECT_EQ(at[0], 100);
  EXPECT_EQ(at[1], 200);
  EXPECT_EQ(at[2], 271);  // 200 + 100 / sqrt(2), on the next millisecond
  for (size_t i = 2; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], at[i - 1] - at[i - 2]);
  EXPECT_LT(at.back(), 600);

  // Standing again 400 ms later: the first drop comes an interval after it rose, the next one
  // sooner than an interval after it (the rate of a fresh start).
  std::vector<int> again;
  for (int ms = 1001; ms <= 1400; ++ms) {
    const Clock::time_point now = t0 + milliseconds(ms);
    if (control.drop(now - milliseconds(20), now, 20)) again.push_back(ms);
  }
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0], 1101);
  EXPECT_LT(again[1] - again[0], 60);
}

std::vector<uint8_t> datagram(uint32_t type, size_t size, uint8_t tag) {
  std::vector<uint8_t> d(size, tag);
  d[0] = static_cast<uint8_t>(type);
  d[1] = d[2] = d[3] = 0;
  return d;
}

// Through the hub: a consumer that falls 30 ms behind for good loses transport datagrams at the
// head but every initiation, in order; when it catches up, nothing more is dropped.
TEST(PacketHubDelay, StandingQueueDropsTransportOnly) {
  PacketHub hub;
  Inbound item;
  std::vector<uint8_t> seen_initiations;
  uint64_t popped = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    const Clock::time_point now = t0 + milliseconds(ms);
    const uint8_t tag = static_cast<uint8_t>(ms);
    hub.push_inbound(ms % 10 == 0 ? datagram(1, 148, tag) : datagram(4, 64, tag),
                     Endpoint::v4(0x0a000002, 1), now);
    if (ms < 30) continue;  // the consumer starts 30 ms late ...
    const bool catch_up = ms >= 600;
    for (int n = 0; n < (catch_up ? 40 : 1); ++n) {  // ... and keeps up only from 600 ms on
      if (!hub.try_pop(item, now)) break;
      ++popped;
      if (item.data[0] == 1) seen_initiations.push_back(item.data[4]);
    }
  }
  while (hub.try_pop(item, t0 + milliseconds(1000))) {
    ++popped;
    if (item.data[0] == 1) seen_initiations.push_back(item.data[4]);
  }
  ASSERT_EQ(seen_initiations.size(), 100u);
  for (size_t i = 0; i < seen_initiations.size(); ++i) {
    EXPECT_EQ(seen_initiations[i], static_cast<uint8_t>(i * 10));
  }
  EXPECT_GT(hub.dropped(), 0u);
  EXPECT_EQ(popped + hub.dropped(), 1000u);

  // Caught up: a further second of traffic loses nothing.
  const uint64_t dropped = hub.dropped();
  for (int ms = 1000; ms < 2000; ++ms) {
    const Clock::time_point now = t0 + milliseconds(ms);
    hub.push_inbound(datagram(4, 64, 0), Endpoint::v4(0x0a000002, 1), now);
    ASSERT_TRUE(hub.try_pop(item, now + milliseconds(1)));
  }
  EXPECT_EQ(hub.dropped(), dropped);
}

}  // namespace
}  // namespace vpn::packet_chan
