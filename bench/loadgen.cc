// Load generator for a WireGuard hub: K peer pairs on our WireGuard engine complete real handshakes
// with the hub; then each pair's sender sends inner UDP packets of one size through the hub to its
// receiver, as fast as the hub delivers them, and the receivers count and check every packet.
//   loadgen --keys FILE --hub-public B64 --send-to IPV4:PORT --recv-to IPV4:PORT
//           [--recv-netns NAME] [--pairs K] [--size BYTES] [--seconds S] [--warmup S]
//           [--window N] [--send-threads N] [--recv-threads N] [--hub-pid PID]
//           [--send-from IPV4] [--recv-from IPV4] [--inner-base IPV4] [--hub-inner IPV4]
//           [--handshake-seconds S]
// FILE holds 2K base64 private keys, one a line: pair j's sender is line 2j+1, its receiver line
// 2j+2, with inner addresses inner-base + 2j and + 2j + 1. Each peer has its own UDP socket, bound
// to send-from + j (receivers: recv-from + j) when given, as every peer of a hub is its own host.
// Senders' sockets live in the namespace the program starts in, receivers' in --recv-netns (a name
// under /run/netns) when given.
// Stages: handshakes, receivers first, paced below the hub's handshake load limit -> load: sender
// threads patch a sequence number into a pre-built packet, encapsulate, sendmmsg; receiver threads
// recvmmsg, decapsulate, check -> after the warm-up, S measured seconds -> senders stop -> drain.
// Each pair keeps at most a window of packets beyond the highest one delivered in flight, halved
// when packets go missing and grown while none do, so that senders go as fast as the hub delivers.
// Prints one line of name=value figures (see report()); exits 1 when a handshake did not complete.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/server.h"
#include "loadgen_packets.h"
#include "peer/endpoint.h"
#include "util/fd.h"
#include "util/log.h"
#include "wgproto/session.h"

