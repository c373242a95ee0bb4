#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "container/chunk_records.h"
#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/basis_selection.h"
#include "pipeline/chunk_payload_encodings.h"
#include "pipeline/chunk_search.h"
#include "pipeline/payload_sink.h"

namespace vex {

struct ChunkDigest {
  uint8_t bytes[32];
};

// What the search road knows of the chunks entered so far, by chunk id:
// digests (with the earliest id of each), where each raw copy lies in the
// raw chunk spool, and the chunks under each basis feature. Only the
// driver's thread reads and extends them; a chunk is entered after its
// search was planned, so it is never its own duplicate or basis.
class SearchLists {
 public:
  SearchLists(BudgetAllocator* budget, const SystemIo& io, int rawSpoolFd)
      : budget_(budget), io_(io), rawSpoolFd_(rawSpoolFd), digests_(budget), firstOfDigest_(budget),
        table_(budget), index_(budget), features_(budget) {}

  // The earliest entered chunk with this digest.
  std::optional<uint64_t> findDuplicate(const uint8_t digest[32]) const;

  // The bases to try for `chunk`, best first, when references are allowed
  // for it (the flag, a policy that uses them, and at least 64 bytes).
  // Computes the chunk's features for `enter`. OutOfMemory,
  // InvalidBasisCandidate.
  Result<ChunkSearchPlan> plan(std::string_view chunk, bool references, std::string_view policy);

  // Enters a chunk whose search was planned: its digest always; with
  // `keepRawCopy` its bytes at the end of the raw chunk spool and its
  // features (as `plan` computed them, or now) in the index, else an empty
  // span. Write errors of the spool, Overflow, OutOfMemory.
  Status enter(std::string_view chunk, const uint8_t digest[32], bool keepRawCopy);

  uint64_t size() const { return digests_.size(); }
  uint64_t rawSpoolBytes() const { return rawSpoolOffset_; }
  std::span<const BasisSpan> basisTable() const { return {table_.data(), table_.size()}; }
  const BasisFeatureIndex& featureIndex() const { return index_; }

 private:
  Status growDigestIndex();
  size_t digestSlot(const uint8_t digest[32]) const;

  BudgetAllocator* budget_;
  SystemIo io_;
  int rawSpoolFd_;
  uint64_t rawSpoolOffset_ = 0;
  BudgetArray<ChunkDigest> digests_;
  BudgetArray<uint64_t> firstOfDigest_;  // open addressing: id + 1, 0 for an empty slot
  size_t distinctDigests_ = 0;
  BudgetArray<BasisSpan> table_;
  BasisFeatureIndex index_;
  BudgetArray<uint64_t> features_;  // of the chunk planned last
  bool featuresReady_ = false;
};

// Stores one searched chunk: tallies its mode, appends its stored bytes to
// the payload sink at the payload offset and its record (id, mode, offset,
// sizes, basis, digest) to the chunk table. Write errors, OutOfMemory.
Status storeChunkEncoding(PayloadSink& sink, ChunkedPayload& payload, uint64_t rawSize, const uint8_t digest[32],
                          const ChunkEncoding& encoding);

}  // namespace vex
