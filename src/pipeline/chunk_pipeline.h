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
  // While true, the consumer times its steps and the driver its reads.
  virtual bool observing() const = 0;
  virtual void recordUnit(uint64_t waitNs, uint64_t totalNs, uint64_t bytes) = 0;
  virtual void recordSourceRead(uint64_t readNs) = 0;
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
  uint64_t firstUnit = 0;
  uint64_t unitCount = 0;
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
  uint64_t submitted = 0;
  uint64_t consumed = 0;
  PipelineController* controller = nullptr;
};

// Queues `entry` with its unit count (0 for directories, links and empty
// files) before its first unit is submitted. OutOfMemory.
Status appendPendingEntry(ChunkPipeline& pipeline, const SourceEntry& entry, uint64_t unitCount);

// The slot the next unit is read into, consuming finished units (and
// waiting for them) while every slot is busy. Cancelled after a signal.
Result<EncodeJob*> nextFreeSlot(ChunkPipeline& pipeline);
// Hands the unit read into `nextFreeSlot` to the workers.
Status submitUnit(ChunkPipeline& pipeline, uint64_t inputLength);

// Consumes the next unit in sequence: waits for it, stores it through
// encodeChunk, frees its slot, runs the controller and releases completed
// entries. Cancelled, RedlinePipelineInvariant, or the unit's own error.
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
