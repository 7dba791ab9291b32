// OutBuffer: a growable byte buffer whose spare room is written in place. std::string would zero
// the room first (resize) or check capacity on every small append; answers that list every peer
// write megabytes in pieces of a few dozen bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace vpn {

class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // At least n writable bytes at the end; write them, then commit what was used.
  char* room(size_t n) {
    if (cap_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }
  // Moves the end to `end`, a pointer into the room last handed out.
  void commit_to(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void push_back(char c) {
    *room(1) = c;
    ++size_;
  }

  // Room for n more bytes at once, instead of growing step by step.
  void reserve_more(size_t n) {
    if (cap_ - size_ < n) grow(n);
  }
  void clear() { size_ = 0; }  // keeps the capacity
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace vpn
