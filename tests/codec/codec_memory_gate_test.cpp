/*
 * Exercises the gate that codec allocations pass through: allocCodecMemory and freeCodecMemory
 * charge and release each block against gate.used under the limit given at construction, pass the
 * real work to a parent allocator and leave the latest failure in gate.error. CountingParent is
 * the parent in most tests; it counts allocations and frees, can refuse, and can check that freed
 * blocks come back zeroed. The Locked calls let threads share one gate through its lock field.
 */
#include "codec/codec_memory_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/test_parent_allocator.h"

namespace vex {
namespace {

using testing::CountingParent;

TEST(CodecMemoryGate, ZeroByteRequestGetsAnAlignedSeventeenByteBlock) {
  CountingParent parent;
  CodecMemoryGate gate(parent.interface(), 1024);
  void* pointer = allocCodecMemory(&gate, 0);
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % 16, 0u);
  // Each block is charged its size plus a 16-byte header, as the 84 + 16 case below shows, and a
  // zero-byte request is charged as one byte: 1 + 16 = 17.
  EXPECT_EQ(gate.used, 17u);
  freeCodecMemory(&gate, pointer);
  EXPECT_EQ(gate.used, 0u);
  freeCodecMemory(&gate, nullptr);
  EXPECT_EQ(gate.error, ErrorCode::None);
}

TEST(CodecMemoryGate, FreedBlocksReachTheParentWiped) {
  CountingParent parent;
  // With expectWiped set, the parent raises sawDirtyFree if any block handed back to it still
  // holds a nonzero byte.
  parent.expectWiped = true;
  CodecMemoryGate gate(parent.interface(), 1 << 20);
  std::vector<void*> blocks;
  for (size_t size : {1u, 100u, 4096u, 300000u}) {
    void* pointer = allocCodecMemory(&gate, size);
    ASSERT_NE(pointer, nullptr);
    std::memset(pointer, 0xA5, size);
    blocks.push_back(pointer);
  }
  for (void* pointer : blocks) freeCodecMemory(&gate, pointer);
  EXPECT_EQ(parent.frees, 4);
  EXPECT_FALSE(parent.sawDirtyFree);
  EXPECT_EQ(gate.used, 0u);
}

TEST(CodecMemoryGate, HeapBlocksOfManyPagesReadAsZerosAfterTheWipe) {
  // Unaligned start and end, so both the dropped pages and the edges count.
  const size_t length = (3 << 20) + 123;
  // Starting seven bytes past the malloc result puts the block off any 8-byte boundary.
  auto* storage = static_cast<unsigned char*>(std::malloc(length + 7));
  unsigned char* block = storage + 7;
  std::memset(block, 0xCC, length);
  wipeFreedBlock(heapAllocator(), block, length);
  size_t dirty = 0;
  for (size_t i = 0; i < length; ++i) dirty += block[i] != 0;
  EXPECT_EQ(dirty, 0u);
  std::free(storage);
}

TEST(CodecMemoryGate, RefusalsRecordTheirCause) {
  CountingParent parent;
  CodecMemoryGate gate(parent.interface(), 100);

  // SIZE_MAX / 2 times 3 does not fit in size_t; the product is refused as over budget instead of
  // wrapping to a small size.
  EXPECT_EQ(allocCodecMemoryArray(&gate, SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(gate.error, ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(allocCodecMemory(&gate, SIZE_MAX - 8), nullptr) << "size plus header overflows";
  EXPECT_EQ(parent.allocations, 0);

  void* fits = allocCodecMemoryArray(&gate, 4, 21);  // 84 + 16 = the whole limit
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(gate.used, 100u);
  EXPECT_EQ(allocCodecMemory(&gate, 1), nullptr);
  EXPECT_EQ(parent.allocations, 1) << "a request past the limit never reaches the parent";
  freeCodecMemory(&gate, fits);

  parent.refuse = true;
  EXPECT_EQ(allocCodecMemory(&gate, 8), nullptr);
  EXPECT_EQ(gate.error, ErrorCode::OutOfMemory);
  parent.refuse = false;
  void* later = allocCodecMemory(&gate, 8);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(gate.error, ErrorCode::OutOfMemory) << "a success does not clear the latest failure";
  freeCodecMemory(&gate, later);
  EXPECT_EQ(gate.used, 0u);
}

TEST(CodecMemoryGate, LockedCallbacksSerialiseTwoThreads) {
  CodecMemoryGate gate(heapAllocator(), 64 << 20);
  auto churn = [&gate] {
    for (int i = 0; i < 20000; ++i) {
      void* pointer = allocCodecMemoryLocked(&gate, 32 + i % 200);
      ASSERT_NE(pointer, nullptr);
      freeCodecMemoryLocked(&gate, pointer);
    }
    freeCodecMemoryLocked(&gate, nullptr);
  };
  std::thread other(churn);
  churn();
  other.join();
  EXPECT_EQ(gate.used, 0u);
  // Zero means the last holder released the lock.
  EXPECT_EQ(gate.lock.load(), 0);
}

TEST(CodecMemoryGate, DrawsOnTheBudgetsParent) {
  CountingParent parent;
  BudgetAllocator budget(1000, 1, parent.interface());
  EXPECT_EQ(codecGateParent(&budget).context, &parent);
  // Without a budget the gate falls back to the heap allocator.
  EXPECT_EQ(codecGateParent(nullptr).ops, heapAllocator().ops);
}

}  // namespace
}  // namespace vex
