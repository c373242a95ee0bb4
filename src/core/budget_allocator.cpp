#include "core/budget_allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "core/arena.h"

namespace vex {
namespace {

// Blocks of 1 MiB or more start on a huge-page boundary and ask for huge
// pages behind the whole 2 MiB pages they hold: every fresh 4 KiB page costs
// a fault when first written, and on some virtual machines that fault costs
// more than filling the page many times. The tail past the last whole page
// keeps small pages, so no block is resident beyond what was asked for and
// charged; a buffer or an array that is about to be filled, and an arena's
// block, may ask for whole pages instead (BudgetAllocator::blockLength), and
// then have no such tail.
// (A block this large is a mapping of its own, given back to the system when
// freed: see keepLargeBlocksMapped.)
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugePagedFrom = 1024 * 1024;

bool needsAlignedHeap(size_t alignment) { return alignment > alignof(std::max_align_t); }

void* allocateHugePaged(size_t length) {
  // posix_memalign, since aligned_alloc takes only lengths that are whole
  // multiples of the alignment (and the sanitizers hold it to that).
  void* block = nullptr;
  if (::posix_memalign(&block, kHugePage, length) != 0) return nullptr;
  const size_t wholePages = length / kHugePage * kHugePage;
  if (wholePages > 0) ::madvise(block, wholePages, MADV_HUGEPAGE);
  return block;
}

void* heapAllocate(void*, size_t length, size_t alignment) {
  if (length >= kHugePagedFrom && alignment <= kHugePage) return allocateHugePaged(length);
  if (!needsAlignedHeap(alignment)) return std::malloc(length == 0 ? 1 : length);
  if (length > SIZE_MAX - alignment) return nullptr;
  size_t rounded = (length + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

// The heap grows no block in place; a shrink keeps the block where it is and
// only its accounted length changes.
bool heapResize(void*, void*, size_t length, size_t, size_t newLength) { return newLength <= length; }

// realloc moves a large (mapped) block by remapping its pages, so the old
// and the new block are never resident together; the grown tail asks for
// huge pages like a fresh large block. A small block that grows large is
// copied into a fresh large block instead, which starts on a huge-page
// boundary as realloc's would not: copying the small block costs less than
// the faults of a large one on small pages.
void* heapRemap(void* context, void* block, size_t length, size_t alignment, size_t newLength) {
  if (!needsAlignedHeap(alignment) && (length >= kHugePagedFrom || newLength < kHugePagedFrom)) {
    void* moved = std::realloc(block, newLength == 0 ? 1 : newLength);
    if (moved != nullptr && newLength >= kHugePagedFrom && newLength > length) adviseHugePages(moved, newLength);
    return moved;
  }
  void* moved = heapAllocate(context, newLength, alignment);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, length < newLength ? length : newLength);
  std::free(block);
  return moved;
}

void heapFree(void*, void* block, size_t, size_t) { std::free(block); }

constexpr AllocatorOps kHeapOps = {heapAllocate, heapResize, heapRemap, heapFree, true};

}  // namespace

AllocatorInterface heapAllocator() { return AllocatorInterface{&kHeapOps, nullptr}; }

void keepLargeBlocksMapped() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHugePagedFrom));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHugePage));
}

size_t BudgetAllocator::blockLength(size_t bytes) const {
  if (bytes < kHugePagedFrom || bytes > SIZE_MAX - kHugePage) return bytes;
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  return whole <= memoryRoom() / 2 ? whole : bytes;
}

