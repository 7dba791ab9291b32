// Replay window: words after the old greatest counter are cleared as the window slides forward.
#include "wgproto/replay.h"

#include "wgproto/messages.h"

namespace vpn::wgproto {

bool ReplayWindow::check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > greatest_) return true;
  // The depth is one word short of the ring, so an old counter never lands in the newest word:
  // with greatest 8200, 72 passes this test and 71 fails.
  if (greatest_ - counter > kDepth) return false;
  uint64_t bit = counter % kBits;
  return (bits_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0;
}

bool ReplayWindow::accept(uint64_t counter) {
  if (!check(counter)) return false;
  if (counter > greatest_) {
    uint64_t old_word = greatest_ / 64;
    uint64_t new_word = counter / 64;
    uint64_t jump = new_word - old_word;
    if (jump >= kWords) {
      bits_.fill(0);
    } else {
      // These words still hold marks from one ring earlier; moving from 130 to 200 clears word 3,
      // and staying within a word clears nothing.
      for (uint64_t i = 1; i <= jump; ++i) bits_[(old_word + i) % kWords] = 0;
    }
    greatest_ = counter;
  }
  uint64_t bit = counter % kBits;
  bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  return true;
}

}  // namespace vpn::wgproto
