// PacketHub: where WireGuard datagrams meet the forwarding loop. One inbound queue fed by the
// loop's own reads of the UDP socket and by the tunnel client, a table of virtual endpoints served
// by the tunnel client, and the set-once UDP socket slot for everything else.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "packet_chan/delay_control.h"
#include "peer/endpoint.h"
#include "util/fd.h"
#include "util/result.h"
#include "util/sharded_map.h"

namespace vpn::packet_chan {

using peer::Endpoint;

// Receives datagrams addressed to a virtual endpoint; supplied by the tunnel client.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void deliver(std::vector<uint8_t> datagram) = 0;
};

struct Inbound {
  std::vector<uint8_t> data;  // an owned copy, made when queued
  Endpoint source;
  std::chrono::steady_clock::time_point queued_at{};
};

// The inbound queue grows by doubling from 4 slots up to kInboundSlots items and kInboundBytes
// bytes; past either bound a datagram is dropped (and counted) as the kernel drops one for a full
// socket. Without a bound, a sender whose datagrams are costly to reject (junk from a spoofed
// known endpoint goes through trial decryption) could grow the queue until the node runs out of
// memory. The bounds only guard memory: how long datagrams wait is kept near kTargetDelay by
// DelayControl, which drops transport datagrams at the head of a standing queue (handshake
// messages are never dropped there: a lost one costs a peer seconds of retrying).
inline constexpr size_t kInboundSlots = 4096;
inline constexpr size_t kInboundBytes = 16u << 20;
// Slot buffers keep their capacity for the next datagram up to this size; larger ones are freed.
inline constexpr size_t kRecycleBytes = 16u << 10;

// One datagram of a batch handed to push_inbound_batch.
struct Received {
  std::span<const uint8_t> data;
  Endpoint source;
  // How long it had already waited in the socket's buffer when it was read: its sojourn time
  // begins when the kernel received it, not when the loop got to it.
  std::chrono::nanoseconds waited{0};
};

// 127.127.0.0/16 belongs to the tunnel client: datagrams there never reach the UDP socket.
inline bool is_tunnel_address(const Endpoint& addr) {
  return addr.is_v4() && addr.addr[0] == 127 && addr.addr[1] == 127;
}

class PacketHub {
 public:
  using Clock = std::chrono::steady_clock;

  PacketHub();
  PacketHub(const PacketHub&) = delete;
  PacketHub& operator=(const PacketHub&) = delete;

  // The process-wide hub, created on first use and never freed.
  static PacketHub& global();

  // `now` is the datagram's queueing time (tests pass their own clock's).
  void push_inbound(std::span<const uint8_t> data, const Endpoint& source,
                    Clock::time_point now = Clock::now());
  // The batch is queued in order under one lock, with at most one wake-up; each datagram counts as
  // queued at `now` less what it waited before.
  void push_inbound_batch(std::span<const Received> batch, Clock::time_point now = Clock::now());
  // Moves the oldest item that DelayControl keeps at `now` into `item`; the buffer `item` held
  // before goes back to the ring, so a consumer that keeps passing the same Inbound makes the
  // queue allocation-free once warm. Items dropped on the way count in dropped().
  bool try_pop(Inbound& item, Clock::time_point now = Clock::now());
  std::optional<Inbound> try_pop();
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The consumer's idle wait: between begin_wait() and end_wait() every push also signals
  // wake_fd() (an eventfd), so a consumer blocked in poll() on it wakes at once. Outside that
  // window pushes cost no system call. begin_wait() returns false when items are already queued.
  bool begin_wait();
  void end_wait();
  int wake_fd() const { return wake_fd_.get(); }

  void register_endpoint(const Endpoint& addr, std::shared_ptr<PacketSink> sink);
  void unregister_endpoint(const Endpoint& addr);

  // Virtual endpoint, 127.127.x.x, relay-only mode: the full length, nothing on the wire.
  // Otherwise one sendto on the UDP socket; the error text is the system's.
  Result<size_t> send_to(std::span<const uint8_t> data, const Endpoint& addr);
  // True when send_to would put a datagram to `addr` on the UDP socket as it stands: a socket is
  // set, no virtual endpoint is registered and `addr` is not a tunnel address.
  bool is_direct(const Endpoint& addr) const {
    return endpoint_count_.load(std::memory_order_acquire) == 0 && !is_tunnel_address(addr) &&
           udp_fd() >= 0;
  }

  // First call wins; later sockets are closed.
  void set_udp_socket(UniqueFd socket);
  int udp_fd() const { return udp_fd_.load(std::memory_order_acquire); }

 private:
  // Appends under inbound_mutex_; false when a bound is reached.
  bool append_locked(std::span<const uint8_t> data, const Endpoint& source, Clock::time_point now);
  void wake_consumer();

