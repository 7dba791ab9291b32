// PacketHub: the inbound ring, virtual endpoints, the UDP slot and the socket's batch receive.
#include "packet_chan/packet_hub.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "wgproto/messages.h"

namespace vpn::packet_chan {

// The ring must never have zero slots: positions are taken modulo its size, and growth doubles it.
// The eventfd is non-blocking because end_wait() reads it even when no producer has signalled.
PacketHub::PacketHub() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { ring_.resize(4); }

PacketHub& PacketHub::global() {
  static PacketHub* hub = new PacketHub();  // never freed: threads may use it until exit
  return *hub;
}

namespace {

// Only transport datagrams are dropped for delay; the rest are few and each one matters.
bool droppable(std::span<const uint8_t> d) {
  return wgproto::message_type(d) == wgproto::kTypeTransport;
}

}  // namespace

bool PacketHub::append_locked(std::span<const uint8_t> data, const Endpoint& source,
                              Clock::time_point now) {
  // Refusing here, before the growth step, keeps the ring from doubling past kInboundSlots: 4
  // slots doubled ten times is exactly 4096.
  if (size_ == kInboundSlots || bytes_ + data.size() > kInboundBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (size_ == ring_.size()) {
    std::vector<Inbound> bigger(ring_.size() * 2);
    for (size_t i = 0; i < ring_.size(); ++i) {
      // Unwraps the ring, oldest first: with 4 full slots and head_ at 3, slots 3, 0, 1, 2 move to
      // 0, 1, 2, 3, so head_ can restart at 0.
      bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    }
    ring_ = std::move(bigger);
    head_ = 0;
  }
  // The slot's buffer is reused: once the ring is warm, queuing copies without allocating.
  Inbound& slot = ring_[(head_ + size_) % ring_.size()];
  slot.data.assign(data.begin(), data.end());
  slot.source = source;
  slot.queued_at = now;
  ++size_;
  bytes_ += data.size();
  return true;
}

void PacketHub::wake_consumer() {
  // The seq-cst store of queued_ before this load pairs with begin_wait(): either the consumer
  // sees the item, or we see it waiting and wake it.
  if (consumer_waiting_.load()) {
    uint64_t one = 1;
    (void)!::write(wake_fd_.get(), &one, sizeof one);
  }
}

void PacketHub::push_inbound(std::span<const uint8_t> data, const Endpoint& source,
                             Clock::time_point now) {
  {
    std::lock_guard lock(inbound_mutex_);
    if (!append_locked(data, source, now)) return;
    queued_.store(size_);
  }
  // Signals after the lock is released, so the woken consumer does not run straight into
  // inbound_mutex_.
  wake_consumer();
}

void PacketHub::push_inbound_batch(std::span<const Received> batch, Clock::time_point now) {
  bool any = false;
  {
    std::lock_guard lock(inbound_mutex_);
    for (const Received& r : batch) {
      // The append stands left of the ||, so it runs for each datagram; the other way round, the
      // first success would skip the rest.
      any = append_locked(r.data, r.source, now - r.waited) || any;
    }
    queued_.store(size_);
  }
  if (any) wake_consumer();
}

// Raises the flag before looking at the queue. In the opposite order, a push landing between the
// two steps would see no waiter and the consumer would sleep on a filled queue. After false the
// flag is already down.
bool PacketHub::begin_wait() {
  consumer_waiting_.store(true);
  if (queued_.load() != 0) {
    consumer_waiting_.store(false);
    return false;
  }
  return true;
}

// One read resets the eventfd however many pushes wrote to it. A producer that saw the flag just
// before it was cleared may still write after this read, so a later wait can wake with nothing
// queued.
void PacketHub::end_wait() {
  consumer_waiting_.store(false);
  uint64_t drained;
  (void)!::read(wake_fd_.get(), &drained, sizeof drained);
}

// Returns false only if the queue was empty on entry, leaving the item untouched: DelayControl
// keeps a datagram with nothing behind it, so the loop cannot drop the last one.
bool PacketHub::try_pop(Inbound& item, Clock::time_point now) {
  std::lock_guard lock(inbound_mutex_);
  for (;;) {
    if (size_ == 0) {
      queued_.store(0);
      return false;
    }
    Inbound& slot = ring_[head_];
    std::swap(slot.data, item.data);
    item.source = slot.source;
    item.queued_at = slot.queued_at;
    // Checks the buffer the caller handed in, which now sits in the slot. Swapping with a
    // temporary frees the memory; clear() would keep the capacity.
    if (slot.data.capacity() > kRecycleBytes) std::vector<uint8_t>().swap(slot.data);
    head_ = (head_ + 1) % ring_.size();
    --size_;
    bytes_ -= item.data.size();
    // Datagrams that are not droppable skip delay_ altogether, so they neither advance nor reset
    // its state.
    if (!droppable(item.data) || !delay_.drop(item.queued_at, now, size_)) break;
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  queued_.store(size_);
  return true;
}

// Starts from an empty Inbound, so the slot gets no buffer back and must allocate when it is next
// filled.
std::optional<Inbound> PacketHub::try_pop() {
  Inbound item;
  if (!try_pop(item)) return std::nullopt;
  return item;
}

void PacketHub::register_endpoint(const Endpoint& addr, std::shared_ptr<PacketSink> sink) {
  std::shared_ptr<PacketSink> previous;  // released after the lock
  std::lock_guard lock(endpoints_mutex_);
  auto [it, inserted] = endpoints_.try_emplace(addr, sink);
  // try_emplace got a copy of the pointer, so the sink is still intact here to replace an existing
  // entry.
  if (!inserted) previous = std::exchange(it->second, std::move(sink));
  endpoint_count_.store(endpoints_.size(), std::memory_order_release);
}

void PacketHub::unregister_endpoint(const Endpoint& addr) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the sink's
  // destructor runs without endpoints_mutex_ held.
  std::shared_ptr<PacketSink> previous;
  std::lock_guard lock(endpoints_mutex_);
  auto it = endpoints_.find(addr);
  if (it == endpoints_.end()) return;
  previous = std::move(it->second);
  endpoints_.erase(it);
  endpoint_count_.store(endpoints_.size(), std::memory_order_release);
}

Result<size_t> PacketHub::send_to(std::span<const uint8_t> data, const Endpoint& addr) {
  if (endpoint_count_.load(std::memory_order_acquire) != 0) {
    std::shared_ptr<PacketSink> sink;
    {
      std::lock_guard lock(endpoints_mutex_);
      auto it = endpoints_.find(addr);
      // Copying the shared_ptr lets deliver() run outside the lock and keeps the sink alive if it
      // is unregistered meanwhile.
      if (it != endpoints_.end()) sink = it->second;
    }
    if (sink) {
      sink->deliver(std::vector<uint8_t>(data.begin(), data.end()));
      return data.size();
    }
  }
  // 127.127.0.0/16 belongs to the tunnel client; an unregistered one swallows the datagram.
  if (is_tunnel_address(addr)) return data.size();
  int fd = udp_fd();
  if (fd < 0) return data.size();  // relay-only mode
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&ss), len);
  if (n < 0) return Error{std::strerror(errno)};
  return static_cast<size_t>(n);
}

