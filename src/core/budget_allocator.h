#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace vex {

// An allocator as a context plus a table of operations, so a budget or a codec
// gate can sit on any parent (tests hand in parents that refuse or observe).
struct AllocatorOps {
  void* (*allocate)(void* context, size_t length, size_t alignment);
  // True when the block now has `newLength` bytes where it is.
  bool (*resize)(void* context, void* block, size_t length, size_t alignment, size_t newLength);
  // The block, possibly moved, with `newLength` bytes; null leaves it as it was.
  void* (*remap)(void* context, void* block, size_t length, size_t alignment, size_t newLength);
  void (*free)(void* context, void* block, size_t length, size_t alignment);
  // Blocks are private anonymous memory, so whole pages dropped from them
  // read as zeros afterwards.
  bool anonymousPages;
};

struct AllocatorInterface {
  const AllocatorOps* ops = nullptr;
  void* context = nullptr;

  void* allocate(size_t length, size_t alignment) const { return ops->allocate(context, length, alignment); }
  bool resize(void* block, size_t length, size_t alignment, size_t newLength) const {
    return ops->resize(context, block, length, alignment, newLength);
  }
  void* remap(void* block, size_t length, size_t alignment, size_t newLength) const {
    return ops->remap(context, block, length, alignment, newLength);
  }
  void free(void* block, size_t length, size_t alignment) const { ops->free(context, block, length, alignment); }
};

// The process's thread-safe general-purpose heap.
AllocatorInterface heapAllocator();

// Fixes the heap's thresholds for the whole process; called once at start,
// before any thread exists. Every block of 1 MiB or more becomes a mapping
// of its own that freeing gives back to the system, and at most 2 MiB of
// free space stays at the top of the heap. Left to itself the heap raises
// its mapping threshold after the first large block is freed, and large
// blocks freed later stay resident: memory that no budget counts any more.
void keepLargeBlocksMapped();

// One command's memory and spool budget. Memory is charged by allocations made
// through it and by reservations for memory that codec libraries or worker
// buffers will hold; spool bytes are charged before they are written.
// Used by the command's thread only.
class BudgetAllocator {
 public:
  BudgetAllocator(uint64_t memoryLimit, uint64_t spoolLimit, AllocatorInterface parent = heapAllocator())
      : parent_(parent), memoryLimit_(memoryLimit), spoolLimit_(spoolLimit) {}
  // Refuses a zero memory limit (InvalidMemoryLimit) or spool limit (InvalidSpoolLimit).
  static Result<BudgetAllocator> create(uint64_t memoryLimit, uint64_t spoolLimit,
                                        AllocatorInterface parent = heapAllocator());

  // Null when the request does not fit (the exceeded flag is then set) or the
  // parent refuses it. A growing resize or remap is refused the same way; a
  // growing remap needs room for the whole new block beside the old one,
  // which it may have to copy from. A shrink always reaches the parent.
  void* allocate(size_t length, size_t alignment = 16);
  bool resize(void* block, size_t length, size_t alignment, size_t newLength);
  void* remap(void* block, size_t length, size_t alignment, size_t newLength);
  void free(void* block, size_t length, size_t alignment = 16);
  // The length to ask for a block that must hold `bytes` and is about to be
  // filled: from 1 MiB on, whole 2 MiB pages, which the heap backs with huge
  // pages alone (one fault each instead of one for every 4 KiB), when they
  // take at most half the room left, so that a run near its limit keeps
  // what it needs later; `bytes` otherwise. The rounding is charged like
  // the rest, so what is resident stays what is charged.
  size_t blockLength(size_t bytes) const;

  Status reserveMemory(uint64_t bytes);
  void releaseMemory(uint64_t bytes);
  Status reserveSpool(uint64_t bytes);
  void releaseSpool(uint64_t bytes);