namespace {

using namespace vpn;
using namespace vpn::loadgen;
using wgproto::OutKind;
using wgproto::Output;

constexpr size_t kBatch = 64;   // datagrams per sendmmsg and recvmmsg
constexpr size_t kSlot = 2048;  // bytes per datagram buffer: the largest packet and its overhead
constexpr int64_t kMs = 1'000'000;
// A pair whose window stays full without a delivery for kStallRtts smoothed round trips (at least
// kMinStallNs) lost its packets in flight: its window halves and it sends that many anyway.
constexpr int64_t kMinStallNs = 5 * kMs, kStallRtts = 4;
constexpr int64_t kTickNs = 250 * kMs;  // session timers
// Every kAdaptNs a pair's window halves if packets went missing meanwhile, else grows by an eighth;
// never below kMinWindow.
constexpr int64_t kAdaptNs = 10 * kMs;
constexpr uint64_t kMinWindow = 2;
// Handshakes start 10 at a time 8 times a second, below the 128 a second that puts a node under
// load (and asks for cookies).
constexpr size_t kHandshakesPerRound = 10;
constexpr int64_t kHandshakeRoundNs = 125 * kMs;
// After the senders stop: the drain ends when nothing arrived for kQuietNs, or after kDrainNs.
constexpr int64_t kQuietNs = 100 * kMs, kDrainNs = 1000 * kMs;
constexpr int kReceiveBuffer = 8 << 20;  // receivers' socket buffers, so that they never drop

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_ns(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ::nanosleep(&ts, nullptr);
}

struct Options {
  std::string keys, hub_public, recv_netns;
  sockaddr_in send_to{}, recv_to{};
  uint32_t pairs = 1;
  size_t size = 1400;
  double seconds = 5, warmup = 1, handshake_seconds = 30;
  uint64_t window = 1024;  // packets in flight over all pairs
  uint32_t send_threads = 1, recv_threads = 1;
  pid_t hub_pid = 0;
  uint32_t inner_base = 0x0a08000a;       // 10.8.0.10
  uint32_t hub_inner = 0x0a080001;        // 10.8.0.1
  uint32_t send_from = 0, recv_from = 0;  // 0: any address
};

struct Peer {
  Socket sock;  // connected to the hub
  std::unique_ptr<wgproto::Session> session;
  uint32_t inner = 0;
};

// One sender and one receiver. Each counter has one writer (the thread that owns that side).
struct Pair {
  uint32_t id = 0;
  Peer sender, receiver;
  InnerPacket packet;  // as sent with sequence number 0; receivers compare against it
  std::atomic<uint64_t> sent{0}, send_failed{0}, stalls{0};
  std::atomic<uint64_t> delivered{0}, highest{0}, bad{0}, reordered{0}, errors{0};
};

struct Run {
  std::atomic<bool> stop_senders{false}, stop_receivers{false};
  uint64_t window_per_pair = 0;
};

void add_one(std::atomic<uint64_t>& counter, uint64_t n = 1) {  // single writer
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

sockaddr_in endpoint_arg(const std::string& text) {
  auto endpoint = peer::parse_socket_literal(text);
  if (!endpoint || !endpoint->is_v4()) fatal("bad endpoint (IPV4:PORT): " + text);
  sockaddr_storage ss{};
  endpoint->to_sockaddr(ss);
  sockaddr_in sa{};
  std::memcpy(&sa, &ss, sizeof sa);
  return sa;
}

uint32_t ipv4_arg(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) fatal("bad IPv4 address: " + text);
  return ntohl(a.s_addr);
}

crypto::Bytes32 key_arg(const std::string& text) {
  auto key = lib::decode_key(text);
  if (!key) fatal("bad key: " + key.error().text);
  return *key;
}

Options parse(int argc, char** argv) {
  Options o;
  std::string send_to, recv_to;
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (i + 1 >= argc) fatal("missing value for " + k);
    std::string v = argv[i + 1];
    if (k == "--keys")
      o.keys = v;
    else if (k == "--hub-public")
      o.hub_public = v;
    else if (k == "--send-to")
      send_to = v;
    else if (k == "--recv-to")
      recv_to = v;
    else if (k == "--recv-netns")
      o.recv_netns = v;
    else if (k == "--pairs")
      o.pairs = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--size")
      o.size = std::stoul(v);
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--warmup")
      o.warmup = std::stod(v);
    else if (k == "--handshake-seconds")
      o.handshake_seconds = std::stod(v);
    else if (k == "--window")
      o.window = std::stoull(v);
    else if (k == "--send-threads")
      o.send_threads = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--recv-threads")
      o.recv_threads = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--hub-pid")
      o.hub_pid = static_cast<pid_t>(std::stol(v));
    else if (k == "--inner-base")
      o.inner_base = ipv4_arg(v);
    else if (k == "--hub-inner")
      o.hub_inner = ipv4_arg(v);
    else if (k == "--send-from")
      o.send_from = ipv4_arg(v);
    else if (k == "--recv-from")
      o.recv_from = ipv4_arg(v);
    else
      fatal("unknown option " + k);
  }
  if (o.keys.empty() || o.hub_public.empty() || send_to.empty() || recv_to.empty())
    fatal("usage: see the head of bench/loadgen.cc");
  if (o.pairs == 0 || o.pairs > 120) fatal("--pairs: 1..120");
  if (o.size < kMinInnerSize || o.size > kMaxInnerSize) fatal("--size: 44..1420");
  if (o.send_threads == 0 || o.recv_threads == 0 || o.window == 0) fatal("threads, window: >= 1");
  if (o.seconds <= 0 || o.seconds > 3600 || o.warmup < 0 || o.warmup > 60)
    fatal("--seconds: (0, 3600], --warmup: [0, 60]");
  o.send_to = endpoint_arg(send_to);
  o.recv_to = endpoint_arg(recv_to);
  return o;
}

void send_datagram(const Peer& peer, const uint8_t* data, size_t n) {
  ::send(peer.sock.get(), data, n, MSG_DONTWAIT);
}

