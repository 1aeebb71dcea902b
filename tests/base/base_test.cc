// The shared machinery: growable lists, the failing allocator the other tests
// rely on, and the invariant report.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/check.h"
#include "base/error.h"
#include "base/list.h"
#include "quennel_ffi/allocator.h"
#include "support/failing_allocator.h"

namespace qn {
namespace {

using testing::FailingAllocator;

// A non-trivial element: owns a block of its own through the allocator, so a
// lost destructor or a bitwise copy shows up as a leak or a double free.
struct Owner {
  Owner(Allocator a, int v) : items(a) { QN_CHECK(items.append(v).has_value()); }
  int value() const { return items[0]; }
  List<int> items;
};
static_assert(!std::is_trivially_copyable_v<Owner>);

TEST(FailingAllocatorTest, FailsExactlyTheKthAttemptAndCountsLiveBlocks) {
  FailingAllocator fa;
  Allocator a = fa.handle();
  fa.failAt(3);
  void* p1 = a.allocate(16, 8);
  void* p2 = a.allocate(8, 8);
  EXPECT_EQ(a.resize(p2, 8, 32, 8), nullptr);  // the third attempt
  void* p3 = a.resize(p2, 8, 32, 8);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(fa.attempts(), 4u);
  EXPECT_EQ(fa.failures(), 1u);
  EXPECT_EQ(fa.liveBlocks(), 2);
  EXPECT_EQ(fa.liveBytes(), 48);

  fa.failAt(2, /*sticky=*/true);
  void* p4 = a.allocate(1, 1);
  EXPECT_EQ(a.allocate(1, 1), nullptr);
  EXPECT_EQ(a.allocate(1, 1), nullptr);
  fa.neverFail();
  void* p5 = a.allocate(1, 1);
  ASSERT_NE(p4, nullptr);
  ASSERT_NE(p5, nullptr);

  a.release(p1, 16, 8);
  a.release(p3, 32, 8);
  a.release(p4, 1, 1);
  a.release(p5, 1, 1);
  EXPECT_EQ(fa.liveBlocks(), 0);
  EXPECT_EQ(fa.liveBytes(), 0);
}

TEST(FailingAllocatorTest, ScopedProcessAllocatorSwapsAndRestores) {
  const Allocator before = ffi::allocator;
  FailingAllocator fa;
  {
    testing::ScopedProcessAllocator scope(fa);
    EXPECT_EQ(ffi::allocator.ctx, &fa);
    void* p = ffi::allocator.allocate(4, 4);
    ffi::allocator.release(p, 4, 4);
  }
  EXPECT_EQ(fa.attempts(), 1u);
  EXPECT_EQ(ffi::allocator.ctx, before.ctx);
  EXPECT_EQ(ffi::allocator.ops, before.ops);
}

TEST(ListTest, AppendGrowsAndKeepsEveryElement) {
  FailingAllocator fa;
  {
    List<uint32_t> list(fa.handle());
    EXPECT_EQ(fa.attempts(), 0u);  // an empty list owns nothing
    size_t last_capacity = 0;
    uint64_t growths = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
      ASSERT_TRUE(list.append(i * 7));
      ASSERT_GE(list.capacity(), list.size());
      if (list.capacity() != last_capacity) {
        ++growths;
        last_capacity = list.capacity();
      }
    }
    // Growth is geometric: one allocation per capacity step, not per element.
    EXPECT_EQ(fa.attempts(), growths);
    EXPECT_LT(growths, 12u);
    ASSERT_EQ(list.size(), 1000u);
    for (uint32_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(list[i], i * 7);
    }
    EXPECT_EQ(fa.liveBlocks(), 1);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

// A failed append or appendAll leaves size, capacity, storage and contents as
// they were, for the resize path (trivial elements) and the allocate-and-move
// path (non-trivial elements) alike.
TEST(ListTest, FailedAppendLeavesTheListExactlyAsItWas) {
  FailingAllocator fa;
  {
    List<uint32_t> empty(fa.handle());
    fa.failAt(1);
    EXPECT_EQ(empty.append(1u).error(), Error::OutOfMemory);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    EXPECT_EQ(empty.data(), nullptr);

    List<uint32_t> full(fa.handle());
    fa.neverFail();
    while (full.size() < 4 || full.size() < full.capacity()) {
      ASSERT_TRUE(full.append(static_cast<uint32_t>(full.size())));
    }
    const uint32_t* data = full.data();
    const size_t size = full.size();
    const size_t capacity = full.capacity();
    const uint32_t more[3] = {7, 8, 9};
    fa.failAt(1);
    EXPECT_EQ(full.append(99u).error(), Error::OutOfMemory);
    fa.failAt(1);
    EXPECT_EQ(full.appendAll(more).error(), Error::OutOfMemory);
    EXPECT_EQ(full.data(), data);
    EXPECT_EQ(full.size(), size);
    EXPECT_EQ(full.capacity(), capacity);
    for (size_t i = 0; i < size; ++i) {
      EXPECT_EQ(full[i], i);
    }

    List<Owner> owners(fa.handle());
    fa.neverFail();
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(owners.append(Owner(fa.handle(), i)));
    }
    ASSERT_EQ(owners.capacity(), 4u);
    const int64_t live = fa.liveBlocks();
    Owner extra(fa.handle(), 42);
    fa.failAt(1);
    EXPECT_EQ(owners.append(std::move(extra)).error(), Error::OutOfMemory);
    EXPECT_EQ(extra.value(), 42);  // not moved from on failure
    EXPECT_EQ(owners.size(), 4u);
    EXPECT_EQ(fa.liveBlocks(), live + 1);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(owners[i].value(), i);
    }
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ListTest, AppendAllIsWholeWithOneExactReservation) {
  FailingAllocator fa;
  List<uint32_t> list(fa.handle());
  const uint32_t src[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(list.appendAll(src));
  EXPECT_EQ(fa.attempts(), 1u);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list.capacity(), 5u);
  ASSERT_TRUE(list.appendAll(std::span<const uint32_t>()));
  EXPECT_EQ(fa.attempts(), 1u);  // nothing to copy, nothing allocated
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(list[i], i + 1);
  }
}

// Growing moves the storage; an element of the list itself must still be
// copied correctly.
TEST(ListTest, AppendOfItsOwnElementsSurvivesGrowth) {
  FailingAllocator fa;
  {
    List<uint32_t> list(fa.handle());
    for (uint32_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(list.append(i + 10));
    }
    ASSERT_EQ(list.size(), list.capacity());
    ASSERT_TRUE(list.append(list[1]));
    ASSERT_EQ(list.back(), 11u);
    ASSERT_TRUE(list.appendAll(list.span()));
    ASSERT_EQ(list.size(), 10u);
    const uint32_t want[10] = {10, 11, 12, 13, 11, 10, 11, 12, 13, 11};
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(list[i], want[i]) << i;
    }

    List<Owner> owners(fa.handle());
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(owners.append(Owner(fa.handle(), i)));
    }
    ASSERT_TRUE(owners.append(std::move(owners[2])));
    EXPECT_EQ(owners.back().value(), 2);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ListTest, IsMoveOnlyAndMovesOwnership) {
  static_assert(!std::is_copy_constructible_v<List<int>>);
  static_assert(!std::is_copy_assignable_v<List<int>>);
  static_assert(!std::is_copy_constructible_v<RawList<int>>);
  static_assert(std::is_nothrow_move_constructible_v<List<int>>);
  FailingAllocator fa;
  {
    List<int> a(fa.handle());
    ASSERT_TRUE(a.append(1));
    const int* storage = a.data();
    List<int> b(std::move(a));
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.data(), nullptr);

    List<int> c(fa.handle());
    ASSERT_TRUE(c.append(2));
    EXPECT_EQ(fa.liveBlocks(), 2);
    c = std::move(b);  // c's own block is released, b's is taken over
    EXPECT_EQ(fa.liveBlocks(), 1);
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c[0], 1);

    RawList<int, uint32_t> raw;
    ASSERT_TRUE(raw.append(fa.handle(), 5));
    RawList<int, uint32_t> raw2(std::move(raw));
    EXPECT_TRUE(raw.empty());
    EXPECT_EQ(raw2[0], 5);
    raw2.release(fa.handle());
    EXPECT_EQ(raw2.data(), nullptr);
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

