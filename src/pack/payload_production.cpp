#include "pack/payload_production.h"

#include <memory>

#include "codec/zstd_api.h"
#include "container/archive_format.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/failure_detail.h"
#include "core/spool_file.h"
#include "core/progress_hooks.h"
#include "core/sha256.h"
#include "core/system_fd.h"
#include "pack/source_reading.h"
#include "pipeline/chunk_encoding.h"
#include "pipeline/chunk_pipeline.h"
#include "pipeline/payload_sink.h"
#include "pipeline/search_lists.h"
#include "pipeline/search_pool.h"
#include "solid/solid_candidates.h"

namespace vex {
namespace {

constexpr uint64_t kFreeSpaceByteInterval = 67108864;
constexpr uint64_t kFreeSpaceUnitInterval = 16;
constexpr uint64_t kSmallestTrailer = 18;

// The open file still is the collected one; a change names the entry.
Status recheckReadSource(const SystemIo& io, const SourceEntry& entry, int fd) {
  return namingPath(recheckOpenSource(io, entry, fd), entry.memberPath);
}

// An open source file, checked against its entry when opened (the caller
// checks it again after its last read). A file of one unit is checked only
// after that read: a change still fails the pack before anything is
// published, and a tree of small files saves a system call per file.
Result<SystemFd> openCheckedSource(const SystemIo& io, const SourceEntry& entry, uint64_t chunkSize) {
  SystemFd fd(io, VEX_TRY(namingPath(openSourceFile(io, AT_FDCWD, entry.fsPath), entry.memberPath)));
  if (entry.size > chunkSize) VEX_TRY(recheckReadSource(io, entry, fd.get()));
  return fd;
}

// Reads one unit of an open source. A file of one unit was not compared at
// open, so a failing read may be reading a FIFO or directory swapped in
// since collection: a changed identity is then the failure to report.
Status readUnitOrChange(const SystemIo& io, const SourceEntry& entry, int fd, char* buffer, uint64_t length,
                        uint64_t offset, uint64_t pieceSize) {
  Status read = readSourceRange(io, fd, buffer, length, offset, pieceSize);
  if (!read) VEX_TRY(recheckOpenSource(io, entry, fd));
  return read;
}

// The same, its failure naming the entry.
Status readSourceUnit(const SystemIo& io, const SourceEntry& entry, int fd, char* buffer, uint64_t length,
                      uint64_t offset, uint64_t pieceSize) {
  return namingPath(readUnitOrChange(io, entry, fd, buffer, length, offset, pieceSize), entry.memberPath);
}

// The interval check made after every unit on this road.
FreeSpaceCheck periodicFreeSpaceCheck() {
  FreeSpaceCheck check;
  check.byteInterval = kFreeSpaceByteInterval;
  check.unitInterval = kFreeSpaceUnitInterval;
  check.reserve = kSmallestTrailer;
  return check;
}

// Too little room left where the payload goes names that place.
Status checkSinkSpace(FreeSpaceCheck& check, const PayloadSink& sink) {
  return namingOutput(checkFreeSpace(check, sink.fd()), sink.named());
}

Status countUnit(FreeSpaceCheck& check, uint64_t bytes, const PayloadSink& sink) {
  check.bytesSince += bytes;
  check.unitsSince += 1;
  return checkSinkSpace(check, sink);
}

// Every unit is read into one buffer and stored on the driver thread.
class InlineRoad {
 public:
  InlineRoad(const SystemIo& io, BudgetAllocator& budget, const PackOptions& options, PackPlanning& planning,
             PayloadSink& sink, ChunkedPayload& payload)
      : io_(io), options_(options), sink_(sink), payload_(payload), scratch_(&budget) {
    unit_.context = &planning.inlineContext;
    unit_.level = *options.level;
    unit_.scratch = &scratch_;
  }

  Status prepare(BudgetAllocator& budget) {
    readBuffer_ = VEX_TRY(BudgetBuffer::allocate(&budget, options_.chunkSize));
    return scratch_.resize(ZSTD_compressBound(options_.chunkSize));
  }