  // inbound_mutex_ guards the ring and its delay control; never held together with
  // endpoints_mutex_.
  std::mutex inbound_mutex_;
  std::vector<Inbound> ring_;  // slots keep their buffers; the ring doubles from 4 slots
  size_t head_ = 0;
  size_t size_ = 0;
  size_t bytes_ = 0;
  DelayControl delay_;
  std::atomic<size_t> queued_{0};  // mirrors size_ for the lock-free check in begin_wait
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> consumer_waiting_{false};
  UniqueFd wake_fd_;

  std::mutex endpoints_mutex_;
  std::unordered_map<Endpoint, std::shared_ptr<PacketSink>, SeededHash<Endpoint>> endpoints_;
  // Lets send_to skip the table lock while no virtual endpoint exists (the common case).
  std::atomic<size_t> endpoint_count_{0};

  std::mutex udp_mutex_;  // guards only the one-time fill of udp_socket_
  UniqueFd udp_socket_;
  std::atomic<int> udp_fd_{-1};
};

// Bursts from fast clients overflow the kernel's default datagram buffers (about 200 KiB) long
// before the loop falls behind for good, and every overflow is a lost packet for the TCP flows
// inside the tunnels. But whatever a buffer holds is delay for every packet behind it, and the
// kernel drops from a full one blindly: the standing queue belongs in the inbound queue, where
// DelayControl keeps it short. 128 KiB (the kernel doubles it: about 100 full-size datagrams in
// its accounting, some 1 ms at 100,000 datagrams a second) covers the loop's short scheduling
// gaps. The TCP flows inside the tunnels grow their windows into whatever is larger: pinned to
// two CPUs, a client's TCP flow to the hub (bench/throughput.sh) saw loaded round trips of
// 1.7-1.9 ms with 128 KiB, 2.7-3.2 ms with 256 KiB (8 % more throughput), and 1 MiB held 10 ms
// and more on a loaded machine. Raises both buffers of `fd` to kSocketBufferBytes, past the
// system's rmem_max/wmem_max where the process may (root); best effort.
inline constexpr int kSocketBufferBytes = 128 << 10;
void enlarge_socket_buffers(int fd);

// Decides as the socket is read, before a datagram takes a place in the inbound queue, whether it
// is worth the loop's time. Called for every datagram read from the socket, on the thread that
// reads it. The hub knows nothing of what the datagrams carry: the data plane supplies the rule.
class DatagramFilter {
 public:
  virtual ~DatagramFilter() = default;
  virtual bool admit(std::span<const uint8_t> datagram, const Endpoint& src) = 0;
};

// Asks the kernel to hand over runs of datagrams from one sender coalesced into one buffer (UDP
// GRO), which BatchReader splits again; false where the kernel lacks it (each datagram then
// arrives on its own, as before).
bool enable_receive_coalescing(int fd);

// Asks the kernel to stamp every datagram with the time it arrived (SO_TIMESTAMPNS), so that the
// time it waits in the socket's buffer counts in its sojourn time: a queue standing in the
// socket's buffer while the loop is busy or waits for a core is then seen and kept short too, not
// only the one in the inbound queue. False where the kernel refuses (the wait then starts when
// the datagram is read, as before).
bool enable_receive_timestamps(int fd);

// The socket's receive: takes what is waiting, without waiting for more, up to kReadBatch in one
// recvmmsg, and queues them in order (empty ones and unknown address families skipped). A buffer
// the kernel coalesced (UDP GRO) is cut into its datagrams by the segment size the kernel reports
// with it. Each datagram carries the time it waited in the socket's buffer when the kernel
// stamped its arrival. Datagrams that `filter` refuses are left out. Returns how many buffers the
// receive took: 0 when nothing was waiting (or on an error), kReadBatch when more may wait.
inline constexpr size_t kReadBatch = 32;
class BatchReader {
 public:
  explicit BatchReader(DatagramFilter* filter = nullptr);
  size_t read(PacketHub& hub, int fd);

 private:
  // Queues the datagrams of message i: one, or the segments of a coalesced buffer. `read_at` is
  // the wall-clock time of the receive (the kernel's stamps are wall-clock times).
  void take(PacketHub& hub, size_t i, const timespec& read_at);

  // kReadBatch receive buffers of 65535 bytes (2 MiB), left uninitialised: only the pages that
  // datagrams reach are ever backed by memory, one page per buffer for datagrams under 4 KiB.
  std::unique_ptr<uint8_t[]> buffers_;
  std::vector<struct mmsghdr> messages_;
  std::vector<struct iovec> iovecs_;
  std::vector<sockaddr_storage> sources_;
  std::vector<uint64_t> controls_;  // per buffer: segment size and arrival time messages, aligned
  std::vector<Received> batch_;     // queued whenever it reaches its capacity, kReadBatch * 4
  DatagramFilter* filter_;
};

}  // namespace vpn::packet_chan
