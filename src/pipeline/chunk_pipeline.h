#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "container/chunk_records.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/chunk_encoding.h"
#include "pipeline/plan_report.h"
#include "pipeline/source_entry.h"
#include "pipeline/worker_pool.h"

namespace vex {

// What the consumer tells the adaptive worker controller, and where it runs
// it: after every consumed unit, on the driver thread, without the pool's
// lock. A pipeline without a controller keeps every started worker active.
class PipelineController {
 public:
  virtual ~PipelineController() = default;
  // While true, the consumer times its steps.
  virtual bool observing() const = 0;
  virtual void recordUnit(uint64_t waitNs, uint64_t totalNs, uint64_t bytes) = 0;
  // The decision step, with the units consumed so far.
  virtual void step(uint64_t consumed) = 0;
  // What the run reports of the controller: switched on, observed, changes.
  virtual void describe(PlanReportFacts& facts) const = 0;
};

// The adaptive controller for a run whose pool threads were just started,
// when the plan asks for adaptation with at least two workers; none keeps
// every started worker active.
std::unique_ptr<PipelineController> configureAdaptiveController(WorkerPool& pool, uint8_t initialWorkers,
                                                                uint8_t ceiling, BudgetAllocator& budget,
                                                                uint64_t observationDelayNs);

// A source entry waiting for its units to be consumed.
struct PendingEntry {
  const SourceEntry* source = nullptr;  // the run's sorted list outlives the pass
  uint64_t firstUnit = 0;   // the sequence of its first unit
  uint64_t unitCount = 0;   // its units, the check of an empty file included
  uint64_t chunkIdStart = 0;
  uint64_t chunkCount = 0;  // the units that store a chunk
};

// The consumer side of the worker-pool road: the pool, the staging file the
// stored chunks go to, the lists the manifest is written from, and the
// entries waiting for their units.
struct ChunkPipeline {
  ChunkPipeline(WorkerPool& pool, PayloadSink& sink, ChunkedPayload& payload, BudgetAllocator* budget)
      : pool(pool), sink(sink), payload(payload), pending(budget) {
    unit.context = &pool.spareContext();
    unit.level = pool.level();
  }

  WorkerPool& pool;
  RedlineUnitContext unit;
  PayloadSink& sink;
  ChunkedPayload& payload;
  BudgetArray<PendingEntry> pending;
  uint64_t releaseIndex = 0;
  uint64_t chunksSubmitted = 0;
  uint64_t consumed = 0;
  PipelineController* controller = nullptr;
};

// Units of a file of `size` bytes: one per chunk, and one that only checks
// an empty file.
uint64_t pipelineUnitsOf(uint64_t size, uint64_t chunkSize);

// Queues `entry` and hands its units to the workers, who read them from the
// source: one per chunk of a regular file, a check of an empty one, none for
// directories and links. Consumes finished units (and waits for the oldest)
// while the window is full. Cancelled after a signal, OutOfMemory, or the
// error of a consumed unit.
Status submitEntry(ChunkPipeline& pipeline, const SourceEntry& entry);

// Consumes the next unit in sequence: waits for it, stores it through
// encodeChunk (a check stores nothing), frees its buffers, runs the
// controller and releases completed entries. Cancelled,
// RedlinePipelineInvariant, or the unit's own error (with the source's path
// as the failure detail when it could not be opened).
Status advancePipeline(ChunkPipeline& pipeline);
// Consumes the units that are already done, in sequence, without waiting.
Status consumeFinishedUnits(ChunkPipeline& pipeline);
// Turns every leading pending entry whose units are all consumed into a
// PackedEntry, in input order.
Status releaseCompletedEntries(ChunkPipeline& pipeline);
// Consumes every submitted unit and releases every entry.
Status drainPipeline(ChunkPipeline& pipeline);

// The manifest entry of a source entry whose chunk ids are the `count`
// elements of the chunk-id list from `start`.
PackedEntry packedEntryOf(const SourceEntry& entry, uint64_t chunkIdStart, uint64_t chunkIdCount);

// A periodic free-space check of the staging file's file system.
struct FreeSpaceCheck {
  uint64_t byteInterval = 0;
  uint64_t unitInterval = 0;
  uint64_t reserve = 0;  // bytes that must remain free
  uint64_t bytesSince = 0;
  uint64_t unitsSince = 0;
};

// Asks the file system of `fd` for its free space once an interval has
// passed (both counters start again); NoSpaceLeft below the reserve. A failed
// query, or a product that overflows, counts as plenty.
Status checkFreeSpace(FreeSpaceCheck& check, int fd);
// The verdict on a file system's answer: free = blocks x fragment size.
Status judgeFreeSpace(uint64_t availableBlocks, uint64_t fragmentSize, uint64_t reserve);

}  // namespace vex