// Hands one datagram from the hub to the peer's session and sends what the session answers.
// Returns the session's last output: a delivered packet is in `out`.
Output receive_one(Peer& peer, std::span<const uint8_t> datagram, std::span<uint8_t> out) {
  Output o = peer.session->decapsulate(datagram, out);
  while (o.kind == OutKind::kToNetwork) {  // and what the message released
    send_datagram(peer, out.data(), o.size);
    o = peer.session->decapsulate({}, out);
  }
  return o;
}

void tick(Peer& peer, std::span<uint8_t> out) {
  Output o = peer.session->tick(out);
  if (o.kind == OutKind::kToNetwork) send_datagram(peer, out.data(), o.size);
}

// What the hub sends a sender (keepalives, a rekey) and the senders' timers.
void serve_senders(const std::vector<Pair*>& pairs, std::span<uint8_t> buf,
                   std::span<uint8_t> out) {
  for (Pair* p : pairs) {
    for (int i = 0; i < 16; ++i) {
      ssize_t n = ::recv(p->sender.sock.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      receive_one(p->sender, buf.first(static_cast<size_t>(n)), out);
    }
    tick(p->sender, out);
  }
}

struct SendState {              // one pair, seen from its sender thread
  std::vector<uint8_t> packet;  // the thread's own copy, stamped per packet
  uint64_t seq = 0;             // the last sequence number sent
  uint64_t last_highest = 0;
  int64_t progress_ns = 0;  // when `highest` last moved
  uint64_t window = 0;
  uint64_t last_gap = 0;  // packets below `highest` not delivered, at the last adaptation
  int64_t adapted_ns = 0;
  // Round trips: one packet at a time is timed until `highest` reaches it.
  uint64_t timed_seq = 0;
  int64_t timed_ns = 0, srtt_ns = 0;
};

void send_loop(std::vector<Pair*> pairs, const Run& run) {
  std::vector<std::array<uint8_t, kSlot>> bufs(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i].iov_base = bufs[i].data();
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<uint8_t> in(kSlot), out(kSlot);
  std::vector<SendState> states(pairs.size());
  int64_t start = now_ns(), last_tick = start;
  for (size_t i = 0; i < pairs.size(); ++i) {
    states[i].packet = pairs[i]->packet.bytes;
    states[i].progress_ns = states[i].adapted_ns = start;
    states[i].window = run.window_per_pair;
  }
  const uint64_t batch = std::min<uint64_t>(kBatch, run.window_per_pair);

  while (!run.stop_senders.load(std::memory_order_relaxed) && !g_stop) {
    bool sent_any = false;
    const int64_t now = now_ns();
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = *pairs[i];
      SendState& st = states[i];
      const uint64_t highest = p.highest.load(std::memory_order_relaxed);
      if (highest != st.last_highest) {
        st.last_highest = highest;
        st.progress_ns = now;
      }
      if (st.timed_seq != 0 && highest >= st.timed_seq) {
        const int64_t sample = now - st.timed_ns;
        st.srtt_ns = st.srtt_ns == 0 ? sample : (7 * st.srtt_ns + sample) / 8;
        st.timed_seq = 0;
      }
      if (now - st.adapted_ns >= kAdaptNs) {
        st.adapted_ns = now;
        const uint64_t delivered = p.delivered.load(std::memory_order_relaxed);
        const uint64_t gap = highest > delivered ? highest - delivered : 0;
        if (gap > st.last_gap) {
          st.window = std::max(kMinWindow, st.window / 2);
        } else {
          st.window = std::min(run.window_per_pair, st.window + st.window / 8 + 1);
        }
        st.last_gap = gap;
      }
      const uint64_t in_flight = st.seq > highest ? st.seq - highest : 0;
      uint64_t room = in_flight < st.window ? st.window - in_flight : 0;
      if (room == 0) {
        if (now - st.progress_ns < std::max(kMinStallNs, kStallRtts * st.srtt_ns)) continue;
        st.window = std::max(kMinWindow, st.window / 2);
        room = st.window;
        st.progress_ns = now;
        st.timed_seq = 0;  // it may be one of the lost
        add_one(p.stalls);
      }
      const size_t n = std::min(room, batch);
      size_t made = 0;
      for (; made < n; ++made) {
        stamp(st.packet, p.packet, st.seq + 1);
        Output o = p.sender.session->encapsulate(st.packet, bufs[made]);
        if (o.kind != OutKind::kToNetwork) break;  // no usable keypair: never within a run
        ++st.seq;
        iov[made].iov_len = o.size;
      }
      size_t done = 0;
      while (done < made) {
        int r = ::sendmmsg(p.sender.sock.get(), msgs.data() + done,
                           static_cast<unsigned>(made - done), 0);
        if (r <= 0) break;  // the rest are lost (a send timeout, no buffers)
        done += static_cast<size_t>(r);
      }
      if (st.timed_seq == 0 && done > 0) {
        st.timed_seq = st.seq - (made - done);
        st.timed_ns = now;
      }
      add_one(p.sent, done);
      add_one(p.send_failed, made - done);
      sent_any = sent_any || made > 0;
    }
    if (!sent_any) sleep_ns(20'000);  // every window full: let the receivers and the hub run
    if (now - last_tick >= kTickNs) {
      last_tick = now;
      serve_senders(pairs, in, out);
    }
  }
}

void receive_loop(std::vector<Pair*> pairs, const Run& run) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep) fatal(std::string("epoll: ") + std::strerror(errno));
  for (size_t i = 0; i < pairs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, pairs[i]->receiver.sock.get(), &ev) < 0)
      fatal(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  std::vector<std::array<uint8_t, kSlot>> bufs(kBatch);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i].data(), kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::vector<uint8_t> out(kSlot);
  std::array<epoll_event, 64> events{};
  int64_t last_tick = now_ns();

  while (!run.stop_receivers.load(std::memory_order_relaxed) && !g_stop) {
    int ready = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) {
      Pair& p = *pairs[events[e].data.u64];
      uint64_t delivered = 0, bad = 0, reordered = 0, errors = 0;
      uint64_t highest = p.highest.load(std::memory_order_relaxed);
      for (int round = 0; round < 16; ++round) {  // then the other sockets get their turn
        int n = ::recvmmsg(p.receiver.sock.get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
          Output o = receive_one(p.receiver, {bufs[i].data(), msgs[i].msg_len}, out);
          uint64_t seq = 0;
          if (o.kind == OutKind::kError) {
            ++errors;
          } else if (o.kind == OutKind::kToTunnelV4 && intact(p.packet, out.data(), o.size, seq)) {
            ++delivered;
            if (seq > highest)
              highest = seq;
            else
              ++reordered;
          } else if (o.kind != OutKind::kNothing) {
            ++bad;
          }
        }
        if (static_cast<size_t>(n) < kBatch) break;
      }
      add_one(p.delivered, delivered);
      add_one(p.bad, bad);
      add_one(p.reordered, reordered);
      add_one(p.errors, errors);
      p.highest.store(highest, std::memory_order_relaxed);
    }
    const int64_t now = now_ns();
    if (now - last_tick >= kTickNs) {
      last_tick = now;
      for (Pair* p : pairs) tick(p->receiver, out);
    }
  }
}

