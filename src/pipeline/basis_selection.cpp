/*
 * Finds earlier chunks likely to be similar to a new one. computeBasisFeatures samples 32-byte
 * window hashes from a chunk. enter files a chunk id under each of its features in an
 * open-addressing table whose slots chain into a shared node array. selectBasisCandidates collects
 * every id listed under the new chunk's features, counts how many features each shares, drops
 * unusable ones and keeps the best eight. Ids must be entered in increasing order for the lists to
 * stay ordered.
 */
#include "pipeline/basis_selection.h"

#include <algorithm>
#include <cstring>

namespace vex {
namespace {

constexpr uint64_t kSeed = 0xFC502026ull;
constexpr uint64_t kS0 = 0xA0761D6478BD642Full;
constexpr uint64_t kS1 = 0xE7037ED1A0B428DBull;
constexpr size_t kWindowBytes = 32;
constexpr uint64_t kSamplesPerChunk = 128;
constexpr uint64_t kFarQuotient = 5;

uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t read64(const char* bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));  // little-endian host
  return value;
}

Status appendDistinct(BudgetArray<uint64_t>& features, uint64_t feature) {
  for (uint64_t known : features) {
    // A linear scan suffices, since a chunk yields at most about 132 features.
    if (known == feature) return {};
  }
  return features.push(feature);
}

uint64_t slotHash(uint64_t feature) { return (feature * 0x9E3779B97F4A7C15ull) >> 17; }

}  // namespace

uint64_t basisWindowHash(const char* window) {
  uint64_t k = kSeed ^ mix(kSeed ^ kS0, kS1);
  k = mix(read64(window) ^ kS1, read64(window + 8) ^ k);
  unsigned __int128 product = static_cast<unsigned __int128>(read64(window + 16) ^ kS1) * (read64(window + 24) ^ k);
  uint64_t a = static_cast<uint64_t>(product);
  uint64_t b = static_cast<uint64_t>(product >> 64);
  return mix(a ^ kS0 ^ kWindowBytes, b ^ kS1);
}

Status computeBasisFeatures(std::string_view chunk, BudgetArray<uint64_t>& features) {
  features.clear();
  if (chunk.size() < kWindowBytes) return {};
  uint64_t length = chunk.size();
  // A 1000-byte chunk gets step 128 and windows at 0 through 896, then 484 and 968 are added,
  // since 0 is already present.
  uint64_t step = std::max<uint64_t>(length / kSamplesPerChunk, kSamplesPerChunk);
  for (uint64_t start = 0; start <= length - kWindowBytes; start += step) {
    VEX_TRY(appendDistinct(features, basisWindowHash(chunk.data() + start)));
  }
  for (uint64_t start : {uint64_t{0}, length / 2 - 16, length - kWindowBytes}) {
    VEX_TRY(appendDistinct(features, basisWindowHash(chunk.data() + start)));
  }
  return {};
}

size_t BasisFeatureIndex::find(uint64_t feature) const {
  size_t mask = slots_.size() - 1;
  // Uses linear probing; the mask needs a power-of-two size, and the loop ends because enter keeps
  // the table at most half full.
  for (size_t index = slotHash(feature) & mask;; index = (index + 1) & mask) {
    const Slot& slot = slots_[index];
    if (slot.count == 0 || slot.feature == feature) return index;
  }
}

uint32_t BasisFeatureIndex::countOf(uint64_t feature) const {
  return slots_.size() == 0 ? 0 : slots_[find(feature)].count;
}

Status BasisFeatureIndex::grow() {
  size_t capacity = slots_.size() == 0 ? 1024 : slots_.size() * 2;
  BudgetArray<Slot> old = std::move(slots_);
  slots_ = BudgetArray<Slot>(old.budget());
  VEX_TRY(slots_.reserve(capacity));
  // Every slot starts with count 0, which marks it empty.
  for (size_t i = 0; i < capacity; ++i) VEX_TRY(slots_.push(Slot{}));
  for (const Slot& slot : old) {
    // Entries are reinserted by probing the new table; nothing is ever removed, so no tombstones
    // exist.
    if (slot.count != 0) slots_[find(slot.feature)] = slot;
  }
  return {};
}