  Status addEntry(const SourceEntry& entry) {
    if (entry.kind != SourceKind::File) return payload_.entries.push(packedEntryOf(entry, 0, 0));
    uint64_t firstId = payload_.chunkIds.size();
    SystemFd fd = VEX_TRY(openCheckedSource(io_, entry, options_.chunkSize));
    for (uint64_t offset = 0; offset < entry.size; offset += options_.chunkSize) {
      VEX_TRY(pollCancellation());
      uint64_t length = std::min(options_.chunkSize, entry.size - offset);
      VEX_TRY(readSourceUnit(io_, entry, fd.get(), readBuffer_.data(), length, offset, options_.sourceReadSize));
      VEX_TRY(encodeChunk(sink_, std::string_view(readBuffer_.data(), length), payload_, &unit_));
      addProgress(length, 0);
      VEX_TRY(countUnit(freeSpace_, length, sink_));
    }
    VEX_TRY(recheckReadSource(io_, entry, fd.get()));
    addProgress(0, 1);
    return payload_.entries.push(packedEntryOf(entry, firstId, payload_.chunkIds.size() - firstId));
  }

  Status finish() { return {}; }

 private:
  const SystemIo& io_;
  const PackOptions& options_;
  PayloadSink& sink_;
  ChunkedPayload& payload_;
  BudgetBuffer readBuffer_;
  BudgetBuffer scratch_;
  RedlineUnitContext unit_;
  FreeSpaceCheck freeSpace_ = periodicFreeSpaceCheck();
};

// The workers open, read, check, hash and compress the units; the driver
// only hands them over and stores them in submission order.
class PoolRoad {
 public:
  PoolRoad(const SystemIo& io, const PackOptions& options, PayloadSink& sink)
      : io_(io), options_(options), sink_(sink) {}

  Status prepare(BudgetAllocator& budget, const PackPlanning& planning, ChunkedPayload& payload) {
    const ExecutionPlan& plan = *planning.plan;
    pool_ = VEX_TRY(WorkerPool::create(&budget, *options_.level, planning.workers, plan.queueSlots,
                                       options_.chunkSize, SourceReading{io_, options_.sourceReadSize}));
    pipeline_ = std::make_unique<ChunkPipeline>(*pool_, sink_, payload, &budget);
    pool_->startWorkers();
    if (plan.adaptive && planning.workers >= 2) {
      controller_ = configureAdaptiveController(*pool_, plan.workersSelected, plan.ceiling, budget,
                                                plan.observationDelayNs);
      pipeline_->controller = controller_.get();
    }
    return {};
  }

  Status addEntry(const SourceEntry& entry) {
    ChunkPipeline& pipeline = *pipeline_;
    VEX_TRY(submitEntry(pipeline, entry));
    if (entry.kind == SourceKind::File) {
      freeSpace_.bytesSince += entry.size;
      freeSpace_.unitsSince += pipelineUnitsOf(entry.size, options_.chunkSize);
      VEX_TRY(checkSinkSpace(freeSpace_, sink_));
    }
    return consumeFinishedUnits(pipeline);
  }

  Status finish() {
    VEX_TRY(drainPipeline(*pipeline_));
    pool_->stop(false);
    return {};
  }

  void describe(PlanReportFacts& facts) const {
    facts.workersEffective = static_cast<uint8_t>(std::min<uint32_t>(pool_->started(), 255));
    facts.queueSlots = static_cast<uint8_t>(std::min<uint32_t>(pool_->queueSlots(), 255));
    facts.workersMinActive = facts.workersMaxActive = std::max<uint8_t>(1, *facts.workersEffective);
    if (controller_) controller_->describe(facts);
  }

