#pragma once
// The solid-group search of inputs too large to hold in memory (above 64 MiB
// and up to 512 MiB): the data stream and the entry stream of the input are
// written into spool files, and each is offered to one zstd frame per
// policy level and to the canonical xz stream, all written to spool files
// too. Only the smallest candidate survives, as a spool incumbent.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "solid/materialized_search.h"
#include "solid/solid_candidates.h"
#include "solid/solid_stream_writer.h"
#include "solid/spool_incumbent.h"

namespace vex {

// Writes the plain stream of `kind` of the input into a new spool file
// named for `purpose` and digests the file once it is complete.
// PayloadSpoolChanged when the file no longer holds what was written; the
// errors of writeSolidStream, of the spool and of hashFileSha256.
Result<SolidStreamSpool> writeSolidStreamSpool(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                               SolidStreamKind kind, std::string_view purpose);

// One spooled stream's candidates against the strategy's incumbent, in
// order: a zstd frame at each of `levels`, then (for a stream of at most
// 128 MiB) the canonical xz stream; each only when the objective admits it.
// They are compressed on up to one worker thread per CPU of `inputs.io`,
// within reservations on `budget`, and decided in that order (see
// solid/spool_candidate_search.h).
// A candidate that cannot get its memory, mapping or spool is skipped; an
// xz candidate that fails otherwise is dropped. Errors end the search:
// InvalidPrivateStrategy (levels that are not 1 to 4 distinct levels from
// 1 to 22), Cancelled, a zstd failure other than a shortage, the manifest
// builder's errors, the trace's errors.
Status searchSolidSpoolCandidates(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                                  SpoolIncumbent& incumbent, const SolidStreamSpool& stream,
                                  SolidStreamKind kind, std::span<const uint8_t> levels);

// The whole strategy: the data stream's candidates, then the entry
// stream's, both streams written first so that their candidates run
// together. Hands back the smallest candidate (its payload spool owned by
// the caller) or an empty incumbent; a stream that cannot get its spool
// skips its candidates. On an error nothing of the strategy is left.
// Errors: those of searchSolidSpoolCandidates, and of writing and
// digesting the streams (SourceChangedDuringPack, InvalidUtf8Path,
// UnsupportedSourceEntry, PayloadSpoolChanged, Overflow, Cancelled...).
Result<SpoolIncumbent> searchGenericSpool(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                          SolidTrace& trace);

}  // namespace vex
