/*
 * Tracks memory and spool bytes against fixed limits and hands out heap blocks whose sizes are
 * charged to the memory count. Allocate, reserve and remap refuse any request larger than the room
 * left, and the memory paths set the exceeded flag when they do; charge also raises the recorded
 * peak. Free, release and shrink subtract the length the caller states, so callers must pass back
 * the length they were charged for. BudgetBuffer grows a byte buffer through the allocator when it
 * has one and through plain malloc/realloc when it does not, keeping its capacity equal to the
 * charged size.
 */
#include "pipeline/budget_allocator.h"

#include <cstdlib>
#include <cstring>

namespace vex {
namespace {

// Alignments that malloc already guarantees go to malloc. Larger ones use aligned_alloc, which
// needs a size that is a multiple of the alignment, so the length is rounded up: 100 bytes at
// alignment 64 becomes 128. A zero length is raised to 1 byte, or to one alignment unit, so a
// zero-length request still gets a real block.
void* heapAllocate(size_t length, size_t alignment) {
  if (alignment <= alignof(std::max_align_t)) return std::malloc(length == 0 ? 1 : length);
  size_t rounded = (length + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

}  // namespace

// Both limits must be non-zero, and each zero limit is reported as its own error instead of
// producing an allocator with no room.
Result<BudgetAllocator> BudgetAllocator::create(uint64_t memoryLimit, uint64_t spoolLimit) {
  if (memoryLimit == 0) return ErrorCode::InvalidMemoryLimit;
  if (spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  return BudgetAllocator(memoryLimit, spoolLimit);
}

// Adds to the memory count and keeps the peak at the highest count seen. The limit is not checked
// here, so callers check room first.
void BudgetAllocator::charge(uint64_t bytes) {
  memoryUsed_ += bytes;
  if (memoryUsed_ > memoryPeak_) memoryPeak_ = memoryUsed_;
}

// A request larger than the room left is refused without touching the heap and marks the budget
// exceeded. A heap failure returns null without charging anything or setting the flag.
void* BudgetAllocator::allocate(size_t length, size_t alignment) {
  if (length > memoryRoom()) {
    exceeded_ = true;
    return nullptr;
  }
  void* block = heapAllocate(length, alignment);
  if (block == nullptr) return nullptr;
  charge(length);
  return block;
}

// Growth is always refused, and it sets the exceeded flag only when the extra bytes would not fit.
// A shrink from 100 to 60 bytes subtracts 40 from the count.
bool BudgetAllocator::resize(void* block, size_t length, size_t, size_t newLength) {
  // The heap cannot grow a block in place portably; only shrinking succeeds,
  // and it keeps the block where it is.
  if (newLength > length) {
    if (newLength - length > memoryRoom()) exceeded_ = true;
    return false;
  }
  (void)block;
  memoryUsed_ -= length - newLength;
  return true;
}

// Growth is checked against room before the heap is touched. Over-aligned blocks cannot use
// realloc, so they are copied into a fresh aligned block, taking the smaller of the two lengths,
// and the old block is freed. On any failure the old block stays valid and the count is unchanged.
void* BudgetAllocator::remap(void* block, size_t length, size_t alignment, size_t newLength) {
  if (newLength > length && newLength - length > memoryRoom()) {
    exceeded_ = true;
    return nullptr;
  }
  void* moved;
  if (alignment <= alignof(std::max_align_t)) {
    moved = std::realloc(block, newLength == 0 ? 1 : newLength);
  } else {
    moved = heapAllocate(newLength, alignment);
    if (moved != nullptr) {
      std::memcpy(moved, block, length < newLength ? length : newLength);
      std::free(block);
    }
  }
  if (moved == nullptr) return nullptr;
  if (newLength > length) charge(newLength - length);
  else memoryUsed_ -= length - newLength;
  return moved;
}

// Null is ignored and nothing is credited back; otherwise the stated length is returned to the
// count.
void BudgetAllocator::free(void* block, size_t length, size_t) {
  if (block == nullptr) return;
  std::free(block);
  memoryUsed_ -= length;
}

// Charges bytes without allocating, for memory the caller manages itself. Exceeding the room sets
// the exceeded flag, as allocate does.
Status BudgetAllocator::reserveMemory(uint64_t bytes) {
  if (bytes > memoryRoom()) {
    exceeded_ = true;
    return ErrorCode::MemoryBudgetExceeded;
  }
  charge(bytes);
  return {};
}

void BudgetAllocator::releaseMemory(uint64_t bytes) { memoryUsed_ -= bytes; }

// Spool bytes have their own count and peak, and a refusal here does not set the exceeded flag.
Status BudgetAllocator::reserveSpool(uint64_t bytes) {
  if (bytes > spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  spoolUsed_ += bytes;
  if (spoolUsed_ > spoolPeak_) spoolPeak_ = spoolUsed_;
  return {};
}

void BudgetAllocator::releaseSpool(uint64_t bytes) { spoolUsed_ -= bytes; }

// A null budget means ungoverned: the reservation succeeds and nothing is counted.
Status reserveGovernedMemory(BudgetAllocator* budget, uint64_t bytes) {
  if (budget == nullptr) return {};
  return budget->reserveMemory(bytes);
}

void releaseGovernedMemory(BudgetAllocator* budget, uint64_t bytes) {
  if (budget != nullptr) budget->releaseMemory(bytes);
}

// The budget is charged before the reservation object exists, so a failed charge leaves nothing to
// release.
Result<MemoryReservation> MemoryReservation::make(BudgetAllocator* budget, uint64_t bytes) {
  VEX_TRY(reserveGovernedMemory(budget, bytes));
  MemoryReservation reservation;
  reservation.budget_ = budget;
  reservation.bytes_ = bytes;
  return reservation;
}

// Starts empty and sizes to exactly `size` bytes, so the capacity equals the request with no
// growth slack.
Result<BudgetBuffer> BudgetBuffer::allocate(BudgetAllocator* budget, size_t size) {
  BudgetBuffer buffer(budget);
  VEX_TRY(buffer.resize(size));
  return buffer;
}

// Releases this buffer's own block first, then takes the other's block and leaves the other empty,
// so the block has one owner.
BudgetBuffer& BudgetBuffer::operator=(BudgetBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Never shrinks. Budgeted blocks are 16-byte aligned, and data_ and capacity_ change only once the
// new block exists, so a failure leaves the old contents in place.
Status BudgetBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return {};
  void* block;
  if (data_ == nullptr) {
    block = budget_ ? budget_->allocate(capacity, 16) : std::malloc(capacity);
  } else {
    block = budget_ ? budget_->remap(data_, capacity_, 16, capacity) : std::realloc(data_, capacity);
  }
  if (block == nullptr) return ErrorCode::OutOfMemory;
  data_ = static_cast<char*>(block);
  capacity_ = capacity;
  return {};
}

Status BudgetBuffer::resize(size_t size) {
  VEX_TRY(reserve(size));
  size_ = size;
  return {};
}

// Growth starts at 4096 bytes and then adds half again: capacity 8192 grows to 12288. When the
// required size is larger than that, the required size is used instead.
Status BudgetBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (size_ + bytes.size() > capacity_) {
    size_t grown = capacity_ < 4096 ? 4096 : capacity_ + capacity_ / 2;
    size_t wanted = size_ + bytes.size();
    // Near the limit, ask for exactly what is needed rather than fail on slack.
    if (budget_ && grown > wanted && grown - capacity_ > budget_->memoryRoom()) grown = wanted;
    VEX_TRY(reserve(grown > wanted ? grown : wanted));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

// Returns quietly when there is nothing to trim or the remap fails. An empty buffer keeps its
// block rather than remapping to zero bytes.
void BudgetBuffer::shrinkToFit() {
  if (data_ == nullptr || size_ == capacity_ || size_ == 0) return;
  void* block = budget_ ? budget_->remap(data_, capacity_, 16, size_) : std::realloc(data_, size_);
  if (block == nullptr) return;
  data_ = static_cast<char*>(block);
  capacity_ = size_;
}

// Returns the whole capacity to the budget, matching what allocate and remap charged for it.
void BudgetBuffer::reset() {
  if (data_ != nullptr) {
    if (budget_) budget_->free(data_, capacity_, 16);
    else std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace vex
