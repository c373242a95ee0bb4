#pragma once
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Owns the bytes of the names and paths collected for one pack run. Copies
// are packed into large blocks charged to the run's budget, so a million
// member paths cost a few hundred allocations; everything is released
// together when the arena is dropped.
class NameArena {
 public:
  explicit NameArena(BudgetAllocator* budget = nullptr) : budget_(budget) {}
  NameArena(NameArena&& other) noexcept;
  NameArena& operator=(NameArena&& other) noexcept;
  NameArena(const NameArena&) = delete;
  NameArena& operator=(const NameArena&) = delete;
  ~NameArena() { release(); }

  // A copy of `text` that lives as long as the arena; OutOfMemory when the
  // budget or the heap refuses.
  Result<std::string_view> copy(std::string_view text) { return concat({text}); }
  // The pieces one after the other, as one copy.
  Result<std::string_view> concat(std::initializer_list<std::string_view> pieces);
  // `directory` and `name` joined by exactly one "/" (trailing "/" bytes of
  // `directory` are dropped first).
  Result<std::string_view> joinPath(std::string_view directory, std::string_view name);

  BudgetAllocator* budget() const { return budget_; }
  void release();

 private:
  struct Block;
  Result<char*> take(size_t length);

  BudgetAllocator* budget_ = nullptr;
  Block* blocks_ = nullptr;  // newest first
  char* cursor_ = nullptr;
  size_t left_ = 0;
};

}  // namespace vex
