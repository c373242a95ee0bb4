#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// A chunk's stored form as the per-chunk search hands it to the encoding
// step. RAW points at the caller's chunk and is never freed; CDC_DUP stores
// nothing; the other forms own a buffer from the command's budget.
struct ChunkEncoding {
  std::string_view mode;
  std::string_view stored;
  uint64_t cost = 0;
  uint64_t basisId = 0;
  bool hasBasis = false;
  BudgetBuffer owned;  // holds `stored` when the form owns its bytes
};

// "FPAT1", the chunk length, the record count, then per maximal run of
// differing bytes its gap from the previous run's end, its length and the
// chunk's bytes. Nothing when the chunk equals the basis. The two must be
// equally long. OutOfMemory.
Result<std::optional<BudgetBuffer>> buildPatchStream(BudgetAllocator* budget, std::string_view chunk,
                                                     std::string_view basis);

// "FDLT1", then inserts (0x00, length, bytes), copies from the basis (0x01,
// offset, length; at least 32 bytes), runs (0x02, byte, length; at least 16)
// and the end byte 0xFF. The basis is indexed by its 8-byte keys every 4
// bytes (every 8 above 1 MiB), keeping the first 32 positions of each key.
// OutOfMemory, InvalidDeltaIndex.
Result<BudgetBuffer> buildDeltaStream(BudgetAllocator* budget, std::string_view chunk, std::string_view basis);

// Writes the pending literal run of a delta stream as one insert and empties
// it; an empty run writes nothing. OutOfMemory.
Status flushLiteralRun(BudgetBuffer& stream, BudgetBuffer& literals);

}  // namespace vex
