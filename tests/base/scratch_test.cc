#include "base/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "support/failing_allocator.h"

namespace qn {
namespace {

using testing::FailingAllocator;

TEST(ScratchArenaTest, PiecesShareOneBlockAndTheNewestGivesItsRoomBack) {
  FailingAllocator fa;
  {
    ScratchArena arena(fa.handle(), 1024);
    const Allocator a = arena.handle();
    EXPECT_EQ(fa.attempts(), 0u);  // nothing until the first piece
    void* p = a.allocate(100, 8);
    void* q = a.allocate(0, 1);
    void* r = a.allocate(10, 16);
    EXPECT_EQ(fa.liveBlocks(), 1);
    EXPECT_NE(q, p);
    EXPECT_NE(q, r);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
    a.release(r, 10, 16);
    void* r2 = a.allocate(10, 16);
    EXPECT_EQ(r2, r);  // the newest piece's room is reused
    a.release(r2, 10, 16);
    a.release(q, 0, 1);
    a.release(p, 100, 8);
    EXPECT_EQ(a.allocate(100, 8), p);  // all released: from the start again
    a.release(p, 100, 8);
    EXPECT_EQ(fa.attempts(), 1u);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ScratchArenaTest, WhatDoesNotFitGoesToTheBackingAllocator) {
  FailingAllocator fa;
  ScratchArena arena(fa.handle(), 256);
  const Allocator a = arena.handle();
  void* big = a.allocate(300, 8);  // larger than the block
  EXPECT_EQ(fa.liveBlocks(), 1);
  void* strict = a.allocate(8, 64);  // stricter alignment than the block's
  EXPECT_EQ(reinterpret_cast<uintptr_t>(strict) % 64, 0u);
  void* fill = a.allocate(200, 8);
  EXPECT_EQ(fa.liveBlocks(), 3);    // two outside, the block
  void* over = a.allocate(100, 8);  // the block is full
  EXPECT_EQ(fa.liveBlocks(), 4);
  // A block outside stays outside when it is resized.
  void* grown = a.resize(big, 300, 600, 8);
  ASSERT_NE(grown, nullptr);
  for (auto [p, n, al] : {std::tuple{grown, size_t{600}, size_t{8}},
                          {strict, 8, 64},
                          {over, 100, 8},
                          {fill, 200, 8}}) {
    a.release(p, n, al);
  }
  EXPECT_EQ(fa.liveBlocks(), 1);  // the block, until the arena goes
}

TEST(ScratchArenaTest, ResizeKeepsTheContentsInPlaceOrMoved) {
  FailingAllocator fa;
  ScratchArena arena(fa.handle(), 1024);
  const Allocator a = arena.handle();
  auto* p = static_cast<uint8_t*>(a.allocate(16, 1));
  std::memset(p, 0xAB, 16);
  auto* q = static_cast<uint8_t*>(a.allocate(16, 1));
  std::memset(q, 0xCD, 16);
  // The newest grows where it is.
  EXPECT_EQ(a.resize(q, 16, 64, 1), q);
  // An older piece moves, after the newest.
  auto* moved = static_cast<uint8_t*>(a.resize(p, 16, 32, 1));
  ASSERT_NE(moved, nullptr);
  EXPECT_GE(moved, q + 64);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(moved[i], 0xAB);
    EXPECT_EQ(q[i], 0xCD);
  }
  // Growing past the block moves the piece to the backing allocator.
  auto* out = static_cast<uint8_t*>(a.resize(moved, 32, 4096, 1));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fa.liveBlocks(), 2);
  EXPECT_EQ(out[15], 0xAB);
  a.release(out, 4096, 1);
  a.release(q, 64, 1);
}

TEST(ScratchArenaTest, FailuresAreTheBackingAllocatorsAndLeaveNothing) {
  FailingAllocator fa;
  {
    ScratchArena arena(fa.handle(), 512);
    const Allocator a = arena.handle();
    fa.failAt(1);
    EXPECT_EQ(a.allocate(8, 8), nullptr);  // the block cannot be had
    void* p = a.allocate(8, 8);            // and is asked for again
    ASSERT_NE(p, nullptr);
    fa.failAt(1);
    EXPECT_EQ(a.allocate(1000, 8), nullptr);  // refused outside
    fa.failAt(1);
    EXPECT_EQ(a.resize(p, 8, 1000, 8), nullptr);  // a move outside refused
    a.release(p, 8, 8);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

// Random allocations, resizes and releases in any order: no piece overlaps
// another (each keeps the pattern written into it), and nothing is left.
TEST(ScratchArenaTest, RandomUseNeverOverlapsPieces) {
  struct Piece {
    uint8_t* p;
    size_t size;
    size_t alignment;
    uint8_t fill;
  };
  std::mt19937 rng(11);
  FailingAllocator fa;
  for (int round = 0; round < 50; ++round) {
    ScratchArena arena(fa.handle(), 64 + rng() % 4000);
    const Allocator a = arena.handle();
    std::vector<Piece> live;
    auto check = [](const Piece& x) {
      for (size_t i = 0; i < x.size; ++i)
        ASSERT_EQ(x.p[i], x.fill);
    };
    for (int op = 0; op < 400; ++op) {
      const int what = rng() % 10;
      if (what < 5 || live.empty()) {
        const size_t alignment = size_t{1} << rng() % 7;
        const size_t size = rng() % 4 == 0 ? 0 : rng() % 700;
        auto* p = static_cast<uint8_t*>(a.allocate(size, alignment));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        const uint8_t fill = static_cast<uint8_t>(rng());
        std::memset(p, fill, size);
        live.push_back({p, size, alignment, fill});
      } else {
        // Mostly the newest, as the tokenizer does, sometimes any.
        const size_t at = rng() % 3 != 0 ? live.size() - 1 : rng() % live.size();
        Piece& x = live[at];
        check(x);
        if (what < 7) {
          const size_t size = rng() % 900;
          auto* p = static_cast<uint8_t*>(a.resize(x.p, x.size, size, x.alignment));
          ASSERT_NE(p, nullptr);
          for (size_t i = 0; i < std::min(size, x.size); ++i)
            ASSERT_EQ(p[i], x.fill);
          std::memset(p, x.fill, size);
          x.p = p;
          x.size = size;
        } else {
          a.release(x.p, x.size, x.alignment);
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    }
    for (const Piece& x : live)
      check(x);
    while (!live.empty()) {
      a.release(live.back().p, live.back().size, live.back().alignment);
      live.pop_back();
    }
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

}  // namespace
}  // namespace qn
