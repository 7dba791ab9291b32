// Offload costs per segment: a 64 KiB TSO read split into 1,380-byte segments (copy, headers and
// a full checksum each), a read that only asks for its checksum (a pure ACK, a full segment), 46
// TCP segments or UDP datagrams of 1,380 bytes coalesced into one write (a checksum check
// and a copy each), and the checksum alone over 1,420 bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "../tests/offload/test_packets.h"
#include "offload/checksum.h"
#include "offload/offload.h"

namespace {

using namespace vpn::offload;
using namespace vpn::offload::test;

constexpr uint16_t kSegment = 1380;

void BM_SplitTso(benchmark::State& state) {
  const Flow f = state.range(0) != 0 ? Flow{.src = "fd00::1", .dst = "fd00::99"} : Flow{};
  const size_t headers = ip_len(f) + 20;
  auto read =
      device_read(tcp_packet(f, 1, kMaxPacket - headers),
                  {kNeedsCsum, f.v6() ? kGsoTcpV6 : kGsoTcpV4, static_cast<uint16_t>(headers),
                   kSegment, static_cast<uint16_t>(ip_len(f)), 16});
  Splitter splitter;
  size_t segments = 0;
  for (auto _ : state) {
    if (!splitter.start(read)) state.SkipWithError("refused");
    while (auto s = splitter.next()) {
      benchmark::DoNotOptimize(s->data());
      ++segments;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(segments));
}
BENCHMARK(BM_SplitTso)->Arg(0)->Arg(1)->ArgName("v6");

// A read of one packet whose TCP checksum the device left to us, as the kernel hands over nearly
// every ACK. The seed goes back into the field each time, so that every pass does the same work.
void BM_SplitChecksumOnly(benchmark::State& state) {
  const Flow f;
  auto read = device_read(tcp_packet(f, 1, static_cast<size_t>(state.range(0))),
                          {kNeedsCsum, kGsoNone, 0, 0, static_cast<uint16_t>(ip_len(f)), 16});
  const size_t field = kVnetHeaderSize + ip_len(f) + 16;
  const uint8_t seed[2] = {read[field], read[field + 1]};
  Splitter splitter;
  for (auto _ : state) {
    read[field] = seed[0];
    read[field + 1] = seed[1];
    if (!splitter.start(read)) state.SkipWithError("refused");
    while (auto s = splitter.next()) benchmark::DoNotOptimize(s->data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitChecksumOnly)->Arg(0)->Arg(1380)->ArgName("payload");

// Adds `packets` (one flow's, all joining one write) to a coalescer, again and again.
void coalesce_all(benchmark::State& state, const std::vector<std::vector<uint8_t>>& packets,
                  Joins joins) {
  Coalescer c(joins);
  for (auto _ : state) {
    c.clear();
    for (const auto& p : packets) c.add(p);
    benchmark::DoNotOptimize(c.output(0).data());
  }
  if (c.size() != 1) state.SkipWithError("not one write");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}

void BM_Coalesce46(benchmark::State& state) {
  const Flow f = state.range(0) != 0 ? Flow{.src = "fd00::1", .dst = "fd00::99"} : Flow{};
  std::vector<std::vector<uint8_t>> segs;
  for (uint32_t i = 0; i < 46; ++i)
    segs.push_back(tcp_packet(f, 1 + i * kSegment, kSegment, kAck, uint16_t(i)));
  coalesce_all(state, segs, {.tcp = true});
}
BENCHMARK(BM_Coalesce46)->Arg(0)->Arg(1)->ArgName("v6");

// The same for 46 UDP datagrams of 1,380 bytes of one flow, as a device with UDP segmentation
// takes them.
void BM_CoalesceUdp46(benchmark::State& state) {
  const Flow f = state.range(0) != 0 ? Flow{.src = "fd00::1", .dst = "fd00::99"} : Flow{};
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t i = 0; i < 46; ++i)
    datagrams.push_back(udp_packet(f, kSegment, uint16_t(i), i * kSegment));
  coalesce_all(state, datagrams, {.tcp = true, .udp = true});
}
BENCHMARK(BM_CoalesceUdp46)->Arg(0)->Arg(1)->ArgName("v6");

void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> data(1420, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(finish(add_bytes(data.data(), data.size(), 0)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Checksum);

}  // namespace
