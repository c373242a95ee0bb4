/*
 * Drives the consumer side of the worker pool. submitEntry queues each source entry and hands its
 * units to the pool. advancePipeline consumes units strictly in submission order and stores each
 * one through encodeChunk. releaseCompletedEntries turns an entry into a manifest entry only once
 * every unit from its firstUnit is consumed, so the manifest keeps input order even when workers
 * finish out of order. The window is bounded by the pool: reserveUnit consumes the oldest units
 * until a job frees up, and drainPipeline consumes whatever is still outstanding. A separate
 * interval check compares the staging file system's free space with a reserve.
 */
#include "pipeline/chunk_pipeline.h"

#include <sys/statvfs.h>

#include <cstring>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/failure_detail.h"
#include "core/progress_hooks.h"

namespace vex {

// Ceiling division, except that an empty file still gets its one check unit: size 10 with chunk 4
// gives 2 + 1 = 3 units.
uint64_t pipelineUnitsOf(uint64_t size, uint64_t chunkSize) {
  if (size == 0) return 1;
  return size / chunkSize + (size % chunkSize != 0);
}

namespace {

// The job for the next unit, consuming the oldest units while the window
// has no room for it.
Result<EncodeJob*> reserveUnit(ChunkPipeline& pipeline, uint64_t length) {
  // reserve yields nullptr while the window is full; consuming the oldest unit frees a job, and
  // the loop tries again.
  for (;;) {
    EncodeJob* job = VEX_TRY(pipeline.pool.reserve(length));
    if (job != nullptr) return job;
    // An empty window always has room for a unit of the chunk size.
    if (pipeline.consumed == pipeline.pool.submitted()) return ErrorCode::RedlinePipelineInvariant;
    VEX_TRY(advancePipeline(pipeline));
  }
}

// Stores a unit a worker read, hashed and compressed.
Status storeUnit(ChunkPipeline& pipeline, EncodeJob& job) {
  // The pipeline's single unit context is overwritten for every stored unit, so encodeChunk must
  // finish with it before the next call.
  RedlineUnitContext& unit = pipeline.unit;
  unit.done = job.done;
  unit.failed = job.failed;
  unit.error = job.error;
  unit.frame = job.frame();
  unit.digestPresent = true;
  std::memcpy(unit.digest, job.digest, sizeof(unit.digest));
  return encodeChunk(pipeline.sink, job.unit(), pipeline.payload, &unit);
}

}  // namespace

Status submitEntry(ChunkPipeline& pipeline, const SourceEntry& entry) {
  // firstUnit is the pool's submitted count before this entry's units, and chunkIdStart is the
  // chunk count so far. Non-file entries keep unitCount 0, so they release as soon as all earlier
  // units are consumed.
  PendingEntry pending{&entry, pipeline.pool.submitted(), 0, pipeline.chunksSubmitted, 0};
  if (entry.kind == SourceKind::File) {
    pending.unitCount = pipelineUnitsOf(entry.size, pipeline.pool.chunkSize());
    // An empty file has one unit but stores no chunk, so its chunk-id range is empty.
    pending.chunkCount = entry.size == 0 ? 0 : pending.unitCount;
  }
  VEX_TRY(pipeline.pending.push(pending));
  if (entry.kind != SourceKind::File) return releaseCompletedEntries(pipeline);
  if (entry.size == 0) {
    VEX_TRY(pollCancellation());
    EncodeJob* job = VEX_TRY(reserveUnit(pipeline, 0));
    // The empty file's unit has length 0 and the extra flag set, and it is not counted in
    // chunksSubmitted, matching its chunkCount of 0.
    pipeline.pool.submit(*job, &entry, 0, true);
    return {};
  }
  const uint64_t chunkSize = pipeline.pool.chunkSize();
  for (uint64_t offset = 0; offset < entry.size; offset += chunkSize) {
    VEX_TRY(pollCancellation());
    // The last unit may be short: size 10 with chunk 4 gives offsets 0, 4, 8 with lengths 4, 4, 2.
    EncodeJob* job = VEX_TRY(reserveUnit(pipeline, std::min(chunkSize, entry.size - offset)));
    pipeline.pool.submit(*job, &entry, offset);
    ++pipeline.chunksSubmitted;
  }
  return {};
}

Status advancePipeline(ChunkPipeline& pipeline) {
  VEX_TRY(pollCancellation());
  PipelineController* controller = pipeline.controller;
  bool observing = controller != nullptr && controller->observing();
  uint64_t started = observing ? monotonicNanos() : 0;

  EncodeJob* job = VEX_TRY(pipeline.pool.awaitDone(pipeline.consumed));
  uint64_t waited = observing ? monotonicNanos() : 0;

  // The oldest unconsumed unit must belong to the first unreleased entry; anything else means the
  // counters disagree.
  if (pipeline.releaseIndex >= pipeline.pending.size()) return ErrorCode::RedlinePipelineInvariant;
  const PendingEntry& owner = pipeline.pending[pipeline.releaseIndex];
  if (pipeline.consumed < owner.firstUnit || pipeline.consumed - owner.firstUnit >= owner.unitCount) {
    return ErrorCode::RedlinePipelineInvariant;
  }
  // A failed unit is neither released nor counted as consumed; its error ends the pass.
  if (job->failed) {
    // Recorded here, in entry order, not by the worker that met it first.
    if (job->sourceFailed) recordPathFailure(job->error, owner.source->memberPath);
    return job->error;
  }
  if (!job->checkOnly) VEX_TRY(storeUnit(pipeline, *job));
  uint64_t inputLength = job->inputLength;
  pipeline.pool.release(*job);
  ++pipeline.consumed;
  // The first figure is the time spent waiting for the worker, the second the whole step.
  if (observing) controller->recordUnit(waited - started, monotonicNanos() - started, inputLength);
  if (controller != nullptr) controller->step(pipeline.consumed);
  addProgress(inputLength, 0);
  return releaseCompletedEntries(pipeline);
}

Status consumeFinishedUnits(ChunkPipeline& pipeline) {
  // Stops at the first unit not yet done, even if later ones are, so consumption stays in
  // sequence.
  while (pipeline.consumed < pipeline.pool.submitted() && pipeline.pool.isDone(pipeline.consumed)) {
    VEX_TRY(advancePipeline(pipeline));
  }
  return {};
}

PackedEntry packedEntryOf(const SourceEntry& entry, uint64_t chunkIdStart, uint64_t chunkIdCount) {
  PackedEntry packed;
  packed.path = entry.memberPath;
  packed.mode = entry.mode;
  packed.mtimeNs = entry.mtimeNs;
  packed.kind = static_cast<uint8_t>(entry.kind);
  packed.modePresent = entry.modePresent;
  if (entry.kind == SourceKind::File) {
    packed.size = entry.size;
    packed.chunkIdStart = chunkIdStart;
    packed.chunkIdCount = chunkIdCount;
  } else if (entry.kind == SourceKind::Symlink) {
    packed.linkTarget = entry.linkTarget;
  }
  return packed;
}

Status releaseCompletedEntries(ChunkPipeline& pipeline) {
  while (pipeline.releaseIndex < pipeline.pending.size()) {
    const PendingEntry& entry = pipeline.pending[pipeline.releaseIndex];
    // The first incomplete entry stops the loop, which keeps later, already complete entries in
    // input order.
    if (entry.firstUnit + entry.unitCount > pipeline.consumed) break;
    VEX_TRY(pipeline.payload.entries.push(packedEntryOf(*entry.source, entry.chunkIdStart, entry.chunkCount)));
    if (entry.source->kind == SourceKind::File) addProgress(0, 1);
    ++pipeline.releaseIndex;
  }
  return {};
}

Status drainPipeline(ChunkPipeline& pipeline) {
  while (pipeline.consumed < pipeline.pool.submitted()) VEX_TRY(advancePipeline(pipeline));
  return releaseCompletedEntries(pipeline);
}

Status checkFreeSpace(FreeSpaceCheck& check, int fd) {
  // Queries only once either counter reaches its interval, so a zero interval queries on every
  // call; the caller advances the counters.
  if (check.bytesSince < check.byteInterval && check.unitsSince < check.unitInterval) return {};
  check.bytesSince = 0;
  check.unitsSince = 0;
  struct statvfs space {};
  // A failed query counts as enough space.
  if (::fstatvfs(fd, &space) != 0) return {};
  return judgeFreeSpace(space.f_bavail, space.f_frsize, check.reserve);
}

Status judgeFreeSpace(uint64_t availableBlocks, uint64_t fragmentSize, uint64_t reserve) {
  uint64_t freeBytes;
  if (__builtin_mul_overflow(availableBlocks, fragmentSize, &freeBytes)) return {};
  if (freeBytes < reserve) return ErrorCode::NoSpaceLeft;
  return {};
}

}  // namespace vex