Status BasisFeatureIndex::enter(std::span<const uint64_t> features, uint64_t id) {
  for (uint64_t feature : features) {
    // Grows before the table would pass half full: at 1024 slots with 512 used, 2 * 513 = 1026 >
    // 1024, so it doubles to 2048.
    if (2 * (used_ + 1) > slots_.size()) VEX_TRY(grow());
    size_t index = find(feature);
    Slot slot = slots_[index];
    // A full list ignores later ids, so each list holds the first 64 ids entered.
    if (slot.count >= kIdsPerFeature) continue;
    if (nodes_.size() >= UINT32_MAX) return ErrorCode::OutOfMemory;
    uint32_t node = static_cast<uint32_t>(nodes_.size());
    VEX_TRY(nodes_.push(Node{id, 0}));
    if (slot.count == 0) {
      slot.feature = feature;
      slot.head = node;
      ++used_;
    } else {
      // Appending at the tail keeps each list in entry order.
      nodes_[slot.tail].next = node;
    }
    slot.tail = node;
    ++slot.count;
    // The slot was copied, so the change has to be written back.
    slots_[index] = slot;
  }
  return {};
}

Result<BasisChoice> selectBasisCandidates(BudgetAllocator* budget, std::span<const uint64_t> features,
                                          uint64_t chunkLength, std::span<const BasisSpan> table,
                                          const BasisFeatureIndex& index) {
  // Every (feature, chunk) hit, then runs of equal ids are the shared counts.
  BudgetArray<uint64_t> hits(budget);
  for (uint64_t feature : features) {
    Status added;
    index.forEachId(feature, [&](uint64_t id) {
      // The visitor cannot return a Status, so the first failure is kept and later pushes are
      // skipped.
      if (added) added = hits.push(id);
    });
    VEX_TRY(added);
  }
  // Features are distinct, so after sorting, each id's run length is the number of features it
  // shares.
  std::sort(hits.begin(), hits.end());

  struct Candidate {
    uint64_t id;
    uint32_t shared;
  };
  BudgetArray<Candidate> candidates(budget);
  for (size_t start = 0; start < hits.size();) {
    size_t end = start;
    while (end < hits.size() && hits[end] == hits[start]) ++end;
    uint64_t id = hits[start];
    uint32_t shared = static_cast<uint32_t>(end - start);
    start = end;
    if (id >= table.size()) return ErrorCode::InvalidBasisCandidate;
    uint64_t length = table[id].length;
    if (length == 0 || chunkLength == 0) continue;
    uint64_t larger = std::max(length, chunkLength);
    uint64_t smaller = std::min(length, chunkLength);
    // For a 1000-byte chunk, a 200-byte candidate (quotient 5) is dropped and a 250-byte one
    // (quotient 4) is kept.
    if (larger / smaller >= kFarQuotient) continue;
    VEX_TRY(candidates.push(Candidate{id, shared}));
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.shared != b.shared ? a.shared > b.shared : a.id < b.id;
  });

  BasisChoice choice;
  choice.count = static_cast<uint32_t>(std::min<size_t>(BasisChoice::kMaxBases, candidates.size()));
  for (uint32_t rank = 0; rank < choice.count; ++rank) choice.ids[rank] = candidates[rank].id;
  return choice;
}

Result<BasisChoice> selectBasisCandidates(BudgetAllocator* budget, std::string_view chunk,
                                          std::span<const BasisSpan> table, const BasisFeatureIndex& index) {
  BudgetArray<uint64_t> features(budget);
  VEX_TRY(computeBasisFeatures(chunk, features));
  return selectBasisCandidates(budget, features, chunk.size(), table, index);
}

}  // namespace vex