Result<BudgetAllocator> BudgetAllocator::create(uint64_t memoryLimit, uint64_t spoolLimit, AllocatorInterface parent) {
  if (memoryLimit == 0) return ErrorCode::InvalidMemoryLimit;
  if (spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  return BudgetAllocator(memoryLimit, spoolLimit, parent);
}

void BudgetAllocator::charge(uint64_t bytes) {
  memoryUsed_ += bytes;
  if (memoryUsed_ > memoryPeak_) memoryPeak_ = memoryUsed_;
}

// Callers never give back more than they charged; the clamp only keeps a
// broken caller from turning the counter into a huge number.
void BudgetAllocator::uncharge(uint64_t bytes) { memoryUsed_ = bytes < memoryUsed_ ? memoryUsed_ - bytes : 0; }

void* BudgetAllocator::allocate(size_t length, size_t alignment) {
  if (length > memoryRoom()) {
    exceeded_ = true;
    return nullptr;
  }
  void* block = parent_.allocate(length, alignment);
  if (block == nullptr) return nullptr;
  charge(length);
  return block;
}

bool BudgetAllocator::resize(void* block, size_t length, size_t alignment, size_t newLength) {
  if (newLength > length && newLength - length > memoryRoom()) {
    exceeded_ = true;
    return false;
  }
  if (!parent_.resize(block, length, alignment, newLength)) return false;
  if (newLength > length) charge(newLength - length);
  else uncharge(length - newLength);
  return true;
}

void* BudgetAllocator::remap(void* block, size_t length, size_t alignment, size_t newLength) {
  // A growing block may move: the old and the new block then live side by
  // side until the copy is done, so the whole new block must fit beside the
  // old one.
  if (newLength > length) {
    if (newLength > memoryRoom()) {
      exceeded_ = true;
      return nullptr;
    }
    if (memoryUsed_ + newLength > memoryPeak_) memoryPeak_ = memoryUsed_ + newLength;
  }
  void* moved = parent_.remap(block, length, alignment, newLength);
  if (moved == nullptr) return nullptr;
  if (newLength > length) charge(newLength - length);
  else uncharge(length - newLength);
  return moved;
}

void BudgetAllocator::free(void* block, size_t length, size_t alignment) {
  if (block == nullptr) return;
  parent_.free(block, length, alignment);
  uncharge(length);
}

Status BudgetAllocator::reserveMemory(uint64_t bytes) {
  if (bytes > memoryRoom()) {
    exceeded_ = true;
    return ErrorCode::MemoryBudgetExceeded;
  }
  charge(bytes);
  return {};
}

void BudgetAllocator::releaseMemory(uint64_t bytes) { uncharge(bytes); }

Status BudgetAllocator::reserveSpool(uint64_t bytes) {
  if (bytes > spoolRoom()) return ErrorCode::SpoolBudgetExceeded;
  spoolUsed_ += bytes;
  if (spoolUsed_ > spoolPeak_) spoolPeak_ = spoolUsed_;
  return {};
}

void BudgetAllocator::releaseSpool(uint64_t bytes) { spoolUsed_ = bytes < spoolUsed_ ? spoolUsed_ - bytes : 0; }

Status reserveGovernedMemory(BudgetAllocator* budget, uint64_t bytes) {
  if (budget == nullptr) return {};
  return budget->reserveMemory(bytes);
}

void releaseGovernedMemory(BudgetAllocator* budget, uint64_t bytes) {
  if (budget != nullptr) budget->releaseMemory(bytes);
}

Result<MemoryReservation> MemoryReservation::make(BudgetAllocator* budget, uint64_t bytes) {
  VEX_TRY(reserveGovernedMemory(budget, bytes));
  MemoryReservation reservation;
  reservation.budget_ = budget;
  reservation.bytes_ = bytes;
  return reservation;
}

namespace {

constexpr size_t kBufferAlignment = 16;

void* bufferAllocate(BudgetAllocator* budget, size_t length) {
  return budget ? budget->allocate(length, kBufferAlignment) : heapAllocator().allocate(length, kBufferAlignment);
}

void* bufferRemap(BudgetAllocator* budget, void* block, size_t length, size_t newLength) {
  return budget ? budget->remap(block, length, kBufferAlignment, newLength)
                : heapAllocator().remap(block, length, kBufferAlignment, newLength);
}

void bufferFree(BudgetAllocator* budget, void* block, size_t length) {
  if (budget) budget->free(block, length, kBufferAlignment);
  else heapAllocator().free(block, length, kBufferAlignment);
}

}  // namespace

Result<BudgetBuffer> BudgetBuffer::allocate(BudgetAllocator* budget, size_t size) {
  BudgetBuffer buffer(budget);
  VEX_TRY(buffer.resize(size));
  return buffer;
}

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

Status BudgetBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return {};
  void* block = data_ == nullptr ? bufferAllocate(budget_, capacity) : bufferRemap(budget_, data_, capacity_, capacity);
  if (block == nullptr) return ErrorCode::OutOfMemory;
  data_ = static_cast<char*>(block);
  capacity_ = capacity;
  return {};
}

Status BudgetBuffer::reserveWholePages(size_t capacity) {
  if (capacity <= capacity_) return {};
  return reserve(budget_ != nullptr ? budget_->blockLength(capacity) : capacity);
}

Status BudgetBuffer::resize(size_t size) {
  VEX_TRY(reserve(size));
  size_ = size;
  return {};
}

Status BudgetBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > SIZE_MAX - size_) return ErrorCode::OutOfMemory;
  size_t wanted = size_ + bytes.size();
  if (wanted > capacity_) {
    // Doubling keeps the copying linear in the final size; when the next
    // step cannot be charged the append fails there, rather than creeping
    // up to the limit one exact-size copy of the whole buffer at a time.
    size_t grown = capacity_ < 4096 ? 4096 : (capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2);
    VEX_TRY(reserve(grown > wanted ? grown : wanted));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

Status BudgetBuffer::shrinkToFit() {
  if (data_ == nullptr || size_ == capacity_) return {};
  if (size_ == 0) {
    reset();
    return {};
  }
  void* block = bufferRemap(budget_, data_, capacity_, size_);
  if (block == nullptr) return ErrorCode::OutOfMemory;
  data_ = static_cast<char*>(block);
  capacity_ = size_;
  return {};
}

Status BudgetBuffer::moveChargeTo(BudgetAllocator* target) {
  if (target == budget_) return {};
  // Both sides must free the block through the same parent.
  assert(budget_ != nullptr && target != nullptr);
  assert(budget_->parent().ops == target->parent().ops && budget_->parent().context == target->parent().context);
  VEX_TRY(target->reserveMemory(capacity_));
  budget_->releaseMemory(capacity_);
  budget_ = target;
  return {};
}

void BudgetBuffer::reset() {
  if (data_ != nullptr) bufferFree(budget_, data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace vex