  // Where the bytes come from; codec gates draw on it directly because their
  // reservation already counts what the library takes.
  AllocatorInterface parent() const { return parent_; }
  uint64_t memoryLimit() const { return memoryLimit_; }
  uint64_t memoryUsed() const { return memoryUsed_; }
  uint64_t memoryPeak() const { return memoryPeak_; }
  uint64_t memoryRoom() const { return memoryUsed_ < memoryLimit_ ? memoryLimit_ - memoryUsed_ : 0; }
  uint64_t spoolLimit() const { return spoolLimit_; }
  uint64_t spoolUsed() const { return spoolUsed_; }
  uint64_t spoolPeak() const { return spoolPeak_; }
  uint64_t spoolRoom() const { return spoolUsed_ < spoolLimit_ ? spoolLimit_ - spoolUsed_ : 0; }
  bool exceeded() const { return exceeded_; }

  // A command's failure as reported: OutOfMemory after a refusal for want of
  // room is MemoryBudgetExceeded.
  ErrorCode reportedError(ErrorCode error) const {
    return error == ErrorCode::OutOfMemory && exceeded_ ? ErrorCode::MemoryBudgetExceeded : error;
  }

 private:
  void charge(uint64_t bytes);
  void uncharge(uint64_t bytes);

  AllocatorInterface parent_;
  uint64_t memoryLimit_;
  uint64_t memoryUsed_ = 0;
  uint64_t memoryPeak_ = 0;
  uint64_t spoolLimit_;
  uint64_t spoolUsed_ = 0;
  uint64_t spoolPeak_ = 0;
  bool exceeded_ = false;
};

// Reservations on an optional budget: code running without one is ungoverned
// and charges nothing.
Status reserveGovernedMemory(BudgetAllocator* budget, uint64_t bytes);
void releaseGovernedMemory(BudgetAllocator* budget, uint64_t bytes);

// A reservation given back when it is dropped.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  static Result<MemoryReservation> make(BudgetAllocator* budget, uint64_t bytes);
  MemoryReservation(MemoryReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryReservation& operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryReservation() { release(); }
  void release() {
    releaseGovernedMemory(budget_, bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }
  // Gives back `bytes` of it (at most what it holds) and keeps the rest.
  void shrinkBy(uint64_t bytes) {
    if (bytes > bytes_) bytes = bytes_;
    releaseGovernedMemory(budget_, bytes);
    bytes_ -= bytes;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  BudgetAllocator* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// A byte buffer whose storage is charged to a budget (or to the plain heap
// when there is none) and given back when it is dropped.
class BudgetBuffer {
 public:
  BudgetBuffer() = default;
  explicit BudgetBuffer(BudgetAllocator* budget) : budget_(budget) {}
  // OutOfMemory when the budget or the heap refuses.
  static Result<BudgetBuffer> allocate(BudgetAllocator* budget, size_t size);
  BudgetBuffer(BudgetBuffer&& other) noexcept { *this = std::move(other); }
  BudgetBuffer& operator=(BudgetBuffer&& other) noexcept;
  BudgetBuffer(const BudgetBuffer&) = delete;
  BudgetBuffer& operator=(const BudgetBuffer&) = delete;
  ~BudgetBuffer() { reset(); }

  // Makes room for `capacity` bytes, keeping the contents.
  Status reserve(size_t capacity);
  // The same for a buffer about to be filled whole: its block may be
  // larger (BudgetAllocator::blockLength), so that huge pages back all of it.
  Status reserveWholePages(size_t capacity);
  // Sets the length; growing reserves room (new bytes are unspecified).
  Status resize(size_t size);
  Status append(std::string_view bytes);
  // Gives unused capacity back, so the capacity is exactly the size (an empty
  // buffer holds no block). OutOfMemory when the allocator cannot move it.
  Status shrinkToFit();
  void clear() { size_ = 0; }
  void reset();
  // Moves the charge for the buffer's block onto `target`, a budget over the
  // same parent allocator, leaving the bytes where they are: a buffer made
  // under a short-lived budget can outlive it. MemoryBudgetExceeded when
  // `target` has no room for it; the buffer is then unchanged.
  Status moveChargeTo(BudgetAllocator* target);

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data_, size_); }
  BudgetAllocator* budget() const { return budget_; }

 private:
  BudgetAllocator* budget_ = nullptr;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vex
