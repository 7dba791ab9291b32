// Memory for the objects that walks over every peer read: peer entries and their cached view
// texts. A join answer at 10,000 peers touches 10,000 entries and texts; from the general heap
// they lie scattered among sessions and strings, one TLB entry each. Here they are carved from
// 2 MiB blocks advised for transparent huge pages, so such a walk needs a few TLB entries.
//
// Sizes are rounded up to 64 bytes (every piece is 64-byte aligned); freed pieces are kept on a
// free list per size and reused, and blocks are never given back to the system, so the arena
// holds the most these objects ever took at once. Pieces above kMaxPiece come from the general
// allocator. Under AddressSanitizer or ThreadSanitizer every piece comes from the general
// allocator, so that the tools keep seeing each object's life.
#pragma once

#include <cstddef>
#include <new>

namespace vpn::huge_arena {

inline constexpr size_t kMaxPiece = 4096;

void* allocate(size_t bytes);
void deallocate(void* p, size_t bytes) noexcept;

// For std::allocate_shared.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 64, "pieces are 64-byte aligned");
    return static_cast<T*>(huge_arena::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { huge_arena::deallocate(p, n * sizeof(T)); }
  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace vpn::huge_arena
