// The huge-page arena: pieces are 64-byte aligned and never overlap while alive (also when
// threads allocate and free at once), freed pieces are reused, large requests and
// allocate_shared work.
#include "util/huge_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vpn {
namespace {

// One live allocation: its address, the size asked for, which deallocate needs again, and the byte
// it was filled with.
struct Piece {
  unsigned char* p;
  size_t size;
  unsigned char mark;
};

// True while the whole piece still holds its mark; a write through an overlapping piece with
// another mark shows up here.
bool intact(const Piece& x) {
  return std::all_of(x.p, x.p + x.size, [&](unsigned char c) { return c == x.mark; });
}

TEST(HugeArena, AlignedDisjointPieces) {
  // Sizes sit on and just beside the 64-byte and 4096-byte boundaries, with one far larger
  // request.
  const size_t sizes[] = {1, 63, 64, 65, 200, 960, 4095, 4096, 4097, 100000};
  std::vector<Piece> live;
  unsigned char mark = 1;
  for (int round = 0; round < 50; ++round) {
    for (size_t size : sizes) {
      auto* p = static_cast<unsigned char*>(huge_arena::allocate(size));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
      std::memset(p, mark, size);
      live.push_back({p, size, mark});
      // Marks run from 1 to 250 and wrap, so neighbouring allocations get different marks and zero
      // is never used.
      mark = static_cast<unsigned char>(mark % 250 + 1);
    }
  }
  // Checking waits until all 500 pieces are written, since an overlap damages the piece written
  // earlier.
  for (const Piece& x : live) EXPECT_TRUE(intact(x)) << x.size;
  for (const Piece& x : live) huge_arena::deallocate(x.p, x.size);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (Under the sanitizers every piece comes from the general allocator.)
TEST(HugeArena, FreedPiecesAreReused) {
  // 900 and 897 both round up to 960, which is 15 times 64, so the second request can take the
  // piece just freed.
  void* a = huge_arena::allocate(900);
  huge_arena::deallocate(a, 900);
  void* b = huge_arena::allocate(897);  // the same 64-byte size class
  EXPECT_EQ(a, b);
  huge_arena::deallocate(b, 897);
}
#endif

TEST(HugeArena, ThreadsAllocatingAndFreeing) {
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  // One counter per thread, read only after the joins, so no lock is needed.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<Piece> mine;
      for (int i = 0; i < kRounds; ++i) {
        // Sizes range from 64 to 963 bytes and differ between threads in the same round.
        const size_t size = 64 + static_cast<size_t>((i * 37 + t * 11) % 900);
        auto* p = static_cast<unsigned char*>(huge_arena::allocate(size));
        // The mark identifies the thread, so this detects pieces shared between threads, not
        // overlaps within one.
        const auto mark = static_cast<unsigned char>(t + 1);
        std::memset(p, mark, size);
        mine.push_back({p, size, mark});
        if (i % 3 == 2) {  // free an older piece now and then, so pieces get reused
          // Copied before the erase, which shifts later elements into this slot.
          const Piece old = mine[mine.size() / 2];
          mine.erase(mine.begin() + static_cast<long>(mine.size() / 2));
          if (!intact(old)) ++bad[static_cast<size_t>(t)];
          huge_arena::deallocate(old.p, old.size);
        }
      }
      for (const Piece& x : mine) {
        if (!intact(x)) ++bad[static_cast<size_t>(t)];
        huge_arena::deallocate(x.p, x.size);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << t;
}

TEST(HugeArena, AllocateShared) {
  // allocate_shared places the object and its control block in one allocation, so the allocator
  // must honour the alignment of that combined type.
  struct alignas(64) Thing {
    uint64_t value[20];
  };
  auto a = std::allocate_shared<Thing>(huge_arena::Allocator<Thing>{});
  auto b = std::allocate_shared<Thing>(huge_arena::Allocator<Thing>{});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % 64, 0u);
  // Writes the last element of both objects; the sum would not be 3 if they shared memory.
  a->value[19] = 1;
  b->value[19] = 2;
  EXPECT_EQ(a->value[19] + b->value[19], 3u);
}

}  // namespace
}  // namespace vpn
