/*
 * Maps path strings to 64-bit values in an open-addressing table with linear probing. Slots keep a
 * pointer to the caller's key bytes, not a copy, so those bytes must stay valid while the table is
 * used. The slot count is a power of two, kept at most 70% full by growing in the budget before
 * each insert.
 */
#include "pack/path_table.h"

#include <cstring>
#include <functional>

namespace vex {
namespace {

uint64_t hashPath(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

// Returns the slot holding the key or the first empty slot on its probe path; the loop ends
// because growFor always leaves empty slots, and the mask needs a power-of-two size.
size_t PathTable::locate(std::string_view key, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  for (size_t index = hash & mask;; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (!slot.used) return index;
    if (slot.hash == hash && slot.length == key.size() && std::memcmp(slot.key, key.data(), key.size()) == 0) {
      return index;
    }
  }
}

Status PathTable::growFor(size_t count) {
  // At most 70% full, so probes stay short.
  if (!slots_.empty() && count * 10 <= slots_.size() * 7) return {};
  // Example: 45 keys in 64 slots gives 450 > 448, so capacity doubles to 128, where 450 <= 896
  // stops the loop.
  size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  while (count * 10 > capacity * 7) capacity *= 2;
  BudgetArray<Slot> grown(slots_.budget());
  VEX_TRY(grown.reserve(capacity));
  for (size_t i = 0; i < capacity; ++i) VEX_TRY(grown.push(Slot{nullptr, 0, 0, 0, false}));
  // After the swap, grown holds the old slots; each used one is placed again by its stored hash,
  // with no rehashing of the key.
  std::swap(grown, slots_);
  for (const Slot& slot : grown) {
    if (slot.used) slots_[locate(std::string_view(slot.key, slot.length), slot.hash)] = slot;
  }
  return {};
}

const uint64_t* PathTable::find(std::string_view key) const {
  // Also guards an empty slot array, where the mask would wrap around.
  if (count_ == 0) return nullptr;
  const Slot& slot = slots_[locate(key, hashPath(key))];
  return slot.used ? &slot.value : nullptr;
}

Result<uint64_t*> PathTable::insert(std::string_view key, uint64_t value, bool& inserted) {
  VEX_TRY(growFor(count_ + 1));
  uint64_t hash = hashPath(key);
  Slot& slot = slots_[locate(key, hash)];
  // An existing key keeps its old value; the returned pointer lets the caller change it, as assign
  // does.
  inserted = !slot.used;
  if (inserted) {
    slot = Slot{key.data(), key.size(), hash, value, true};
    ++count_;
  }
  return &slot.value;
}

Status PathTable::assign(std::string_view key, uint64_t value) {
  bool inserted;
  uint64_t* stored = VEX_TRY(insert(key, value, inserted));
  *stored = value;
  return {};
}

void PathTable::clear() {
  if (count_ == 0) return;
  // Capacity is kept; the slots are only marked free.
  for (Slot& slot : slots_) slot.used = false;
  count_ = 0;
}

}  // namespace vex
