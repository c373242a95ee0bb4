#pragma once
// The solid-group search of inputs dominated by JSON-lines files, of any
// size up to 2 GiB a file: only the structured.jsonl representation is
// tried. When every file fits in memory the container is built and searched
// there and the winner's payload is put in a spool; when a file is larger,
// or the files together do not fit the memory budget, the container is
// written to a spool and offered to streaming zstd frames and the canonical
// xz stream. The smallest candidate comes back as a spool incumbent.
#include "core/budget_allocator.h"
#include "core/result.h"
#include "solid/jsonl_spool_stream.h"
#include "solid/materialized_search.h"
#include "solid/solid_candidates.h"
#include "solid/spool_incumbent.h"

namespace vex {

// The whole strategy. An empty incumbent (no error) when the input turned
// out not to be structurable or no candidate could be had; on an error
// nothing of the strategy is left. Errors: InvalidPrivateStrategy (a policy
// whose zstd levels are not 1 to 4 distinct levels from 1 to 22), those of
// writing the container (SourceChangedDuringPack, PayloadSpoolChanged,
// InvalidUtf8Path, UnsupportedSourceEntry, Overflow, the errors of reading
// sources and of the spools), Cancelled, a zstd failure other than a
// shortage, SourceChanged (the container's spool changed under a
// candidate), the manifest builder's and the trace's errors.
Result<SpoolIncumbent> searchStructuredJsonlShortcut(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                     SolidTrace& trace);

// The same under other file and segment limits.
Result<SpoolIncumbent> searchStructuredJsonlShortcutWith(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                         SolidTrace& trace, const JsonlSpoolLimits& limits);

}  // namespace vex
