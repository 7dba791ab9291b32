// The outbound queue's buffer, its bound and the consumer's wake-up.
#include "tunnel/outbound_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace vpn::tunnel {

OutboundQueue::OutboundQueue(size_t max_bytes)
    : max_bytes_(max_bytes), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void OutboundQueue::after_push() {
  // Pairs with begin_wait: either the consumer sees the bytes or this sees it waiting.
  if (consumer_waiting_.load() && wake_fd_) {
    // Writes add to the eventfd's counter, so several pushes during one wait leave a single
    // readable event for poll.
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void OutboundQueue::push(std::span<const uint8_t> frame) {
  {
    std::lock_guard lock(bytes_mutex_);
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    // Stored before after_push reads the waiting flag; the other order could leave the consumer
    // asleep with bytes queued.
    queued_.store(bytes_.size());
  }
  after_push();
}

void OutboundQueue::push(FrameType type, uint32_t stream_id, std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(bytes_mutex_);
    append_frame(bytes_, type, stream_id, payload);
    queued_.store(bytes_.size());
  }
  after_push();
}

bool OutboundQueue::push_datagram(uint32_t stream_id, std::span<const uint8_t> datagram) {
  if (datagram.size() > 0xffff) return false;  // cannot be a record; the data plane never sends one
  {
    std::lock_guard lock(bytes_mutex_);
    // The bound is tested before appending, so one frame may overshoot it: at one byte under the
    // limit, a whole datagram still goes in.
    if (bytes_.size() >= max_bytes_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // The payload is one record, a 2-byte big-endian length and then the datagram: 300 bytes give
    // a header length of 302 and the prefix 01 2C.
    append_header(bytes_, FrameType::kDatagrams, stream_id,
                  static_cast<uint32_t>(datagram.size() + 2));
    bytes_.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    bytes_.push_back(static_cast<uint8_t>(datagram.size()));
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    queued_.store(bytes_.size());
  }
  after_push();
  return true;
}

bool OutboundQueue::push_waiting(std::span<const uint8_t> frame, const std::atomic<bool>& dead) {
  {
    std::unique_lock lock(bytes_mutex_);
    room_.wait(lock, [&] { return bytes_.size() < max_bytes_ || dead.load(); });
    // Room and death both end the wait, and death wins even when there is room.
    if (dead.load()) return false;
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    queued_.store(bytes_.size());
  }
  after_push();
  return true;
}

void OutboundQueue::take(std::vector<uint8_t>& out) {
  out.clear();
  {
    std::lock_guard lock(bytes_mutex_);
    // The caller's emptied buffer keeps its capacity and becomes the next queue; only the swap
    // happens under the lock.
    bytes_.swap(out);
    queued_.store(0);
  }
  room_.notify_all();
}

// The caller sets `dead` first, as end() does; otherwise the woken producers would find the queue
// still full and wait again.
void OutboundQueue::release_waiters() {
  { std::lock_guard lock(bytes_mutex_); }  // a waiter between its check and its wait sees dead
  room_.notify_all();
}

bool OutboundQueue::begin_wait() {
  // The flag goes up before the queue is checked. Checked first, a push in between would see no
  // waiter and send no signal.
  consumer_waiting_.store(true);
  if (queued_.load() != 0) {
    consumer_waiting_.store(false);
    return false;
  }
  return true;
}

void OutboundQueue::end_wait() {
  consumer_waiting_.store(false);
  uint64_t count;
  // The descriptor is non-blocking, so the read after the counter is emptied fails and ends the
  // loop. A late signal only cuts the next poll short.
  while (::read(wake_fd_.get(), &count, sizeof count) > 0) {
  }
}

}  // namespace vpn::tunnel