void PacketHub::set_udp_socket(UniqueFd socket) {
  std::lock_guard lock(udp_mutex_);
  if (udp_socket_) return;
  udp_socket_ = std::move(socket);
  // Published only once the slot owns the descriptor; senders read this atomic and never take
  // udp_mutex_.
  udp_fd_.store(udp_socket_.get(), std::memory_order_release);
}

void enlarge_socket_buffers(int fd) {
  const int size = kSocketBufferBytes;
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
    }
  }
}

bool enable_receive_coalescing(int fd) {
  const int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

bool enable_receive_timestamps(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {
// Rounded up to whole 8-byte words, which also gives the control headers their alignment. On
// 64-bit Linux: 24 + 32 = 56 bytes, 7 words.
constexpr size_t kControlWords = (CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec)) + 7) / 8;
constexpr size_t kBatchCapacity = kReadBatch * 4;
// A stamp further back than this is a wall clock that jumped, not a wait: it counts as none.
constexpr std::chrono::seconds kLongestWait{1};

std::chrono::nanoseconds waited_since(const timespec& stamp, const timespec& read_at) {
  const std::chrono::nanoseconds w = std::chrono::seconds(read_at.tv_sec - stamp.tv_sec) +
                                     std::chrono::nanoseconds(read_at.tv_nsec - stamp.tv_nsec);
  return w < std::chrono::nanoseconds::zero() || w > kLongestWait ? std::chrono::nanoseconds::zero()
                                                                  : w;
}
}  // namespace

BatchReader::BatchReader(DatagramFilter* filter)
    : buffers_(new uint8_t[kReadBatch * 65535]),
      messages_(kReadBatch),
      iovecs_(kReadBatch),
      sources_(kReadBatch),
      controls_(kReadBatch * kControlWords),
      batch_(),
      filter_(filter) {
  batch_.reserve(kBatchCapacity);
  for (size_t i = 0; i < kReadBatch; ++i) {
    iovecs_[i] = {buffers_.get() + i * 65535, 65535};
    // These pointers are set once, so the vectors they point into must never be resized.
    messages_[i].msg_hdr.msg_iov = &iovecs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &sources_[i];
    messages_[i].msg_hdr.msg_control = &controls_[i * kControlWords];
  }
}

void BatchReader::take(PacketHub& hub, size_t i, const timespec& read_at) {
  msghdr& h = messages_[i].msg_hdr;
  const size_t len = messages_[i].msg_len;
  if (len == 0) return;
  auto src =
      Endpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources_[i]), h.msg_namelen);
  if (!src) return;
  size_t segment = len;
  std::chrono::nanoseconds waited{0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
               c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      waited = waited_since(stamp, read_at);
    }
  }
  const uint8_t* data = buffers_.get() + i * 65535;
  for (size_t at = 0; at < len; at += segment) {
    const std::span<const uint8_t> datagram(data + at, std::min(segment, len - at));
    if (filter_ != nullptr && !filter_->admit(datagram, *src)) continue;
    if (batch_.size() == kBatchCapacity) {
      hub.push_inbound_batch(batch_);
      batch_.clear();
    }
    batch_.push_back({datagram, *src, waited});
  }
}

size_t BatchReader::read(PacketHub& hub, int fd) {
  for (size_t i = 0; i < kReadBatch; ++i) {
    messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);  // 128 bytes
    messages_[i].msg_hdr.msg_controllen = kControlWords * 8;
    messages_[i].msg_hdr.msg_flags = 0;
  }
  int n = ::recvmmsg(fd, messages_.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  timespec read_at{};
  (void)::clock_gettime(CLOCK_REALTIME, &read_at);
  batch_.clear();
  for (int i = 0; i < n; ++i) take(hub, static_cast<size_t>(i), read_at);
  if (!batch_.empty()) hub.push_inbound_batch(batch_);
  return static_cast<size_t>(n);
}

}  // namespace vpn::packet_chan