Socket connected_socket(const sockaddr_in& to, uint32_t from, bool receiver) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (receiver ? SOCK_NONBLOCK : 0), 0));
  if (!s) fatal(std::string("socket: ") + std::strerror(errno));
  if (receiver) {
    int size = kReceiveBuffer;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  } else {
    timeval timeout{0, 100'000};  // a send never blocks longer
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from);
  if (from != 0 && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0)
    fatal(std::string("bind: ") + std::strerror(errno));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    fatal(std::string("connect: ") + std::strerror(errno));
  return s;
}

void enter_netns(int fd, const std::string& what) {
  if (::setns(fd, CLONE_NEWNET) < 0) fatal("setns " + what + ": " + std::strerror(errno));
}

std::vector<std::unique_ptr<Pair>> make_pairs(const Options& o) {
  std::ifstream f(o.keys);
  std::vector<std::string> keys;
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) keys.push_back(line);
  if (keys.size() < 2 * size_t{o.pairs}) fatal("--keys: fewer than 2 keys per pair");
  const crypto::Bytes32 hub = key_arg(o.hub_public);

  UniqueFd home, away;
  if (!o.recv_netns.empty()) {
    home.reset(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    away.reset(::open(("/run/netns/" + o.recv_netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!home || !away) fatal("no network namespace " + o.recv_netns);
  }
  std::vector<std::unique_ptr<Pair>> pairs;
  for (uint32_t j = 0; j < o.pairs; ++j) {
    auto p = std::make_unique<Pair>();
    p->id = j;
    Peer* peers[2] = {&p->sender, &p->receiver};
    for (uint32_t k = 0; k < 2; ++k) {
      Peer& peer = *peers[k];
      peer.inner = o.inner_base + 2 * j + k;
      crypto::SecretKey priv(key_arg(keys[2 * j + k]));
      peer.session = std::make_unique<wgproto::Session>(priv, hub, std::nullopt, 0);
    }
    p->sender.sock = connected_socket(o.send_to, o.send_from ? o.send_from + j : 0, false);
    if (away) enter_netns(away.get(), o.recv_netns);
    p->receiver.sock = connected_socket(o.recv_to, o.recv_from ? o.recv_from + j : 0, true);
    if (home) enter_netns(home.get(), "back");
    p->packet = inner_packet(j, p->sender.inner, p->receiver.inner, o.size);
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Every peer's first handshake with the hub, receivers first: the hub must know where a receiver
// is before packets for it arrive.
bool handshakes(const Options& o, std::vector<std::unique_ptr<Pair>>& pairs) {
  std::vector<Peer*> peers;
  for (auto& p : pairs) peers.push_back(&p->receiver);
  for (auto& p : pairs) peers.push_back(&p->sender);
  std::vector<pollfd> fds;
  for (Peer* peer : peers) fds.push_back({peer->sock.get(), POLLIN, 0});
  std::vector<uint8_t> in(kSlot), out(kSlot);
  const int64_t deadline = now_ns() + static_cast<int64_t>(o.handshake_seconds * 1e9);
  int64_t next_round = 0, last_tick = now_ns();
  size_t started = 0;
  while (!g_stop) {
    const int64_t now = now_ns();
    size_t done = 0;
    for (Peer* peer : peers) done += peer->session->stats().handshakes_completed > 0;
    if (done == peers.size()) return true;
    if (now >= deadline) {
      std::fprintf(stderr, "loadgen: %zu of %zu handshakes completed\n", done, peers.size());
      return false;
    }
    for (size_t k = 0; k < kHandshakesPerRound && started < peers.size() && now >= next_round;
         ++k) {
      Peer& peer = *peers[started++];
      Output out_o = peer.session->encapsulate(probe_packet(peer.inner, o.hub_inner), out);
      if (out_o.kind == OutKind::kToNetwork) send_datagram(peer, out.data(), out_o.size);
      if (k + 1 == kHandshakesPerRound) next_round = now + kHandshakeRoundNs;
    }
    if (::poll(fds.data(), fds.size(), 10) > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i].fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n > 0) receive_one(*peers[i], {in.data(), static_cast<size_t>(n)}, out);
      }
    }
    if (now - last_tick >= kTickNs) {  // retries
      last_tick = now;
      for (size_t i = 0; i < started; ++i) tick(*peers[i], out);
    }
  }
  return false;
}

double hub_cpu_seconds(pid_t pid) {  // utime + stime of the whole process
  if (pid <= 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (field 3) ... utime (14), stime (15).
  char* p = stat.data() + close + 2;
  unsigned long long utime = 0, stime = 0;
  std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Snapshot {
  int64_t at = 0;
  uint64_t delivered = 0;
  double hub_cpu = 0, own_cpu = 0;
};

uint64_t total(const std::vector<std::unique_ptr<Pair>>& pairs,
               std::atomic<uint64_t> Pair::*counter) {
  uint64_t sum = 0;
  for (const auto& p : pairs) sum += ((*p).*counter).load(std::memory_order_relaxed);
  return sum;
}

Snapshot snapshot(const Options& o, const std::vector<std::unique_ptr<Pair>>& pairs) {
  return {now_ns(), total(pairs, &Pair::delivered), hub_cpu_seconds(o.hub_pid), own_cpu_seconds()};
}

void sleep_while_running(double seconds) {
  const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
  for (int64_t now = now_ns(); now < end && !g_stop; now = now_ns())
    sleep_ns(std::min<int64_t>(end - now, 50 * kMs));
}

// pps and gbps: packets delivered in the measured window and their inner IP bits, per second;
// loss_pct: every packet sent since the load began against those delivered after the drain.
void report(const Options& o, const std::vector<std::unique_ptr<Pair>>& pairs, const Snapshot& a,
            const Snapshot& b) {
  const double secs = static_cast<double>(b.at - a.at) / 1e9;
  const double pps = static_cast<double>(b.delivered - a.delivered) / secs;
  const uint64_t sent = total(pairs, &Pair::sent), delivered = total(pairs, &Pair::delivered);
  const uint64_t lost = sent > delivered ? sent - delivered : 0;
  std::printf(
      "pairs=%u size=%zu seconds=%.3f sent=%llu delivered=%llu lost=%llu loss_pct=%.3f "
      "pps=%.0f gbps=%.3f bad=%llu errors=%llu reordered=%llu send_failed=%llu stalls=%llu "
      "hub_cpu_s=%.2f gen_cpu_s=%.2f\n",
      o.pairs, o.size, secs, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(lost),
      sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0, pps,
      pps * static_cast<double>(o.size) * 8 / 1e9,
      static_cast<unsigned long long>(total(pairs, &Pair::bad)),
      static_cast<unsigned long long>(total(pairs, &Pair::errors)),
      static_cast<unsigned long long>(total(pairs, &Pair::reordered)),
      static_cast<unsigned long long>(total(pairs, &Pair::send_failed)),
      static_cast<unsigned long long>(total(pairs, &Pair::stalls)), b.hub_cpu - a.hub_cpu,
      b.own_cpu - a.own_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::vector<std::unique_ptr<Pair>> pairs = make_pairs(o);
  if (!handshakes(o, pairs)) return 1;

  Run run;
  run.window_per_pair = std::max<uint64_t>(1, o.window / o.pairs);
  std::vector<std::vector<Pair*>> send_sets(std::min(o.send_threads, o.pairs));
  std::vector<std::vector<Pair*>> recv_sets(std::min(o.recv_threads, o.pairs));
  for (uint32_t j = 0; j < o.pairs; ++j) {
    send_sets[j % send_sets.size()].push_back(pairs[j].get());
    recv_sets[j % recv_sets.size()].push_back(pairs[j].get());
  }
  std::vector<std::thread> receivers, senders;
  for (auto& set : recv_sets) receivers.emplace_back(receive_loop, set, std::cref(run));
  for (auto& set : send_sets) senders.emplace_back(send_loop, set, std::cref(run));

  sleep_while_running(o.warmup);
  const Snapshot a = snapshot(o, pairs);
  sleep_while_running(o.seconds);
  const Snapshot b = snapshot(o, pairs);
  run.stop_senders = true;
  for (auto& t : senders) t.join();

  uint64_t last = total(pairs, &Pair::delivered);
  for (int64_t start = now_ns(), quiet = start; now_ns() - start < kDrainNs && !g_stop;) {
    sleep_ns(10 * kMs);
    uint64_t now_delivered = total(pairs, &Pair::delivered);
    if (now_delivered != last) {
      last = now_delivered;
      quiet = now_ns();
    } else if (now_ns() - quiet >= kQuietNs) {
      break;
    }
  }
  run.stop_receivers = true;
  for (auto& t : receivers) t.join();
  report(o, pairs, a, b);
  return 0;
}
