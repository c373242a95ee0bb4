/*
 * Exercises the budget allocator, which charges memory and spool use against two separate limits,
 * and the buffer, array, reservation and arena helpers built on it. A counting parent allocator
 * records how often it is asked. That shows a request past the room is refused before the parent
 * is called, and that a parent refusal changes no count. Most cases check that memoryUsed returns
 * to zero once blocks are freed or their owners leave scope. The peak keeps the highest charge,
 * including the moment an old and a new block live together during growth.
 */
#include "core/budget_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/arena.h"
#include "core/budget_array.h"
#include "support/test_parent_allocator.h"

namespace vex {
namespace {

using testing::CountingParent;

TEST(BudgetAllocator, RefusesPastTheRoomWithoutAskingTheParent) {
  CountingParent parent;
  // The memory limit comes first and the spool limit second. A spool limit of 1 leaves the spool
  // side unused here.
  BudgetAllocator budget(100, 1, parent.interface());
  // A request for exactly the limit is allowed: used plus asked may equal the room.
  void* exact = budget.allocate(100);
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(budget.memoryUsed(), 100u);
  EXPECT_FALSE(budget.exceeded());
  budget.free(exact, 100);

  ASSERT_NE(budget.allocate(60), nullptr) << "leaves room 40";
  int callsBefore = parent.allocations;
  // 41 is one byte past the 40 left.
  EXPECT_EQ(budget.allocate(41), nullptr);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(parent.allocations, callsBefore);
  EXPECT_EQ(budget.memoryUsed(), 60u);
}

TEST(BudgetAllocator, ParentRefusalChangesNothing) {
  CountingParent parent;
  BudgetAllocator budget(100, 1, parent.interface());
  parent.refuse = true;
  // A parent refusal is no budget overrun. exceeded stays false, so reportedError passes
  // OutOfMemory through unchanged.
  EXPECT_EQ(budget.allocate(10), nullptr);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_EQ(budget.memoryPeak(), 0u);
  EXPECT_FALSE(budget.exceeded());
  EXPECT_EQ(budget.reportedError(ErrorCode::OutOfMemory), ErrorCode::OutOfMemory);
}

TEST(BudgetAllocator, PeakStaysWhenMemoryIsFreed) {
  BudgetAllocator budget(100, 1);
  void* ten = budget.allocate(10);
  budget.free(ten, 10);
  void* four = budget.allocate(4);
  EXPECT_EQ(budget.memoryUsed(), 4u);
  // The peak still holds the 10 bytes freed before the 4-byte block was taken.
  EXPECT_EQ(budget.memoryPeak(), 10u);
  budget.free(four, 4);
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetAllocator, ShrinkReachesTheParentEvenWhenFull) {
  CountingParent parent;
  BudgetAllocator budget(64, 1, parent.interface());
  void* block = budget.allocate(64);
  ASSERT_NE(block, nullptr);
  // Growing in place to 65 would pass the 64-byte limit, so the resize fails and exceeded is set.
  EXPECT_FALSE(budget.resize(block, 64, 16, 65)) << "no room to grow";
  EXPECT_TRUE(budget.exceeded());
  int resizesBefore = parent.resizes;
  // Shrinking needs no room, so it reaches the parent even with the budget full and marked
  // exceeded.
  EXPECT_TRUE(budget.resize(block, 64, 16, 40));
  EXPECT_EQ(parent.resizes, resizesBefore + 1);
  EXPECT_EQ(budget.memoryUsed(), 40u);
  block = budget.remap(block, 40, 16, 8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(budget.memoryUsed(), 8u);
  EXPECT_EQ(budget.memoryPeak(), 64u);
  // Both blocks live during the move, so the charge is 8 + 56 = 64, which just fits. The peak
  // stays at 64.
  block = budget.remap(block, 8, 16, 56);
  ASSERT_NE(block, nullptr) << "the new block fits beside the old one";
  EXPECT_EQ(budget.memoryUsed(), 56u);
  EXPECT_EQ(budget.memoryPeak(), 64u) << "both blocks counted while they lived together";
  budget.free(block, 56);
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetAllocator, GrowingRemapIsChargedForTheOldAndTheNewBlock) {
  CountingParent parent;
  BudgetAllocator budget(100, 1, parent.interface());
  void* block = budget.allocate(40);
  ASSERT_NE(block, nullptr);
  int allocationsBefore = parent.allocations;
  // A growing remap is charged for both blocks before the parent is asked: 40 + 61 = 101 is over
  // 100. With 60 the sum is exactly 100, which becomes the peak.
  EXPECT_EQ(budget.remap(block, 40, 16, 61), nullptr) << "40 + 61 would not fit while both live";
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(parent.allocations, allocationsBefore) << "refused before the parent is asked";
  EXPECT_EQ(budget.memoryUsed(), 40u);
  block = budget.remap(block, 40, 16, 60);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(budget.memoryUsed(), 60u);
  EXPECT_EQ(budget.memoryPeak(), 100u);
  budget.free(block, 60);
}

TEST(BudgetAllocator, ReservationsOnEachSide) {
  BudgetAllocator budget(100, 50);
  // A spool overrun returns SpoolBudgetExceeded but leaves exceeded, the memory flag, untouched.
  EXPECT_EQ(budget.reserveSpool(51).error(), ErrorCode::SpoolBudgetExceeded);
  EXPECT_FALSE(budget.exceeded()) << "the flag belongs to the memory side";
  ASSERT_TRUE(budget.reserveSpool(50).ok());
  budget.releaseSpool(50);
  EXPECT_EQ(budget.spoolUsed(), 0u);
  EXPECT_EQ(budget.spoolPeak(), 50u);

  // Charges memory without a block. The 100 bytes fill the room, so one more byte fails.
  ASSERT_TRUE(reserveGovernedMemory(&budget, 100).ok());
  EXPECT_EQ(reserveGovernedMemory(&budget, 1).error(), ErrorCode::MemoryBudgetExceeded);
  EXPECT_TRUE(budget.exceeded());
  releaseGovernedMemory(&budget, 100);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  // Once exceeded is set, OutOfMemory is reported as MemoryBudgetExceeded even after the memory is
  // released. CodecFailed passes through unchanged.
  EXPECT_EQ(budget.reportedError(ErrorCode::OutOfMemory), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(budget.reportedError(ErrorCode::CodecFailed), ErrorCode::CodecFailed);

  // Ungoverned code charges nothing.
  EXPECT_TRUE(reserveGovernedMemory(nullptr, UINT64_MAX).ok());
  releaseGovernedMemory(nullptr, UINT64_MAX);
}

TEST(BudgetAllocator, CreationRefusesZeroLimits) {
  EXPECT_EQ(BudgetAllocator::create(0, 1).error(), ErrorCode::InvalidMemoryLimit);
  EXPECT_EQ(BudgetAllocator::create(1, 0).error(), ErrorCode::InvalidSpoolLimit);
  EXPECT_TRUE(BudgetAllocator::create(1, 1).ok());
}

TEST(MemoryReservation, GivesItsChargeBackWhenDropped) {
  BudgetAllocator budget(100, 1);
  {
    // The moved-to reservation holds the single charge of 70, not a second one. It gives the
    // charge back once, when it leaves scope.
    MemoryReservation held = MemoryReservation::make(&budget, 70).take();
    EXPECT_EQ(budget.memoryUsed(), 70u);
    // 31 is more than the 30 bytes left.
    EXPECT_EQ(MemoryReservation::make(&budget, 31).error(), ErrorCode::MemoryBudgetExceeded);
    MemoryReservation moved = std::move(held);
    EXPECT_EQ(budget.memoryUsed(), 70u);
  }
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetBuffer, ChargesItsCapacityAndTrimsExactly) {
  BudgetAllocator budget(1 << 20, 1);
  {
    BudgetBuffer buffer(&budget);
    std::string piece(1000, 'x');
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(buffer.append(piece).ok());
    EXPECT_EQ(buffer.size(), 10000u);
    // The charge follows capacity, not size.
    EXPECT_EQ(budget.memoryUsed(), buffer.capacity());
    ASSERT_TRUE(buffer.shrinkToFit().ok());
    EXPECT_EQ(buffer.capacity(), 10000u);
    EXPECT_EQ(budget.memoryUsed(), 10000u);
    buffer.clear();
    ASSERT_TRUE(buffer.shrinkToFit().ok());
    EXPECT_EQ(buffer.data(), nullptr) << "an empty buffer holds no block";
    EXPECT_EQ(budget.memoryUsed(), 0u);
  }
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetBuffer, GrowsByDoublingAndFailsWhenTheNextStepCannotBeCharged) {
  CountingParent parent;
  BudgetAllocator budget(20000, 1, parent.interface());
  BudgetBuffer buffer(&budget);
  // Appending one byte at a time reaches a capacity of exactly 4096. The next byte doubles it to
  // 8192.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(buffer.append("a").ok());
  EXPECT_EQ(buffer.capacity(), 4096u);
  ASSERT_TRUE(buffer.append("b").ok());
  EXPECT_EQ(buffer.capacity(), 8192u);
  // The peak is 4096 + 8192, since the old block lives while its contents are copied to the new
  // one.
  EXPECT_EQ(budget.memoryPeak(), 4096u + 8192u);
  ASSERT_TRUE(buffer.append(std::string(8192 - 4097, 'c')).ok());
  int allocationsBefore = parent.allocations;
  EXPECT_EQ(buffer.append("d").error(), ErrorCode::OutOfMemory) << "8192 + 16384 is beyond the limit";
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(parent.allocations, allocationsBefore) << "no creeping up to the limit";
  EXPECT_EQ(buffer.size(), 8192u) << "a refused append leaves the contents";
}

// A large buffer or array about to be filled, or an arena's block, takes
// whole 2 MiB pages (huge pages back all of it) and is charged for them,
// while they take at most half the room; near the limit, or for a small
// block, it gets exactly what it asked for, and so does a plain reservation.
TEST(BudgetBlocks, LargeBlocksAboutToBeFilledAreChargedInWholeHugePagesWhileTheRoomAllows) {
  constexpr size_t kMiB = 1 << 20;
  const size_t large = kMiB + kMiB / 2;
  struct Case {
    uint64_t limit;
    size_t bytes;
    size_t granted;
  };
  // Rows in order: 1.5 MiB under 64 MiB is rounded up to 2 MiB, and just under 1 MiB stays exact.
  // 4 MiB is already whole pages. Under a 4 MiB limit, 2 MiB is exactly half the room and is still
  // granted. Under 3 MiB, 2 MiB would pass the 1.5 MiB half, so the exact 1.5 MiB is given. Near
  // the limit, 1.5 MiB plus 4096, the grant is exact.
  const Case cases[] = {{64 * kMiB, large, 2 * kMiB}, {64 * kMiB, kMiB - 1, kMiB - 1},
                        {64 * kMiB, 4 * kMiB, 4 * kMiB}, {4 * kMiB, large, 2 * kMiB},
                        {3 * kMiB, large, large}, {large + 4096, large, large}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.bytes));
    BudgetAllocator budget(c.limit, 1);
    EXPECT_EQ(budget.blockLength(c.bytes), c.granted);
    {
      BudgetBuffer buffer(&budget);
      ASSERT_TRUE(buffer.reserveWholePages(c.bytes).ok());
      EXPECT_EQ(buffer.capacity(), c.granted);
      EXPECT_EQ(budget.memoryUsed(), c.granted);
    }
    {
      BudgetArray<uint64_t> array(&budget);
      // c.bytes / 8 elements of 8 bytes each, so the granted capacity is c.granted / 8 elements.
      ASSERT_TRUE(array.reserveWholePages(c.bytes / 8).ok());
      EXPECT_EQ(array.capacity(), c.granted / 8);
      EXPECT_EQ(budget.memoryUsed(), c.granted / 8 * 8);
    }
    {
      Arena arena(budgetBlockSource(&budget));
      ASSERT_NE(arena.allocate(c.bytes - 32, 16), nullptr) << "with its header and alignment: c.bytes";
      EXPECT_EQ(arena.reservedBytes(), c.granted);
      EXPECT_EQ(budget.memoryUsed(), c.granted);
    }
    EXPECT_EQ(budget.memoryUsed(), 0u);
  }
  BudgetAllocator budget(64 * kMiB, 1);
  BudgetBuffer plain(&budget);
  // A plain reserve gets exactly 1.5 MiB, though the room would allow a whole page.
  ASSERT_TRUE(plain.reserve(large).ok());
  EXPECT_EQ(plain.capacity(), large);
  BudgetArray<uint64_t> array(&budget);
  ASSERT_TRUE(array.reserve(large / 8).ok());
  EXPECT_EQ(array.capacity(), large / 8);
  // One element past capacity makes the array double, not round to pages.
  for (size_t i = 0; i <= large / 8; ++i) ASSERT_TRUE(array.push(i).ok());
  EXPECT_EQ(array.capacity(), large / 8 * 2) << "growth stays a doubling";
}

// A small block that grows large moves to a fresh block on a huge-page
// boundary, with its contents.
TEST(BudgetBlocks, ASmallBufferGrownLargeStartsOnAHugePage) {
  BudgetAllocator budget(64 << 20, 1);
  BudgetBuffer buffer(&budget);
  const std::string text(10000, 'q');
  ASSERT_TRUE(buffer.append(text).ok());
  // 3 MiB rounds up to 4 MiB, two whole pages, and the 10000 bytes already held move into the new
  // block.
  ASSERT_TRUE(buffer.reserveWholePages(3 << 20).ok());
  EXPECT_EQ(buffer.capacity(), size_t{4} << 20);
  // The new block's address is a multiple of 2 MiB.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % (2 << 20), 0u);
  EXPECT_EQ(buffer.view(), text);
  EXPECT_EQ(budget.memoryUsed(), size_t{4} << 20);
}

}  // namespace
}  // namespace vex
