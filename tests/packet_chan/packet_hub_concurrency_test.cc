// PacketHub under concurrent producers and the loop's consumer protocol (try_pop, then
// begin_wait / poll on the wake descriptor / end_wait): every datagram arrives once, in each
// producer's order, and a consumer that goes to sleep with an item queued is always woken.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "packet_chan/packet_hub.h"

namespace vpn::packet_chan {
namespace {

TEST(PacketHubConcurrency, ProducersAndSleepingConsumer) {
  PacketHub hub;
  constexpr uint32_t kPerProducer = 20000;
  constexpr int kProducers = 2;

  // Producers stay well inside the queue's bound, so nothing here may be dropped.
  std::atomic<uint64_t> sent{0}, taken{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<uint8_t> d(8);
      std::vector<Received> batch;
      for (uint32_t i = 0; i < kPerProducer;) {
        // Producer 0 queues one at a time, producer 1 in batches, as the reader does.
        const uint32_t n = p == 0 ? 1 : std::min<uint32_t>(7, kPerProducer - i);
        std::vector<std::vector<uint8_t>> bodies;
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t seq = i + k;
          bodies.push_back({static_cast<uint8_t>(p), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq >> 16)});
        }
        if (n == 1) {
          hub.push_inbound(bodies[0], peer::Endpoint::v4(0x0a000001, 1));
        } else {
          batch.clear();
          for (const auto& b : bodies) batch.push_back({b, peer::Endpoint::v4(0x0a000001, 2)});
          hub.push_inbound_batch(batch);
        }
        i += n;
        sent += n;
        while (sent.load() - taken.load() > kInboundSlots / 2) std::this_thread::yield();
      }
      ++finished;
    });
  }

  uint32_t next[kProducers] = {0, 0};
  uint64_t received = 0;
  int missed_wakeups = 0;
  Inbound item;
  for (;;) {
    // Read before the pop: once every producer has finished, an empty queue stays empty.
    const bool all_pushed = finished.load() == kProducers;
    if (hub.try_pop(item)) {
      ASSERT_EQ(item.data.size(), 4u);
      const int p = item.data[0];
      const uint32_t seq = item.data[1] | (item.data[2] << 8) | (item.data[3] << 16);
      ASSERT_EQ(seq, next[p]) << "producer " << p << " out of order";
      ++next[p];
      ++received;
      ++taken;
      continue;
    }
    if (all_pushed) break;
    if (!hub.begin_wait()) continue;
    pollfd fd{hub.wake_fd(), POLLIN, 0};
    // A lost wake-up leaves us here for the whole timeout while a producer is still at work (the
    // last item may be popped before its producer counts itself finished: that sleep is fine).
    if (::poll(&fd, 1, 500) == 0 && finished.load() != kProducers) ++missed_wakeups;
    hub.end_wait();
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, uint64_t{kPerProducer} * kProducers);
  EXPECT_EQ(missed_wakeups, 0);
  EXPECT_EQ(hub.dropped(), 0u);
  EXPECT_FALSE(hub.try_pop(item));
}

}  // namespace
}  // namespace vpn::packet_chan
