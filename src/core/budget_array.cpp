/*
 * Adapts a BudgetAllocator to a BlockSource. Each hook casts the context back to the budget and
 * passes a fixed 16-byte alignment, the most BudgetArray admits.
 */
#include "core/budget_array.h"

namespace vex {
namespace {

void* budgetAllocate(void* context, size_t bytes) {
  return static_cast<BudgetAllocator*>(context)->allocate(bytes, 16);
}

void budgetRelease(void* context, void* block, size_t bytes) {
  static_cast<BudgetAllocator*>(context)->free(block, bytes, 16);
}

// Growth goes through remap, which may move the block; a null result leaves the old block intact.
void* budgetReallocate(void* context, void* block, size_t bytes, size_t newBytes) {
  return static_cast<BudgetAllocator*>(context)->remap(block, bytes, 16, newBytes);
}

size_t budgetBlockLength(void* context, size_t bytes) {
  return static_cast<BudgetAllocator*>(context)->blockLength(bytes);
}

}  // namespace

BlockSource budgetBlockSource(BudgetAllocator* budget) {
  if (budget == nullptr) return heapBlockSource();
  return BlockSource{budget, budgetAllocate, budgetRelease, budgetReallocate, budgetBlockLength};
}

}  // namespace vex
