/*
 * Implements the bump arena over a BlockSource and a plain malloc-backed source. Each block starts
 * with a Block header and is pushed onto the blocks_ list; cursor_ and limit_ bound the free space
 * in the current block. nextBlockSize_ doubles from 64 KiB with each new block, and releaseAll
 * returns every block to the source and resets that growth. Move assignment releases the target's
 * blocks before taking over the other arena's.
 */
#include "core/arena.h"

#include <sys/mman.h>

#include <cstdlib>

namespace vex {
namespace {

constexpr size_t kLargestGrowingBlock = 16 * 1024 * 1024;

// malloc(0) may return null, which the arena would read as a failure, so a request of zero is
// raised to 1.
void* heapAllocate(void*, size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void heapRelease(void*, void* block, size_t) { std::free(block); }
void* heapReallocate(void*, void* block, size_t, size_t newBytes) { return std::realloc(block, newBytes); }

}  // namespace

void adviseHugePages(void* memory, size_t size) {
  constexpr uintptr_t kHugePage = 2 * 1024 * 1024;
  if (size < 2 * kHugePage) return;
  // Rounds the start up and the end down to 2 MiB boundaries: a 5 MiB block at the 1 MiB address
  // has 2 MiB through 6 MiB advised, 4 MiB in all.
  uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + size) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

BlockSource heapBlockSource() { return BlockSource{nullptr, heapAllocate, heapRelease, heapReallocate}; }

Arena& Arena::operator=(Arena&& other) noexcept {
  if (this != &other) {
    releaseAll();
    source_ = other.source_;
    blocks_ = std::exchange(other.blocks_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    nextBlockSize_ = std::exchange(other.nextBlockSize_, 64 * 1024);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

void* Arena::allocate(size_t bytes, size_t alignment) {
  // Fast path: the request fits in the current block. A null cursor_ means no block has been taken
  // yet.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(cursor_) + alignment - 1) & ~(uintptr_t{alignment} - 1);
  if (cursor_ != nullptr && aligned <= reinterpret_cast<uintptr_t>(limit_) &&
      bytes <= static_cast<size_t>(reinterpret_cast<uintptr_t>(limit_) - aligned)) {
    cursor_ = reinterpret_cast<char*>(aligned + bytes);
    return reinterpret_cast<void*>(aligned);
  }
  // The header is rounded up to 16 bytes, and needed adds alignment bytes of slack so the aligned
  // start still fits.
  size_t header = (sizeof(Block) + 15) & ~size_t{15};
  if (bytes > SIZE_MAX - header - alignment) return nullptr;
  size_t needed = header + bytes + alignment;
  size_t size = nextBlockSize_ > needed ? nextBlockSize_ : needed;
  // The block has exactly the needed size only when the request is not smaller than the next
  // growth size.
  const bool ownBlock = size == needed;
  // A block is filled before the next is taken, so it may come in whole
  // huge pages; the next block's size does not grow with that rounding.
  if (source_.blockLength != nullptr) size = source_.blockLength(source_.context, size);
  void* memory = source_.allocate(source_.context, size);
  if (memory == nullptr) return nullptr;
  adviseHugePages(memory, size);
  Block* block = static_cast<Block*>(memory);
  block->next = blocks_;
  block->size = size;
  blocks_ = block;
  reserved_ += size;
  // The size doubles from 64 KiB up to 16 MiB and then stays there.
  if (nextBlockSize_ < kLargestGrowingBlock) nextBlockSize_ *= 2;
  char* start = static_cast<char*>(memory) + header;
  aligned = (reinterpret_cast<uintptr_t>(start) + alignment - 1) & ~(uintptr_t{alignment} - 1);
  char* end = static_cast<char*>(memory) + size;
  // An oversized request gets a block of its own; the current block stays open.
  if (ownBlock && cursor_ != nullptr && limit_ - cursor_ > end - reinterpret_cast<char*>(aligned + bytes)) {
    return reinterpret_cast<void*>(aligned);
  }
  cursor_ = reinterpret_cast<char*>(aligned + bytes);
  limit_ = end;
  return reinterpret_cast<void*>(aligned);
}

void Arena::expectBytes(size_t bytes) {
  // Clamped to 16 MiB, and it never lowers a next size that is already larger.
  size_t wanted = bytes < kLargestGrowingBlock ? bytes : kLargestGrowingBlock;
  if (wanted > nextBlockSize_) nextBlockSize_ = wanted;
}

void Arena::shrinkLast(void* block, size_t oldBytes, size_t newBytes) {
  // Only the most recent allocation, which ends at cursor_, can give bytes back; for any other
  // block this does nothing.
  if (static_cast<char*>(block) + oldBytes == cursor_) cursor_ = static_cast<char*>(block) + newBytes;
}

void Arena::releaseAll() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    source_.release(source_.context, blocks_, blocks_->size);
    blocks_ = next;
  }
  cursor_ = limit_ = nullptr;
  reserved_ = 0;
  nextBlockSize_ = 64 * 1024;
}

}  // namespace vex
