#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/result.h"

namespace vex {

// Where an earlier chunk's raw copy lies in the raw chunk spool; {0, 0} when
// no copy was kept, and such a chunk is never a basis.
struct BasisSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The 64-bit hash of one 32-byte window (wyhash, seeded): the unit of
// similarity between chunks.
uint64_t basisWindowHash(const char* window);

// A chunk's features: the distinct hashes of windows every length / 128 bytes
// (at least every 128), then of the first, middle and last windows, in the
// order first found. None for a chunk shorter than 32 bytes. OutOfMemory.
Status computeBasisFeatures(std::string_view chunk, BudgetArray<uint64_t>& features);

// Feature to the chunks entered under it, each list in chunk-id order and
// holding only the first 64 chunks that had the feature.
class BasisFeatureIndex {
 public:
  static constexpr uint32_t kIdsPerFeature = 64;

  explicit BasisFeatureIndex(BudgetAllocator* budget) : slots_(budget), nodes_(budget) {}

  // Enters `id` under each feature whose list is not full. Ids come in
  // increasing order. OutOfMemory.
  Status enter(std::span<const uint64_t> features, uint64_t id);
  // Calls `visit(id)` for each chunk listed under `feature`, in order.
  template <class Visit>
  void forEachId(uint64_t feature, Visit&& visit) const {
    if (slots_.size() == 0) return;
    const Slot& slot = slots_[find(feature)];
    if (slot.count == 0) return;
    for (uint32_t node = slot.head;; node = nodes_[node].next) {
      visit(nodes_[node].id);
      if (node == slot.tail) break;
    }
  }
  uint32_t countOf(uint64_t feature) const;

 private:
  struct Slot {
    uint64_t feature = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t count = 0;  // 0: an empty slot
  };
  struct Node {
    uint64_t id;
    uint32_t next;
  };

  size_t find(uint64_t feature) const;
  Status grow();

  BudgetArray<Slot> slots_;
  BudgetArray<Node> nodes_;
  size_t used_ = 0;
};

// The earlier chunks most likely to be similar to a chunk, best first.
struct BasisChoice {
  static constexpr uint32_t kMaxBases = 8;
  std::array<uint64_t, kMaxBases> ids{};
  uint32_t count = 0;
};

// Ranks the entered chunks sharing features with the chunk by how many they
// share (ties: the earlier chunk first), leaving out chunks without a raw
// copy and chunks whose length and the chunk's differ by a factor of 5 or
// more (integer quotient). At most 8. InvalidBasisCandidate when the index
// names a chunk outside `table`; OutOfMemory.
Result<BasisChoice> selectBasisCandidates(BudgetAllocator* budget, std::span<const uint64_t> features,
                                          uint64_t chunkLength, std::span<const BasisSpan> table,
                                          const BasisFeatureIndex& index);
Result<BasisChoice> selectBasisCandidates(BudgetAllocator* budget, std::string_view chunk,
                                          std::span<const BasisSpan> table, const BasisFeatureIndex& index);

}  // namespace vex
