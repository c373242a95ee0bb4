#pragma once
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "core/result.h"
#include "pipeline/budget_allocator.h"

namespace vex {

// A growable array of plain records whose storage is charged to a budget
// (the plain heap without one). Growth reports OutOfMemory instead of
// throwing, so a budget refusal travels as an ordinary error.
template <class T>
class BudgetArray {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 16);

 public:
  explicit BudgetArray(BudgetAllocator* budget = nullptr) : bytes_(budget) {}
  BudgetArray(BudgetArray&&) noexcept = default;
  BudgetArray& operator=(BudgetArray&&) noexcept = default;

  Status reserve(size_t count) {
    if (count > static_cast<size_t>(-1) / sizeof(T)) return ErrorCode::OutOfMemory;
    return bytes_.reserve(count * sizeof(T));
  }

  Status push(const T& value) {
    if (size_ == capacity()) VEX_TRY(grow());
    std::memcpy(static_cast<void*>(data() + size_), &value, sizeof(T));
    ++size_;
    return {};
  }

  void pop() { --size_; }
  void truncate(size_t count) {
    if (count < size_) size_ = count;
  }
  void clear() { size_ = 0; }

  T* data() { return reinterpret_cast<T*>(bytes_.data()); }
  const T* data() const { return reinterpret_cast<const T*>(bytes_.data()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return bytes_.capacity() / sizeof(T); }
  T& operator[](size_t index) { return data()[index]; }
  const T& operator[](size_t index) const { return data()[index]; }
  T& back() { return data()[size_ - 1]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  BudgetAllocator* budget() const { return bytes_.budget(); }

 private:
  Status grow() {
    size_t wanted = size_ + 1;
    size_t doubled = size_ < 8 ? 16 : size_ * 2;
    // Near the limit, ask for one more slot rather than fail on slack.
    BudgetAllocator* budget = bytes_.budget();
    if (budget && (doubled - capacity()) * sizeof(T) > budget->memoryRoom()) doubled = wanted;
    return reserve(doubled);
  }

  BudgetBuffer bytes_;
  size_t size_ = 0;
};

}  // namespace vex
