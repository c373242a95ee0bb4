/*
 * Maps path strings to 64-bit values by open addressing with linear probing over a power-of-two
 * slot array. Slots point at the caller's key bytes and do not copy them, so keys must outlive
 * their entries. Each slot carries the generation it was written in. growFor rehashes only slots
 * of the current generation into a larger array before an insert needs the room.
 */
#include "core/path_table.h"

#include <cstring>
#include <functional>

namespace vex {
namespace {

uint64_t hashPath(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

size_t PathTable::locate(std::string_view key, uint64_t hash) const {
  size_t mask = slots_.size() - 1;
  // The power-of-two size lets the mask act as a modulo. The 70% bound in growFor always leaves an
  // unused slot, so the probe ends.
  for (size_t index = hash & mask;; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (!used(slot)) return index;
    // An empty key may come with no bytes at all: nothing to compare.
    if (slot.hash == hash && slot.length == key.size() &&
        (key.empty() || std::memcmp(slot.key, key.data(), key.size()) == 0)) {
      return index;
    }
  }
}

Status PathTable::growFor(size_t count) {
  // At most 70% full, so probes stay short.
  if (!slots_.empty() && count * 10 <= slots_.size() * 7) return {};
  size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  while (count * 10 > capacity * 7) capacity *= 2;
  BudgetArray<Slot> grown(slots_.budget());
  VEX_TRY(grown.reserve(capacity));
  for (size_t i = 0; i < capacity; ++i) VEX_TRY(grown.push(Slot{nullptr, 0, 0, 0, 0}));
  std::swap(grown, slots_);
  uint32_t old = generation_;
  generation_ = 1;
  for (const Slot& slot : grown) {
    // Slots written before the last clear() carry an older generation and are dropped here.
    if (slot.generation != old) continue;
    Slot moved = slot;
    moved.generation = generation_;
    slots_[locate(std::string_view(slot.key, slot.length), slot.hash)] = moved;
  }
  return {};
}

const uint64_t* PathTable::find(std::string_view key) const {
  if (count_ == 0) return nullptr;
  const Slot& slot = slots_[locate(key, hashPath(key))];
  return used(slot) ? &slot.value : nullptr;
}

Result<uint64_t*> PathTable::insert(std::string_view key, uint64_t value, bool& inserted) {
  VEX_TRY(growFor(count_ + 1));
  uint64_t hash = hashPath(key);
  Slot& slot = slots_[locate(key, hash)];
  inserted = !used(slot);
  if (inserted) {
    slot = Slot{key.data(), key.size(), hash, value, generation_};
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

Status PathTable::assignProperAncestors(std::string_view path, uint64_t value) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    VEX_TRY(assign(path.substr(0, slash), value));
  }
  return {};
}

void PathTable::clear() {
  // A new generation empties every slot without touching them, so clearing a
  // large table for each of many small uses costs nothing.
  if (count_ == 0) return;
  count_ = 0;
  // If the counter wrapped to zero, stale slots could match again, so every slot is reset and
  // counting restarts at 1.
  if (++generation_ != 0) return;
  for (Slot& slot : slots_) slot.generation = 0;
  generation_ = 1;
}

}  // namespace vex
