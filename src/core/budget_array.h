#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/arena.h"
#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Arena and array memory charged to `budget` (the plain heap when null).
BlockSource budgetBlockSource(BudgetAllocator* budget);

// A growable array of plain records whose storage is charged to a budget
// (the plain heap without one), or comes from any BlockSource. Growth
// reports OutOfMemory instead of throwing, so a budget refusal travels as an
// ordinary error.
template <class T>
class BudgetArray {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 16);

 public:
  explicit BudgetArray(BudgetAllocator* budget = nullptr) : source_(budgetBlockSource(budget)), budget_(budget) {}
  explicit BudgetArray(BlockSource source) : source_(source) {}
  BudgetArray(BudgetArray&& other) noexcept { *this = std::move(other); }
  BudgetArray& operator=(BudgetArray&& other) noexcept {
    if (this != &other) {
      release();
      source_ = other.source_;
      budget_ = other.budget_;
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  BudgetArray(const BudgetArray&) = delete;
  BudgetArray& operator=(const BudgetArray&) = delete;
  ~BudgetArray() { release(); }

  // Makes room for `count` records, keeping the contents.
  Status reserve(size_t count) {
    if (count <= capacity_) return {};
    if (count > SIZE_MAX / sizeof(T)) return ErrorCode::OutOfMemory;
    T* block = nullptr;
    if (data_ != nullptr && source_.reallocate != nullptr) {
      block = static_cast<T*>(source_.reallocate(source_.context, data_, capacity_ * sizeof(T), count * sizeof(T)));
      if (block == nullptr) return ErrorCode::OutOfMemory;
    } else {
      block = static_cast<T*>(source_.allocate(source_.context, count * sizeof(T)));
      if (block == nullptr) return ErrorCode::OutOfMemory;
      if (data_ != nullptr) {
        std::memcpy(static_cast<void*>(block), data_, size_ * sizeof(T));
        source_.release(source_.context, data_, capacity_ * sizeof(T));
      }
    }
    data_ = block;
    capacity_ = count;
    return {};
  }

  // The same for an array about to be filled: the capacity may come out
  // larger (BlockSource::blockLength), so that huge pages back all of it.
  // Growth by pushes never rounds, so that it stays a plain doubling.
  Status reserveWholePages(size_t count) {
    if (count <= capacity_ || source_.blockLength == nullptr || count > SIZE_MAX / sizeof(T)) return reserve(count);
    return reserve(source_.blockLength(source_.context, count * sizeof(T)) / sizeof(T));
  }

  Status push(const T& value) {
    if (size_ == capacity_) VEX_TRY(grow());
    std::memcpy(static_cast<void*>(data_ + size_), &value, sizeof(T));
    ++size_;
    return {};
  }

  void pop() { --size_; }
  void truncate(size_t count) {
    if (count < size_) size_ = count;
  }
  void clear() { size_ = 0; }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T& operator[](size_t index) { return data_[index]; }
  const T& operator[](size_t index) const { return data_[index]; }
  T& back() { return data_[size_ - 1]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  BudgetAllocator* budget() const { return budget_; }

 private:
  Status grow() {
    size_t wanted = size_ + 1;
    size_t doubled = size_ < 8 ? 16 : size_ * 2;
    // Near the limit, ask for one more slot rather than fail on slack.
    if (budget_ && (doubled - capacity_) * sizeof(T) > budget_->memoryRoom()) doubled = wanted;
    return reserve(doubled);
  }

  void release() {
    if (data_ != nullptr) source_.release(source_.context, data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }

  BlockSource source_ = heapBlockSource();
  BudgetAllocator* budget_ = nullptr;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vex
