// SendBatch: datagrams the loop has sealed, gathered so that they leave in few system calls. A run
// of datagrams to one endpoint, all of one size but the last (which may be shorter), goes out as
// one UDP GSO send (the UDP_SEGMENT control message: the kernel cuts the buffer into datagrams);
// everything else goes out by sendmmsg, in order. The first GSO send the kernel refuses with EIO
// or EINVAL (no segmentation offload on the route, an old kernel) turns GSO off for good and the
// run goes out by sendmmsg instead. Virtual endpoints and relay-only mode go through the hub's
// send_to, datagram by datagram.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "packet_chan/packet_hub.h"

namespace vpn::packet_chan {

inline constexpr size_t kSendBatch = 64;        // datagrams held before they must be sent
inline constexpr size_t kSendSlotBytes = 65535;  // room for the largest datagram
// The kernel's limit on the segments of one GSO send, and the payload of one IPv4 UDP datagram.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65507;

class SendBatch {
 public:
  explicit SendBatch(bool try_gso = true);

  // Where the next datagram is to be written; add() then takes it into the batch.
  std::span<uint8_t> next() { return {slot(count_), kSendSlotBytes}; }
  void add(size_t size, const Endpoint& to);
  bool full() const { return count_ == kSendBatch; }
  bool empty() const { return count_ == 0; }

  // Sends everything in the order it was added and empties the batch. Failed sends are dropped
  // as a full socket would drop them.
  void flush(PacketHub& hub);
  bool gso() const { return gso_; }

 private:
  uint8_t* slot(size_t i) { return buffers_.get() + i * kSendSlotBytes; }
  // The datagrams [from, end) to one endpoint that one GSO send can carry, counted from `from`.
  size_t gso_run(size_t from) const;
  bool send_gso(int fd, size_t from, size_t n);
  void send_each(int fd, size_t from, size_t n);

  // kSendBatch slots of kSendSlotBytes (4 MiB), uninitialised: only pages that datagrams reach
  // are ever backed by memory.
  std::unique_ptr<uint8_t[]> buffers_;
  std::array<size_t, kSendBatch> sizes_{};
  std::array<Endpoint, kSendBatch> to_{};
  size_t count_ = 0;
  bool gso_;
  bool gso_known_ = false;  // a GSO send has succeeded: later refusals do not turn it off
  std::array<struct mmsghdr, kSendBatch> messages_{};
  std::array<struct iovec, kSendBatch> iovecs_{};
  std::array<sockaddr_storage, kSendBatch> addresses_{};
  alignas(struct cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control_{};
};

}  // namespace vpn::packet_chan