 private:
  const SystemIo& io_;
  const PackOptions& options_;
  PayloadSink& sink_;
  std::unique_ptr<WorkerPool> pool_;  // stopped, with work discarded, when dropped
  std::unique_ptr<ChunkPipeline> pipeline_;
  std::unique_ptr<PipelineController> controller_;
  FreeSpaceCheck freeSpace_ = periodicFreeSpaceCheck();
};

// The search road: the driver reads each chunk, plans its search from the
// lists of earlier chunks and enters it there, and the pool searches the
// chunks while the driver reads on; searched chunks are stored in input
// order. A search reads nothing that a later chunk changes, so the archive
// is the same whatever the number of workers.
class SearchRoad {
 public:
  SearchRoad(const SystemIo& io, BudgetAllocator& budget, const PackOptions& options, PayloadSink& sink,
             ChunkedPayload& payload, SearchLists& lists, CandidateLedger& ledger)
      : io_(io), budget_(budget), options_(options), sink_(sink), payload_(payload), lists_(lists), ledger_(ledger) {}

  Status prepare(int rawSpoolFd) {
    ChunkSearchContext context(io_);
    context.rawSpoolFd = rawSpoolFd;
    context.policy = options_.policy;
    SearchPoolShape shape =
        VEX_TRY(shapeSearchPool(budget_.memoryRoom(), options_.chunkSize, options_.policy, io_.cpuCount()));
    pool_ = VEX_TRY(ChunkSearchPool::create(&budget_, shape.workers, shape.slots, options_.chunkSize,
                                            shape.jobMemory, context));
    pool_->startWorkers();
    return {};
  }

  Status addEntry(const SourceEntry& entry) {
    if (entry.kind != SourceKind::File) return payload_.entries.push(packedEntryOf(entry, 0, 0));
    uint64_t firstId = payload_.chunkIds.size();
    const SearchFileFlags flags = searchFileFlags(entry, solidSearchRequested(options_));
    SystemFd fd = VEX_TRY(openCheckedSource(io_, entry, options_.chunkSize));
    for (uint64_t offset = 0; offset < entry.size; offset += options_.chunkSize) {
      VEX_TRY(pollCancellation());
      uint64_t sequence = submitted_;
      while (!pool_->isFree(sequence)) VEX_TRY(consumeNext());
      SearchJob& job = pool_->slotOf(sequence);
      job.length = std::min(options_.chunkSize, entry.size - offset);
      VEX_TRY(readSourceUnit(io_, entry, fd.get(), job.input, job.length, offset, options_.sourceReadSize));
      VEX_TRY(planJob(job, flags));
      VEX_TRY(payload_.chunkIds.push(sequence));
      VEX_TRY(pool_->submit(sequence));
      ++submitted_;
      while (consumed_ < submitted_ && pool_->isDone(consumed_)) VEX_TRY(consumeNext());
    }
    VEX_TRY(recheckReadSource(io_, entry, fd.get()));
    addProgress(0, 1);
    return payload_.entries.push(packedEntryOf(entry, firstId, payload_.chunkIds.size() - firstId));
  }

  Status finish() {
    while (consumed_ < submitted_) VEX_TRY(consumeNext());
    pool_->stop();
    return {};
  }

 private:
  Status planJob(SearchJob& job, const SearchFileFlags& flags) {
    sha256Digest(job.chunk(), job.digest);
    job.duplicateOf = lists_.findDuplicate(job.digest);
    if (!job.duplicateOf) job.plan = VEX_TRY(lists_.plan(job.chunk(), flags.references, options_.policy));
    return namingSpool(lists_.enter(job.chunk(), job.digest, flags.keepRawCopies));
  }

  Status consumeNext() {
    SearchJob* job = VEX_TRY(pool_->awaitDone(consumed_));
    if (job->error != ErrorCode::None) return job->error;
    VEX_TRY(storeChunkEncoding(sink_, payload_, job->length, job->digest, job->result));
    VEX_TRY(job->log.replayInto(ledger_));
    tickProgressLiveness();
    addProgress(job->length, 0);
    pool_->release(*job);
    ++consumed_;
    return {};
  }

