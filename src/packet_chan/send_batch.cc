// SendBatch: runs to one endpoint, the GSO send with its fallback, and sendmmsg for the rest.
#include "packet_chan/send_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace vpn::packet_chan {

SendBatch::SendBatch(bool try_gso) : buffers_(new uint8_t[kSendBatch * kSendSlotBytes]), gso_(try_gso) {}

void SendBatch::add(size_t size, const Endpoint& to) {
  sizes_[count_] = size;
  to_[count_] = to;
  ++count_;
}

size_t SendBatch::gso_run(size_t from) const {
  const size_t segment = sizes_[from];
  size_t n = 1;
  size_t bytes = segment;
  while (from + n < count_ && n < kMaxSegments && to_[from + n] == to_[from] &&
         sizes_[from + n] <= segment && bytes + sizes_[from + n] <= kMaxGsoBytes) {
    bytes += sizes_[from + n];
    ++n;
    if (sizes_[from + n - 1] < segment) break;  // a shorter datagram ends the run
  }
  return n;
}

bool SendBatch::send_gso(int fd, size_t from, size_t n) {
  for (size_t i = 0; i < n; ++i) iovecs_[i] = {slot(from + i), sizes_[from + i]};
  msghdr msg{};
  msg.msg_name = &addresses_[0];
  msg.msg_namelen = to_[from].to_sockaddr(addresses_[0]);
  msg.msg_iov = iovecs_.data();
  msg.msg_iovlen = n;
  msg.msg_control = control_.data();
  msg.msg_controllen = control_.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(sizes_[from]);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  if (::sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0) {
    gso_known_ = true;
    return true;
  }
  if (errno != EIO && errno != EINVAL) return true;  // dropped, as a full socket drops
  // Refused: the first refusal means the kernel or route has no segmentation for us.
  if (!gso_known_) gso_ = false;
  return false;
}

void SendBatch::send_each(int fd, size_t from, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    iovecs_[i] = {slot(from + i), sizes_[from + i]};
    msghdr& h = messages_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &addresses_[i];
    h.msg_namelen = to_[from + i].to_sockaddr(addresses_[i]);
    h.msg_iov = &iovecs_[i];
    h.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < n) {
    int sent = ::sendmmsg(fd, messages_.data() + done, static_cast<unsigned>(n - done), MSG_NOSIGNAL);
    // sendmmsg stops at the first datagram that fails: that one is dropped, the rest go on.
    done += sent > 0 ? static_cast<size_t>(sent) : 1;
  }
}

void SendBatch::flush(PacketHub& hub) {
  const int fd = hub.udp_fd();
  size_t i = 0;
  size_t run = 0;  // the GSO run starting at i when the step before found it, else 0
  while (i < count_) {
    if (fd < 0 || !hub.is_direct(to_[i])) {
      (void)hub.send_to(std::span<const uint8_t>(slot(i), sizes_[i]), to_[i]);
      ++i;
      continue;
    }
    if (run == 0) run = gso_ ? gso_run(i) : 1;
    if (run > 1) {
      if (!send_gso(fd, i, run)) send_each(fd, i, run);
      i += run;
      run = 0;
      continue;
    }
    // Datagrams that no GSO send can group: one sendmmsg up to the next run or indirect one.
    size_t n = 1;
    run = 0;
    while (i + n < count_ && hub.is_direct(to_[i + n])) {
      run = gso_ ? gso_run(i + n) : 1;
      if (run > 1) break;
      run = 0;
      ++n;
    }
    send_each(fd, i, n);
    i += n;
  }
  count_ = 0;
}

}  // namespace vpn::packet_chan
