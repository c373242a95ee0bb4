#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vex {

// Where an arena or a budget array gets its memory: a context and two
// operations, so a command's budget can be charged for it. allocate returns
// null when the memory cannot be had.
struct BlockSource {
  void* context = nullptr;
  void* (*allocate)(void* context, size_t bytes) = nullptr;
  void (*release)(void* context, void* block, size_t bytes) = nullptr;
  // Optional: moves a block to a larger size keeping its contents, where the
  // source can do it without copying (a remapping); null when refused, the
  // block then stays as it was.
  void* (*reallocate)(void* context, void* block, size_t bytes, size_t newBytes) = nullptr;
  // Optional: how many bytes to ask for a block that must hold `bytes` and
  // is about to be filled (at least `bytes`; see BudgetAllocator::blockLength).
  size_t (*blockLength)(void* context, size_t bytes) = nullptr;
};

// Asks for huge pages behind the whole 2 MiB pages of a large block that is
// about to be filled front to back, which saves most of its page faults.
// Only advice: nothing changes when the system declines.
void adviseHugePages(void* memory, size_t size);

// The plain heap, ungoverned.
BlockSource heapBlockSource();

// A bump allocator over blocks from a BlockSource, released as a whole.
// Moving it keeps every allocation where it is.
class Arena {
 public:
  explicit Arena(BlockSource source = heapBlockSource()) : source_(source) {}
  Arena(Arena&& other) noexcept { *this = std::move(other); }
  Arena& operator=(Arena&& other) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { releaseAll(); }

  // Null when the source refuses a new block.
  void* allocate(size_t bytes, size_t alignment);
  // Makes the next block hold at least `bytes` (up to the largest block the
  // arena grows to), for a caller that expects to allocate about that much:
  // one large block fills faster than many small ones.
  void expectBytes(size_t bytes);
  // Gives back the end of the most recent allocation when it shrank.
  void shrinkLast(void* block, size_t oldBytes, size_t newBytes);
  void releaseAll();
  // Bytes taken from the source, block headers included.
  uint64_t reservedBytes() const { return reserved_; }

 private:
  struct Block {
    Block* next;
    size_t size;
  };
  BlockSource source_;
  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t nextBlockSize_ = 64 * 1024;
  uint64_t reserved_ = 0;
};

}  // namespace vex