  const SystemIo& io_;
  BudgetAllocator& budget_;
  const PackOptions& options_;
  PayloadSink& sink_;
  ChunkedPayload& payload_;
  SearchLists& lists_;
  CandidateLedger& ledger_;
  std::unique_ptr<ChunkSearchPool> pool_;  // stopped when dropped
  uint64_t submitted_ = 0;
  uint64_t consumed_ = 0;
};

template <class Road>
Result<ProductionCounts> passOverEntries(Road& road, std::span<const SourceEntry> entries) {
  ProductionCounts counts;
  for (const SourceEntry& entry : entries) {
    VEX_TRY(pollCancellation());
    switch (entry.kind) {
      case SourceKind::Directory: ++counts.dirs; break;
      case SourceKind::File:
        counts.rawBytes += entry.size;
        ++counts.files;
        break;
      case SourceKind::Symlink: break;
      default: return ErrorCode::UnsupportedSourceEntry;
    }
    VEX_TRY(road.addEntry(entry));
  }
  VEX_TRY(road.finish());
  return counts;
}

// Files over this size try no patches or deltas of their own chunks when
// the solid-group search is asked for.
constexpr uint64_t kReferenceFileBytes = 16777216;

}  // namespace

SearchFileFlags searchFileFlags(const SourceEntry& entry, bool solidRequested) {
  SearchFileFlags flags;
  flags.keepRawCopies = !isJsonlShortcutSource(solidRequested, entry);
  flags.references = !(solidRequested && entry.size > kReferenceFileBytes);
  return flags;
}

Result<ProductionCounts> produceChunkedPayload(const SystemIo& io, BudgetAllocator& budget,
                                               const PackOptions& options, std::span<const SourceEntry> entries,
                                               PackPlanning& planning, PayloadTarget staging,
                                               ChunkedPayload& payload) {
  ProductionCounts counts;
  PayloadSink sink(io, staging, &budget);
  if (planning.workers >= 2) {
    PoolRoad road(io, options, sink);
    VEX_TRY(road.prepare(budget, planning, payload));
    counts = VEX_TRY(passOverEntries(road, entries));
    road.describe(counts.pool);
  } else {
    InlineRoad road(io, budget, options, planning, sink, payload);
    VEX_TRY(road.prepare(budget));
    counts = VEX_TRY(passOverEntries(road, entries));
  }
  VEX_TRY(sink.flush());
  // The disk works on the payload while the sources are checked again and
  // the manifest is made.
  sink.startWriteback();
  return counts;
}

}  // namespace vex

namespace vex {

Result<SearchPoolShape> shapeSearchPool(uint64_t memoryRoom, uint64_t chunkSize, std::string_view policy,
                                        uint32_t cpus) {
  SearchPoolShape shape;
  uint32_t workers = cpus >= 2 ? std::min(cpus, kMaxSearchWorkers) : 0;
  uint64_t share = memoryRoom / 2;
  uint64_t jobMemory = searchJobMemory(chunkSize, policy);
  uint64_t perSlot = jobMemory + chunkSize;
  uint64_t fitting = perSlot == 0 ? 0 : share / perSlot;
  if (fitting == 0) {
    // Not even one search at full strength: one job with what there is; the
    // searches then skip the levels that do not fit, the same ones whatever
    // the machine.
    if (share < chunkSize + kSmallestJobMemory) return ErrorCode::MemoryBudgetExceeded;
    shape.jobMemory = share - chunkSize;
    shape.slots = 1;
    shape.workers = 0;
    return shape;
  }
  shape.jobMemory = jobMemory;
  shape.slots = static_cast<uint32_t>(std::min<uint64_t>(fitting, std::max<uint32_t>(2, 2 * workers)));
  shape.workers = std::min(workers, shape.slots);
  return shape;
}

Result<ProductionCounts> produceSearchedPayload(const SystemIo& io, BudgetAllocator& budget,
                                                const PackOptions& options, std::span<const SourceEntry> entries,
                                                const SearchSpools& spools, ChunkedPayload& payload,
                                                CandidateLedger& ledger) {
  PayloadSink sink(io, spools.payload, &budget);
  SearchLists lists(&budget, io, spools.rawFd);
  SearchRoad road(io, budget, options, sink, payload, lists, ledger);
  VEX_TRY(road.prepare(spools.rawFd));
  ProductionCounts counts = VEX_TRY(passOverEntries(road, entries));
  VEX_TRY(sink.flush());
  return counts;
}

}  // namespace vex
