// Concurrency: eight senders writing frames of varied sizes, one or several per write, to one
// receiver at once (every frame whole, each sender's frames in order), and the registry under registering, removing, looking up
// and sweeping threads (one winner per contested key, owners' keys as a simple model says).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "relay_fixture.h"

namespace vpn::relay {
namespace {

using testing::Client;
using testing::data_frame;
using testing::key_of;
using testing::register_frame;
using testing::RelayFixture;

TEST(RelayConcurrency, EightSendersToOneReceiverArriveWholeAndInOrder) {
  RelayFixture relay;
  constexpr int kSenders = 8;
  constexpr int kFrames = 300;
  const Key receiver_key = key_of(0xee);
  Client receiver(relay.port());
  ASSERT_TRUE(receiver.send(register_frame(receiver_key)));
  ASSERT_TRUE(relay.wait_registered(receiver_key));

  // Frame i of sender s: [s][i: 4 bytes][len bytes of (s * 31 + i + j) % 251]; sizes vary from
  // 5 bytes to the largest payload.
  auto body = [](int s, int i) {
    static constexpr size_t kSizes[] = {5, 64, 1400, 4000, 65535 - 32, 777};
    size_t len = kSizes[(s + i) % 6];
    std::string b(len, '\0');
    b[0] = static_cast<char>(s);
    for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<char>(i >> (24 - 8 * k));
    for (size_t j = 5; j < len; ++j) b[j] = static_cast<char>((s * 31 + i + j) % 251);
    return b;
  };

  std::vector<std::unique_ptr<Client>> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(std::make_unique<Client>(relay.port()));
    ASSERT_TRUE(senders.back()->send(register_frame(key_of(static_cast<uint8_t>(s + 1)))));
    ASSERT_TRUE(relay.wait_registered(key_of(static_cast<uint8_t>(s + 1))));
  }
  // Sender s sends up to s + 1 frames per write, so that the relay meets runs of them in one
  // receive, now and then broken by a keepalive or a frame to a key nobody holds.
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      std::string batch;
      for (int i = 0; i < kFrames; ++i) {
        batch += data_frame(receiver_key, body(s, i));
        if (i % 7 == 3) batch += testing::frame(3, "");
        if (i % 11 == 5) batch += data_frame(key_of(0xdd), "nobody");
        if (i % (s + 1) == s || i + 1 == kFrames) {
          if (!senders[s]->send(batch)) return;
          batch.clear();
        }
      }
    });
  }
  std::vector<int> next(kSenders, 0);
  int bad = 0;
  for (int n = 0; n < kSenders * kFrames && bad == 0; ++n) {
    std::string f = receiver.read_frame();
    if (f.size() < 5 + 32 + 5) {
      ++bad;
      break;
    }
    int s = static_cast<uint8_t>(f[37]);
    if (s >= kSenders || f.substr(5, 32) != std::string(32, static_cast<char>(s + 1))) {
      ++bad;
      break;
    }
    if (f.substr(37) != body(s, next[s])) ++bad;
    ++next[s];
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kFrames) << "sender " << s;
}

TEST(RelayConcurrency, RegistryUnderManyThreads) {
  RelayRegistry registry;
  const auto t0 = Clock::now();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr uint8_t kContested = 4;  // keys 0..3: every thread tries to take each once
  std::vector<std::vector<Key>> won(kThreads);
  std::vector<std::map<Key, std::shared_ptr<RelayConn>>> model(kThreads);
  std::atomic<bool> sweeping{true};

  std::thread sweeper([&] {
    while (sweeping.load()) EXPECT_EQ(registry.sweep(t0 + std::chrono::seconds(1)), 0u);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      for (uint8_t c = 0; c < kContested; ++c) {
        Key k = key_of(c);
        if (registry.register_key(k, std::make_shared<RelayConn>(UniqueFd(), t0), nullptr, t0)) {
          won[t].push_back(k);
        }
      }
      for (int r = 0; r < kRounds; ++r) {
        Key k = key_of(static_cast<uint8_t>(16 + t * 16 + rng() % 16));  // this thread's keys
        auto& m = model[t];
        switch (rng() % 3) {
          case 0: {
            auto rec = std::make_shared<RelayConn>(UniqueFd(), t0);
            auto it = m.find(k);
            const RelayConn* mine = it == m.end() ? nullptr : it->second.get();
            EXPECT_TRUE(registry.register_key(k, rec, mine, t0));
            m[k] = rec;
            break;
          }
          case 1: {
            auto it = m.find(k);
            if (it != m.end()) {
              registry.remove(k, it->second.get());
              m.erase(it);
            }
            break;
          }
          default: {
            auto it = m.find(k);
            auto got = registry.find(k);
            EXPECT_EQ(got, it == m.end() ? nullptr : it->second);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  sweeping.store(false);
  sweeper.join();

  size_t winners = 0;
  for (const auto& w : won) winners += w.size();
  EXPECT_EQ(winners, kContested) << "exactly one connection holds each contested key";
  size_t owned = 0;
  for (const auto& m : model) owned += m.size();
  EXPECT_EQ(registry.size(), kContested + owned);
  EXPECT_EQ(registry.sweep(t0 + kLiveFor), kContested + owned);
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace vpn::relay