// Elements that own memory are moved on growth, destroyed by clear() and by
// the list's destructor; nothing is copied bitwise or leaked.
TEST(ListTest, NonTrivialElementsAreMovedAndDestroyed) {
  FailingAllocator fa;
  {
    List<Owner> owners(fa.handle());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(owners.append(Owner(fa.handle(), i)));
    }
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(owners[i].value(), i);
    }
    EXPECT_EQ(fa.liveBlocks(), 101);
    owners.clear();
    EXPECT_EQ(fa.liveBlocks(), 1);  // storage kept
    EXPECT_GE(owners.capacity(), 100u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(owners.append(Owner(fa.handle(), i)));
    }
  }
  EXPECT_EQ(fa.liveBlocks(), 0);
}

TEST(ListTest, ReserveMakesRoomWithoutFurtherAllocation) {
  FailingAllocator fa;
  List<uint32_t> list(fa.handle());
  ASSERT_TRUE(list.reserve(50));
  ASSERT_TRUE(list.reserve(10));
  EXPECT_EQ(fa.attempts(), 1u);
  fa.failAt(1, /*sticky=*/true);
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(list.append(i));
  }
  EXPECT_EQ(list.append(50u).error(), Error::OutOfMemory);
  EXPECT_EQ(list.size(), 50u);
}

