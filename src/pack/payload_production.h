#pragma once
#include <cstdint>
#include <span>

#include "container/chunk_records.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"
#include "pack/pack_planning.h"
#include "pipeline/execution_plan.h"
#include "pipeline/plan_report.h"
#include "pipeline/source_entry.h"
#include "pipeline/worker_pool.h"

namespace vex {

// What the pass over the sources counted.
struct ProductionCounts {
  uint64_t rawBytes = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  PlanReportFacts pool;  // the pool's and the controller's part of the plan facts
};

// SourceChangedDuringPack unless the open file `fd` is still the collected
// `entry`.
Status recheckOpenSource(const SystemIo& io, const SourceEntry& entry, int fd);

// The ultrafast pass: every regular file is cut into units of the chunk
// size, hashed and compressed on the pool's workers (or inline with one
// worker), and stored in input order after the container header already in
// `stagingFd`. Files are checked against their entries when opened and after
// their last read (SourceChangedDuringPack). Ends with every entry released
// into `payload` and every stored byte in the staging file. The caller checks
// the sources once more before it writes the manifest. Cancelled after a
// signal, NoSpaceLeft when the staging file's file system fills up.
Result<ProductionCounts> produceChunkedPayload(const SystemIo& io, BudgetAllocator& budget,
                                               const PackOptions& options, std::span<const SourceEntry> entries,
                                               PackPlanning& planning, int stagingFd, ChunkedPayload& payload);

}  // namespace vex
