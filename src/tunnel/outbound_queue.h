// OutboundQueue: encoded frames waiting for the tunnel's TLS connection, as one byte buffer.
// Stream reader threads, relay sinks (data-plane threads) and the frame handlers append; only the
// connection thread takes, swapping the buffer with its own so that neither side allocates once
// both buffers have grown.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "tunnel/frames.h"
#include "util/fd.h"

namespace vpn::tunnel {

class OutboundQueue {
 public:
  explicit OutboundQueue(size_t max_bytes = kMaxQueuedBytes);
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Frames the connection thread produces (PONG, CLOSE, replies): always queued. Their number is
  // bounded by what one read from the tunnel brings.
  void push(std::span<const uint8_t> frame);
  void push(FrameType type, uint32_t stream_id, std::span<const uint8_t> payload);

  // One DATAGRAMS frame with one record; dropped (and counted) when the queue is full.
  bool push_datagram(uint32_t stream_id, std::span<const uint8_t> datagram);

  // A stream's DATA frame: waits while the queue is full, until there is room or `dead` is set
  // (then false, nothing queued). Bytes of a stream cannot be dropped.
  bool push_waiting(std::span<const uint8_t> frame, const std::atomic<bool>& dead);

  // Moves everything queued into `out` (cleared first) and wakes producers waiting for room.
  void take(std::vector<uint8_t>& out);

  // Wakes producers waiting for room so that they see `dead`.
  void release_waiters();

  // The connection thread's idle wait, as the packet hub's: between begin_wait() and end_wait()
  // every push also signals wake_fd(). begin_wait() is false when bytes are already queued.
  bool begin_wait();
  void end_wait();
  int wake_fd() const { return wake_fd_.get(); }

  size_t queued_bytes() const { return queued_.load(); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void after_push();

  const size_t max_bytes_;
  std::mutex bytes_mutex_;  // guards bytes_; never held across I/O
  std::vector<uint8_t> bytes_;
  std::condition_variable room_;  // with bytes_mutex_: the queue fell below max_bytes_
  std::atomic<size_t> queued_{0};  // mirrors bytes_.size() for the lock-free check in begin_wait
  std::atomic<bool> consumer_waiting_{false};
  std::atomic<uint64_t> dropped_{0};
  UniqueFd wake_fd_;
};

}  // namespace vpn::tunnel