// The room given out is the reserved room past the elements, which stay;
// asking for more than is reserved aborts instead of growing.
TEST(ListTest, ExtendWithinCapacityHandsOutReservedRoom) {
  FailingAllocator fa;
  List<uint32_t> list(fa.handle());
  ASSERT_TRUE(list.reserve(8));
  ASSERT_TRUE(list.append(7u));
  uint32_t* room = list.extendWithinCapacity(3);
  EXPECT_EQ(room, list.data() + 1);
  for (uint32_t i = 0; i < 3; ++i)
    room[i] = 10 + i;
  EXPECT_EQ(list.extendWithinCapacity(0), list.data() + 4);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], 7u);
  EXPECT_EQ(list[3], 12u);
  EXPECT_EQ(fa.attempts(), 1u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)list.extendWithinCapacity(5), "internal invariant violated");
}

Result<int> half(int v) {
  if (v % 2 != 0) return fail(Error::Io);
  return v / 2;
}

Result<int> quarter(int v) {
  QN_TRY(half(v));
  auto h = half(v);
  QN_TRY(half(*h));
  return *half(*h);
}

TEST(ErrorTest, TryPassesTheFirstErrorUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(3).error(), Error::Io);
  EXPECT_EQ(quarter(6).error(), Error::Io);
}

using CheckDeathTest = ::testing::Test;

// The report names what failed, where (the caller's file and line) and ends
// in a stack trace.
TEST_F(CheckDeathTest, ViolatedInvariantsReportAndAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int three = 3;
  EXPECT_DEATH(QN_CHECK(three < 2),
               "internal invariant violated: three < 2.*base_test\\.cc:[0-9]+.*stack trace");
  EXPECT_DEATH((void)check::narrow<uint8_t>(three * 100),
               "internal invariant violated: narrowing.*base_test\\.cc:[0-9]+.*stack trace");
  EXPECT_DEATH((void)check::narrow<uint32_t>(-1), "internal invariant violated: narrowing");
  EXPECT_EQ(check::narrow<uint8_t>(255), 255);

  FailingAllocator fa;
  List<int> list(fa.handle());
  ASSERT_TRUE(list.append(1));
  EXPECT_DEATH((void)list[1], "internal invariant violated: i < size_");
}

}  // namespace
}  // namespace qn
