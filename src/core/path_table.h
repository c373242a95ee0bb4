#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/budget_array.h"
#include "core/result.h"

namespace vex {

// A hash table from borrowed path bytes to one u64, charged to a budget.
// Keys are not copied: they must outlive the table.
class PathTable {
 public:
  explicit PathTable(BudgetAllocator* budget = nullptr) : slots_(budget) {}

  // The value stored under `key`, or null.
  const uint64_t* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Stores `value` under `key`, replacing what was there.
  Status assign(std::string_view key, uint64_t value);
  // Stores `value` under `key` unless the key is present; `inserted` tells
  // which happened. The result points at the stored value.
  Result<uint64_t*> insert(std::string_view key, uint64_t value, bool& inserted);
  // Stores `value` under every proper ancestor of `path` (the prefix before
  // each "/"), borrowed from it.
  Status assignProperAncestors(std::string_view path, uint64_t value);
  // Forgets every key at once, keeping the room.
  void clear();
  size_t size() const { return count_; }

 private:
  struct Slot {
    const char* key;
    size_t length;
    uint64_t hash;
    uint64_t value;
    uint32_t generation;  // the slot is in use when it equals the table's
  };
  bool used(const Slot& slot) const { return slot.generation == generation_; }
  size_t locate(std::string_view key, uint64_t hash) const;
  Status growFor(size_t count);

  BudgetArray<Slot> slots_;
  size_t count_ = 0;
  uint32_t generation_ = 1;
};

}  // namespace vex
