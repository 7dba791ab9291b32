#include "util/huge_arena.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VPN_ARENA_PASSTHROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VPN_ARENA_PASSTHROUGH 1
#endif
#endif

namespace vpn::huge_arena {
namespace {

constexpr size_t kAlign = 64;

void* general_allocate(size_t bytes) { return ::operator new(bytes, std::align_val_t{kAlign}); }
void general_deallocate(void* p) noexcept { ::operator delete(p, std::align_val_t{kAlign}); }

#ifndef VPN_ARENA_PASSTHROUGH
constexpr size_t kBlock = size_t{2} << 20;
constexpr size_t kClasses = kMaxPiece / kAlign;

size_t class_of(size_t bytes) { return (bytes + kAlign - 1) / kAlign - 1; }

struct Arena {
  std::mutex lock;  // guards everything below
  std::array<void*, kClasses> free{};  // per size: freed pieces, each holding the next one
  char* next = nullptr;                // the unused rest of the newest block
  char* end = nullptr;

  // A fresh 2 MiB-aligned block (huge pages need the alignment).
  static char* new_block() {
    void* raw = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(raw);
    auto* aligned =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kBlock - 1) & ~(kBlock - 1));
    if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
    const size_t tail = static_cast<size_t>(start + 2 * kBlock - (aligned + kBlock));
    if (tail != 0) ::munmap(aligned + kBlock, tail);
    ::madvise(aligned, kBlock, MADV_HUGEPAGE);  // advice: small pages work as well
    return aligned;
  }

  void* take(size_t cls) {
    std::lock_guard guard(lock);
    if (void* p = free[cls]) {
      free[cls] = *static_cast<void**>(p);
      return p;
    }
    const size_t size = (cls + 1) * kAlign;
    if (static_cast<size_t>(end - next) < size) {
      next = new_block();  // the old block's rest (less than one piece) stays unused
      end = next + kBlock;
    }
    void* p = next;
    next += size;
    return p;
  }

  void give(void* p, size_t cls) noexcept {
    std::lock_guard guard(lock);
    *static_cast<void**>(p) = free[cls];
    free[cls] = p;
  }
};

// Never destroyed: pieces may be freed by static destructors that run after this one would.
Arena& arena() {
  static Arena* a = new Arena();
  return *a;
}
#endif

}  // namespace

void* allocate(size_t bytes) {
#ifndef VPN_ARENA_PASSTHROUGH
  if (bytes != 0 && bytes <= kMaxPiece) return arena().take(class_of(bytes));
#endif
  return general_allocate(bytes);
}

void deallocate(void* p, [[maybe_unused]] size_t bytes) noexcept {
  if (p == nullptr) return;
#ifndef VPN_ARENA_PASSTHROUGH
  if (bytes != 0 && bytes <= kMaxPiece) {
    arena().give(p, class_of(bytes));
    return;
  }
#endif
  general_deallocate(p);
}

}  // namespace vpn::huge_arena
