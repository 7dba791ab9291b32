// Relay throughput: DATA frames relayed from one client to another through an in-process relay on
// loopback (64-byte, 1,400-byte and largest payloads), 100 pairs at once, and beside them the
// ceiling of this design: plain loopback TCP from one process to another. Counters: frames/s
// (items) and payload MB/s (bytes), counted when the receivers have read every frame; the CPU of
// the relay's threads (relay_cores, relay_ns_per_frame) beside that of the bench's own clients
// (client_cores), which share the machine with it. Senders write many frames per system call, as
// a busy client's socket would carry them, and receivers read up to 1 MiB per call.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/http_server.h"
#include "relay/relay_server.h"

namespace {

using namespace vpn;
using namespace vpn::relay;

UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

Key key_of(uint32_t i) {
  Key k{};
  for (int b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(i >> (8 * b));
  k[31] = 0xB5;
  return k;
}

std::vector<uint8_t> frame(FrameType type, const Key& key, size_t data) {
  std::vector<uint8_t> f(kHeaderSize + kKeySize + data, 0x61);
  auto h = frame_header(type, static_cast<uint32_t>(kKeySize + data));
  std::copy(h.begin(), h.end(), f.begin());
  std::copy(key.begin(), key.end(), f.begin() + kHeaderSize);
  return f;
}

struct Relay {
  Relay() {
    auto listener = control::bind_listener("127.0.0.1:0");
    if (!listener) std::abort();
    port = control::bound_port(listener->get());
    server = std::make_shared<RelayServer>(std::move(*listener), RelayOptions{});
    accept = std::thread([s = server] { s->serve(); });
  }
  ~Relay() {
    server->stop();
    accept.join();
  }
  // A connection registered under key_of(i).
  UniqueFd client(uint32_t i) {
    UniqueFd fd = connect_to(port);
    auto reg = frame(FrameType::kRegister, key_of(i), 0);
    send_all(fd.get(), reg.data(), reg.size());
    while (server->registry().find(key_of(i)) == nullptr) std::this_thread::yield();
    return fd;
  }
  uint16_t port = 0;
  std::shared_ptr<RelayServer> server;
  std::thread accept;
};

// CPU time (user and system) of the calling thread, and of the whole process.
int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Reads `total` bytes from every descriptor in `fds` (epoll), then returns.
void drain(const std::vector<int>& fds, size_t total_each) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  std::vector<size_t> left(fds.size(), total_each);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{EPOLLIN, {.u64 = i}};
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fds[i], &ev);
  }
  size_t open = fds.size();
  std::vector<uint8_t> buf(1 << 20);
  epoll_event evs[64];
  while (open > 0) {
    int n = ::epoll_wait(ep.get(), evs, 64, 10000);
    if (n <= 0) std::abort();
    for (int e = 0; e < n; ++e) {
      size_t i = evs[e].data.u64;
      ssize_t r = ::recv(fds[i], buf.data(), std::min(buf.size(), left[i]), 0);
      if (r <= 0) std::abort();
      left[i] -= static_cast<size_t>(r);
      if (left[i] == 0) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fds[i], nullptr);
        --open;
      }
    }
  }
}

// args: payload data bytes (after the key), pairs.
void BM_Relay(benchmark::State& state) {
  const size_t data = static_cast<size_t>(state.range(0));
  const auto pairs = static_cast<uint32_t>(state.range(1));
  Relay relay;
  std::vector<UniqueFd> senders, receivers;
  std::vector<int> receiver_fds;
  for (uint32_t p = 0; p < pairs; ++p) {
    receivers.push_back(relay.client(2 * p));
    receiver_fds.push_back(receivers.back().get());
    senders.push_back(relay.client(2 * p + 1));
  }
  // A batch of frames per send: about 256 KiB, at least one frame.
  const size_t frame_size = kHeaderSize + kKeySize + data;
  const size_t per_batch = std::max<size_t>(1, (256u << 10) / frame_size);
  std::vector<std::vector<uint8_t>> batches;
  for (uint32_t p = 0; p < pairs; ++p) {
    auto f = frame(FrameType::kData, key_of(2 * p), data);
    std::vector<uint8_t> b;
    for (size_t i = 0; i < per_batch; ++i) b.insert(b.end(), f.begin(), f.end());
    batches.push_back(std::move(b));
  }
  const size_t rounds = std::max<size_t>(4, (32u << 20) / (per_batch * frame_size * pairs));
  const size_t senders_threads = std::min<uint32_t>(pairs, 4);
  size_t frames = 0;
  std::atomic<int64_t> client_cpu_ns{0};
  const double process_cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::thread rx([&] {
      drain(receiver_fds, rounds * per_batch * frame_size);
      client_cpu_ns += thread_cpu_ns();
    });
    std::vector<std::thread> tx;
    for (size_t t = 0; t < senders_threads; ++t) {
      tx.emplace_back([&, t] {
        for (size_t r = 0; r < rounds; ++r) {
          for (size_t p = t; p < pairs; p += senders_threads) {
            send_all(senders[p].get(), batches[p].data(), batches[p].size());
          }
        }
        client_cpu_ns += thread_cpu_ns();
      });
    }
    for (auto& th : tx) th.join();
    rx.join();
    frames += rounds * per_batch * pairs;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before)
                          .count();
  const double client_cpu = static_cast<double>(client_cpu_ns.load()) / 1e9;
  // Everything else the process spent ran on the relay's threads (the accept thread and this one
  // only wait).
  const double relay_cpu = process_cpu_seconds() - process_cpu_before - client_cpu;
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(frames * data));
  state.counters["relay_cores"] = relay_cpu / wall;
  state.counters["client_cores"] = client_cpu / wall;
  state.counters["relay_ns_per_frame"] = relay_cpu * 1e9 / static_cast<double>(frames);
}
BENCHMARK(BM_Relay)
    ->ArgNames({"data", "pairs"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({65535 - 32, 1})
    ->Args({1400, 100})
    ->Args({65535 - 32, 100})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The ceiling: one process writes 256 KiB chunks over loopback TCP, another reads them.
void BM_LoopbackTcp(benchmark::State& state) {
  auto listener = control::bind_listener("127.0.0.1:0");
  if (!listener) std::abort();
  uint16_t port = control::bound_port(listener->get());
  const size_t total = 256u << 20;
  size_t bytes = 0;
  for (auto _ : state) {
    pid_t child = ::fork();
    if (child == 0) {
      UniqueFd c = connect_to(port);
      std::vector<uint8_t> chunk(256u << 10, 0x61);
      for (size_t sent = 0; sent < total; sent += chunk.size()) {
        send_all(c.get(), chunk.data(), chunk.size());
      }
      ::_exit(0);
    }
    UniqueFd s(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    drain({s.get()}, total);
    int status;
    ::waitpid(child, &status, 0);
    bytes += total;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
