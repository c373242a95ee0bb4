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
#include "pipeline/payload_sink.h"
#include "pipeline/chunk_search.h"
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

// The ultrafast pass: every regular file is cut into units of the chunk
// size, hashed and compressed on the pool's workers (or inline with one
// worker), and stored in input order after the container header already in
// the staging file. Files are checked against their entries when opened and
// after their last read (SourceChangedDuringPack). Ends with every entry
// released into `payload` and every stored byte in the staging file. The
// caller checks the sources once more before it writes the manifest.
// Cancelled after a signal, NoSpaceLeft when the staging file's file system
// fills up; a failure of the staging file names the target's path.
Result<ProductionCounts> produceChunkedPayload(const SystemIo& io, BudgetAllocator& budget,
                                               const PackOptions& options, std::span<const SourceEntry> entries,
                                               PackPlanning& planning, PayloadTarget staging,
                                               ChunkedPayload& payload);

// How the search road's pool is laid out: its workers, its jobs and the
// memory each job's search may use.
struct SearchPoolShape {
  uint32_t workers = 0;
  uint32_t slots = 1;
  uint64_t jobMemory = 0;
};

// The smallest share of memory a search runs with at all.
inline constexpr uint64_t kSmallestJobMemory = 1048576;

// Lays the pool out within half of `memoryRoom`: up to one worker per CPU
// (at most 8; none on one CPU, where the driver searches) and two jobs per
// worker, each with the memory a search of the policy needs. Where not one
// such job fits, one job gets what there is. The memory a job may use never
// depends on the number of CPUs, so neither does the archive.
// MemoryBudgetExceeded when not even a chunk and 1 MiB fit.
Result<SearchPoolShape> shapeSearchPool(uint64_t memoryRoom, uint64_t chunkSize, std::string_view policy,
                                        uint32_t cpus);

// What the search road hands the chunk encoder for each regular file:
// whether its chunks keep raw copies and basis features for later chunks
// (not for a file only the JSON-lines shortcut search will read), and
// whether its chunks try patches and deltas (not for a file over 16 MiB
// when the solid-group search is asked for).
struct SearchFileFlags {
  bool keepRawCopies = true;
  bool references = true;
};
SearchFileFlags searchFileFlags(const SourceEntry& entry, bool solidRequested);

// The spools of the search road, in one directory: the payload's, and the
// one for the raw copies that later chunks may use as bases.
struct SearchSpools {
  PayloadTarget payload;
  int rawFd = -1;
};

// The compact and fast pass: every chunk of every regular file is searched
// (duplicate, raw, zstd levels, patches and deltas against similar earlier
// chunks) and stored in input order in the payload spool; the raw copies go
// to the raw spool. Every search's candidates go to `ledger`. Files are
// checked like on the ultrafast road. Cancelled after a signal; write errors
// of the spools, which name the payload target's path.
Result<ProductionCounts> produceSearchedPayload(const SystemIo& io, BudgetAllocator& budget,
                                                const PackOptions& options, std::span<const SourceEntry> entries,
                                                const SearchSpools& spools, ChunkedPayload& payload,
                                                CandidateLedger& ledger);

}  // namespace vex
