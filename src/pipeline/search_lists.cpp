/*
 * Keeps the search stage's per-chunk indexes by chunk id: each entered digest, an open-addressed
 * table from digest to the earliest id holding it, the spool span of each kept raw copy, and the
 * basis feature index. plan runs before enter for the same chunk and leaves its features cached,
 * so that enter can reuse them. storeChunkEncoding is independent of these: it appends one encoded
 * chunk's bytes to the payload sink and its record to the chunk table.
 */
#include "pipeline/search_lists.h"

#include <cstring>

namespace vex {
namespace {

constexpr uint64_t kMinimumReferenceChunk = 64;

// The hash is the digest's first eight bytes in host byte order.
uint64_t digestHash(const uint8_t digest[32]) {
  uint64_t value;
  std::memcpy(&value, digest, sizeof(value));  // already uniformly spread
  return value;
}

}  // namespace

size_t SearchLists::digestSlot(const uint8_t digest[32]) const {
  // The table size is 1024 doubled some number of times, so masking works as a modulo.
  size_t mask = firstOfDigest_.size() - 1;
  // Linear probing stops at the first empty slot or at the slot already holding this digest; enter
  // keeps the table at most half full, so an empty slot exists and the loop ends.
  for (size_t index = digestHash(digest) & mask;; index = (index + 1) & mask) {
    uint64_t entry = firstOfDigest_[index];
    if (entry == 0 || std::memcmp(digests_[entry - 1].bytes, digest, 32) == 0) return index;
  }
}

std::optional<uint64_t> SearchLists::findDuplicate(const uint8_t digest[32]) const {
  // Before the first enter the table has no slots to probe.
  if (firstOfDigest_.size() == 0) return std::nullopt;
  uint64_t entry = firstOfDigest_[digestSlot(digest)];
  if (entry == 0) return std::nullopt;
  // Slots hold id + 1 so that 0 can mark an empty slot.
  return entry - 1;
}

Status SearchLists::growDigestIndex() {
  size_t capacity = firstOfDigest_.size() == 0 ? 1024 : firstOfDigest_.size() * 2;
  BudgetArray<uint64_t> old = std::move(firstOfDigest_);
  firstOfDigest_ = BudgetArray<uint64_t>(budget_);
  VEX_TRY(firstOfDigest_.reserve(capacity));
  for (size_t i = 0; i < capacity; ++i) VEX_TRY(firstOfDigest_.push(0));
  // Every old entry holds a different digest, so each lands in its own empty slot of the new
  // table.
  for (uint64_t entry : old) {
    if (entry != 0) firstOfDigest_[digestSlot(digests_[entry - 1].bytes)] = entry;
  }
  return {};
}

Result<ChunkSearchPlan> SearchLists::plan(std::string_view chunk, bool references, std::string_view policy) {
  ChunkSearchPlan plan;
  plan.earlierChunks = digests_.size();
  plan.references = references && policyUsesReferences(policy) && chunk.size() >= kMinimumReferenceChunk;
  // Cleared on every plan so that enter never reuses the features of an earlier chunk.
  featuresReady_ = false;
  if (!plan.references) return plan;
  VEX_TRY(computeBasisFeatures(chunk, features_));
  featuresReady_ = true;
  BasisChoice choice = VEX_TRY(selectBasisCandidates(budget_, features_, chunk.size(), basisTable(), index_));
  for (uint32_t rank = 0; rank < choice.count; ++rank) {
    plan.bases[rank] = ChosenBasis{choice.ids[rank], table_[choice.ids[rank]]};
  }
  plan.baseCount = choice.count;
  return plan;
}

Status SearchLists::enter(std::string_view chunk, const uint8_t digest[32], bool keepRawCopy) {
  // The new id is the count entered so far, so ids run 0, 1, 2 and so on.
  uint64_t id = digests_.size();
  BasisSpan span;
  if (keepRawCopy) {
    uint64_t end;
    // The overflow check comes before the write, so a failed check leaves the spool and its offset
    // unchanged.
    if (__builtin_add_overflow(rawSpoolOffset_, chunk.size(), &end)) return ErrorCode::Overflow;
    if (!chunk.empty()) VEX_TRY(io_.writeAll(rawSpoolFd_, chunk));
    span = BasisSpan{rawSpoolOffset_, chunk.size()};
    rawSpoolOffset_ = end;
  }
  // Every chunk gets a span, empty without a raw copy, so that table_ stays indexed by the same
  // ids as digests_.
  VEX_TRY(table_.push(span));

  ChunkDigest entry;
  std::memcpy(entry.bytes, digest, sizeof(entry.bytes));
  VEX_TRY(digests_.push(entry));
  // Grows when one more distinct digest would fill more than half the slots: with 512 distinct
  // digests in 1024 slots, 2 * 513 > 1024 doubles the table to 2048, even when this digest turns
  // out to be a duplicate.
  if (2 * (distinctDigests_ + 1) > firstOfDigest_.size()) VEX_TRY(growDigestIndex());
  size_t slot = digestSlot(digest);
  // Only the first chunk with a digest is recorded, so later duplicates keep pointing at the
  // earliest id.
  if (firstOfDigest_[slot] == 0) {
    firstOfDigest_[slot] = id + 1;
    ++distinctDigests_;
  }

  if (keepRawCopy) {
    // Features from plan are reused when they were computed for this chunk.
    if (!featuresReady_) VEX_TRY(computeBasisFeatures(chunk, features_));
    VEX_TRY(index_.enter(std::span<const uint64_t>(features_.data(), features_.size()), id));
  }
  featuresReady_ = false;
  return {};
}

Status storeChunkEncoding(PayloadSink& sink, ChunkedPayload& payload, uint64_t rawSize, const uint8_t digest[32],
                          const ChunkEncoding& encoding) {
  ChunkRecord record;
  record.id = payload.chunks.size();
  record.mode = encoding.mode;
  // The record's offset is where its stored bytes begin in the payload, taken before this append
  // moves it.
  record.offset = payload.payloadOffset;
  record.storedSize = encoding.stored.size();
  record.rawSize = rawSize;
  record.basisId = encoding.basisId;
  record.hasBasis = encoding.hasBasis;
  std::memcpy(record.digest, digest, sizeof(record.digest));
  VEX_TRY(tallyName(payload.tally, record.mode));
  if (!encoding.stored.empty()) VEX_TRY(sink.append(encoding.stored));
  payload.payloadOffset += record.storedSize;
  return payload.chunks.push(record);
}

}  // namespace vex
