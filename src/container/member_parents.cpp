#include "container/member_parents.h"

#include <cstring>
#include <functional>
#include <utility>

#include "core/archive_path.h"

namespace vex {
namespace {

constexpr uint64_t kFile = 1;
constexpr uint64_t kMembersBelow = 2;
constexpr uint64_t kMember = 4;
constexpr int kLengthShift = 3;
constexpr uint64_t kLengthBits = 0x1FFF;  // up to 8191: a path holds at most 4096 bytes
constexpr uint64_t kHashBits = ~uint64_t{0xFFFF};
constexpr int kIndexShift = 16;

// A prefix's hash continues its parent's by one component, so all the
// prefixes of a path are hashed in one pass over its bytes.
uint64_t extendHash(uint64_t parent, std::string_view component) {
  uint64_t hash = parent ^ std::hash<std::string_view>{}(component);
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDULL;
  hash ^= hash >> 33;
  hash *= 0xC4CEB9FE1A85EC53ULL;
  return hash ^ (hash >> 33);
}

size_t lengthOf(uint64_t word) { return (word >> kLengthShift) & kLengthBits; }

}  // namespace

Status MemberParents::growFor(size_t count) {
  // At most half full, so a lookup that misses stops after a probe or two.
  if (!slots_.empty() && count * 2 <= slots_.size()) return {};
  size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
  while (count * 2 > capacity) capacity *= 2;
  BudgetArray<Slot> grown(source_);
  VEX_TRY(grown.reserveWholePages(capacity));
  // A large table comes in whole huge pages: the slots they hold beyond
  // the capacity asked for are charged all the same, so they are used.
  while (capacity * 2 <= grown.capacity()) capacity *= 2;
  for (size_t i = 0; i < capacity; ++i) VEX_TRY(grown.push(Slot{nullptr, 0}));
  std::swap(grown, slots_);
  const size_t mask = capacity - 1;
  for (const Slot& slot : grown) {
    if (slot.key == nullptr) continue;
    size_t index = (slot.word >> kIndexShift) & mask;
    while (slots_[index].key != nullptr) index = (index + 1) & mask;
    slots_[index] = slot;
  }
  return {};
}

Result<size_t> MemberParents::findOrAdd(std::string_view key, uint64_t hash, bool& added) {
  VEX_TRY(growFor(count_ + 1));
  const size_t mask = slots_.size() - 1;
  for (size_t index = (hash >> kIndexShift) & mask;; index = (index + 1) & mask) {
    Slot& slot = slots_[index];
    if (slot.key == nullptr) {
      slot = Slot{key.data(), (hash & kHashBits) | (uint64_t{key.size()} << kLengthShift)};
      ++count_;
      added = true;
      return index;
    }
    if ((slot.word & kHashBits) == (hash & kHashBits) && lengthOf(slot.word) == key.size() &&
        std::memcmp(slot.key, key.data(), key.size()) == 0) {
      added = false;
      return index;
    }
  }
}

Result<bool> MemberParents::admitPath(std::string_view path) {
  // The hash and the length of each prefix, the shortest first.
  uint64_t hashes[kMaxArchivePathComponents];
  uint16_t lengths[kMaxArchivePathComponents];
  if (path.size() > kMaxArchivePathBytes) return ErrorCode::PathTooLong;
  size_t depth = 0;
  uint64_t hash = 0;
  for (size_t start = 0;;) {
    if (depth == kMaxArchivePathComponents) return ErrorCode::PathTooLong;
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    hash = extendHash(hash, path.substr(start, end - start));
    hashes[depth] = hash;
    lengths[depth] = static_cast<uint16_t>(end);
    ++depth;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The directories above the member, the nearest first, until one that an
  // earlier member brought in: those above it are in already, and none of
  // them is a file.
  for (size_t level = depth - 1; level > 0; --level) {
    bool added = false;
    Slot& parent = slots_[VEX_TRY(findOrAdd(path.substr(0, lengths[level - 1]), hashes[level - 1], added))];
    if (parent.word & kFile) return ErrorCode::OutputPathConflict;
    parent.word |= kMembersBelow;
    if (!added) break;
  }
  bool added = false;
  last_ = VEX_TRY(findOrAdd(path, hashes[depth - 1], added));
  Slot& member = slots_[last_];
  const bool repeated = member.word & kMember;
  member.word |= kMember;
  return !repeated;
}

Status MemberParents::markFile() {
  Slot& member = slots_[last_];
  if (member.word & kMembersBelow) return ErrorCode::OutputPathConflict;
  member.word |= kFile;
  return {};
}

}  // namespace vex
