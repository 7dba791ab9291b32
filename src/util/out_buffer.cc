#include "util/out_buffer.h"

#include <algorithm>

namespace vpn {

void OutBuffer::grow(size_t n) {
  const size_t cap = std::max({size_ + n, cap_ * 2, size_t{4096}});
  // Not value-initialised: the room is written before it is committed.
  std::unique_ptr<char[]> bigger(new char[cap]);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = cap;
}

}  // namespace vpn
