#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Applies an "FPAT1" same-size patch to `basis`, overwriting it in place (the
// result always has the basis length). A target size above `cap` fails with
// ChunkSizeMismatch before any record is applied. Errors:
// UnsupportedPatchStream, TruncatedVarint, OversizedVarint,
// PatchTargetSizeMismatch, PatchOutOfRange, TruncatedPatchPayload,
// TrailingPatchBytes.
Result<BudgetBuffer> applyPatchStream(BudgetBuffer basis, std::string_view stream, uint64_t cap);

// Rebuilds a chunk from an "FDLT1" copy/insert/run delta against `basis`.
// The output never grows past `cap` (the chunk's raw size): an operation that
// would take it further fails with ChunkSizeMismatch before anything is
// written, so a hostile run length costs nothing. The result may be shorter
// than the cap; the caller compares lengths. Errors: UnsupportedDeltaStream,
// TruncatedDeltaInsert, DeltaCopyOutOfRange, TruncatedDeltaRun,
// TrailingDeltaBytes, UnknownDeltaOpcode, UnterminatedDeltaStream,
// TruncatedVarint, OversizedVarint, OutOfMemory.
Result<BudgetBuffer> applyDeltaStream(BudgetAllocator* budget, std::string_view basis, std::string_view stream,
                                      uint64_t cap);

}  // namespace vex
