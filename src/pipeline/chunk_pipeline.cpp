#include "pipeline/chunk_pipeline.h"

#include <sys/statvfs.h>

#include <cstring>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/progress_hooks.h"

namespace vex {

Status appendPendingEntry(ChunkPipeline& pipeline, const SourceEntry& entry, uint64_t unitCount) {
  return pipeline.pending.push(PendingEntry{&entry, pipeline.submitted, unitCount});
}

Result<EncodeJob*> nextFreeSlot(ChunkPipeline& pipeline) {
  VEX_TRY(pollCancellation());
  while (pipeline.submitted - pipeline.consumed >= pipeline.pool.queueSlots()) VEX_TRY(advancePipeline(pipeline));
  return &pipeline.pool.slotOf(pipeline.submitted);
}

Status submitUnit(ChunkPipeline& pipeline, uint64_t inputLength) {
  VEX_TRY(pipeline.pool.submit(pipeline.submitted, inputLength));
  ++pipeline.submitted;
  return {};
}

Status advancePipeline(ChunkPipeline& pipeline) {
  VEX_TRY(pollCancellation());
  PipelineController* controller = pipeline.controller;
  bool observing = controller != nullptr && controller->observing();
  uint64_t started = observing ? monotonicNanos() : 0;

  EncodeJob* job = VEX_TRY(pipeline.pool.awaitDone(pipeline.consumed));
  uint64_t waited = observing ? monotonicNanos() : 0;

  if (pipeline.releaseIndex >= pipeline.pending.size()) return ErrorCode::RedlinePipelineInvariant;
  const PendingEntry& owner = pipeline.pending[pipeline.releaseIndex];
  if (pipeline.consumed < owner.firstUnit || pipeline.consumed - owner.firstUnit >= owner.unitCount) {
    return ErrorCode::RedlinePipelineInvariant;
  }

  RedlineUnitContext& unit = pipeline.unit;
  unit.done = job->done;
  unit.failed = job->failed;
  unit.error = job->error;
  unit.frame = job->frame();
  unit.digestPresent = true;
  std::memcpy(unit.digest, job->digest, sizeof(unit.digest));
  uint64_t inputLength = job->inputLength;
  VEX_TRY(encodeChunk(pipeline.io, pipeline.sinkFd, job->unit(), pipeline.payload, &unit));

  pipeline.pool.release(*job);
  ++pipeline.consumed;
  if (observing) controller->recordUnit(waited - started, monotonicNanos() - started, inputLength);
  if (controller != nullptr) controller->step(pipeline.consumed);
  addProgress(inputLength, 0);
  return releaseCompletedEntries(pipeline);
}

Status consumeFinishedUnits(ChunkPipeline& pipeline) {
  while (pipeline.consumed < pipeline.submitted && pipeline.pool.isDone(pipeline.consumed)) {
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
    if (entry.firstUnit + entry.unitCount > pipeline.consumed) break;
    // Every consumed unit added exactly one chunk id, so an entry's ids sit
    // where its units do.
    VEX_TRY(pipeline.payload.entries.push(packedEntryOf(*entry.source, entry.firstUnit, entry.unitCount)));
    if (entry.source->kind == SourceKind::File) addProgress(0, 1);
    ++pipeline.releaseIndex;
  }
  return {};
}

Status drainPipeline(ChunkPipeline& pipeline) {
  while (pipeline.consumed < pipeline.submitted) VEX_TRY(advancePipeline(pipeline));
  return releaseCompletedEntries(pipeline);
}

Status checkFreeSpace(FreeSpaceCheck& check, int fd) {
  if (check.bytesSince < check.byteInterval && check.unitsSince < check.unitInterval) return {};
  check.bytesSince = 0;
  check.unitsSince = 0;
  struct statvfs space {};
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
