/*
 * Turns checked sources and options into the resources a pack run holds while its payload is
 * produced. When a compression level is set, the worker-pool road probes the host and the
 * destination's free space, samples compression speed if needed, builds the execution plan and
 * reserves compression memory. On both roads the compress progress phase and its totals are set,
 * and spool bytes are charged to the budget. Every reservation lives in the returned PackPlanning,
 * so dropping it, or an early VEX_TRY return, gives it back.
 */
#include "pack/pack_planning.h"

#include "core/failure_detail.h"
#include "core/output_staging.h"
#include "core/progress_hooks.h"
#include "core/spool_file.h"

namespace vex {
namespace {

// A container header and the smallest trailer: less room than this and not
// even an empty archive fits.
constexpr uint64_t kSmallestArchiveBytes = 8 + 18;

// Copies only the fields the planner reads; memoryExplicit becomes memoryLimitGiven.
PlanRequest planRequestOf(const PackOptions& options) {
  PlanRequest request;
  request.memoryLimit = options.memoryLimit;
  request.memoryLimitGiven = options.memoryExplicit;
  request.memoryLimitAuto = options.memoryAuto;
  request.workers = options.workers;
  request.workersAuto = options.workersAuto;
  request.adaptive = options.adaptive;
  return request;
}

// The worker-pool road's plan and compression resources.
Status planWorkerPoolRoad(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                          std::string_view outputPath, const PackOptions& options, const PackSources& sources,
                          PackPlanning& planning) {
  // Dereferenced without a check because planPackRun calls this only when options.level holds a
  // value.
  int32_t level = *options.level;
  ResourceProbe probe = probeResources();
  probeDestinationSpace(probe, sourcePath, directoryPartOf(outputPath));
  std::optional<uint32_t> sample;
  // The sample is taken only for an automatic worker count; otherwise planExecution gets an empty
  // optional.
  if (options.workersAuto) sample = sampleCompressionSpeed(io, &budget, level, sources.entries, planSourceOf);
  Workload workload = VEX_TRY(measureWorkload(sources.entries, options.chunkSize, planSourceOf));
  planning.plan = VEX_TRY(planExecution(level, options.chunkSize, workload, probe, budget,
                                        planRequestOf(options), sample));
  const ExecutionPlan& plan = *planning.plan;
  // Checked after planning and before any write or reservation: with, say, 20 free bytes, not even
  // the 26-byte empty archive fits, so the run fails naming the output. An unknown free space (no
  // value) passes.
  if (plan.destinationBytes && *plan.destinationBytes < kSmallestArchiveBytes) {
    return namingOutput(Status(ErrorCode::NoSpaceLeft), outputPath);
  }

  // Below two workers the driver compresses inline, so only one codec's memory and one zstd
  // context are reserved.
  planning.workers = plan.ceiling;
  if (planning.workers < 2) {
    planning.compressionMemory = VEX_TRY(MemoryReservation::make(&budget, perWorkerCodecMemory(level)));
    planning.inlineContext = VEX_TRY(ZstdContextSlot::create());
  } else {
    planning.compressionMemory =
        VEX_TRY(MemoryReservation::make(&budget, workerPoolReservation(planning.workers, level)));
  }
  return {};
}

}  // namespace

// The budget is charged first; if that fails no reservation object exists, so there is nothing to
// give back.
Result<SpoolReservation> SpoolReservation::make(BudgetAllocator& budget, uint64_t bytes) {
  VEX_TRY(budget.reserveSpool(bytes));
  SpoolReservation reservation;
  reservation.budget_ = &budget;
  reservation.bytes_ = bytes;
  return reservation;
}

// Gives back this object's own charge before taking the other's; the source is left empty so its
// destructor releases nothing twice. Self-assignment changes nothing.
SpoolReservation& SpoolReservation::operator=(SpoolReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

// Can be called again: after the first call budget_ is null, so a later destructor gives nothing
// back twice.
void SpoolReservation::release() {
  if (budget_ != nullptr) budget_->releaseSpool(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

PlanSource planSourceOf(const SourceEntry& entry) {
  return PlanSource{entry.kind == SourceKind::File, entry.size, entry.fsPath};
}

Result<PackPlanning> planPackRun(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                 std::string_view outputPath, const PackOptions& options, const PackSources& sources) {
  PackPlanning planning;
  if (options.level) VEX_TRY(planWorkerPoolRoad(io, budget, sourcePath, outputPath, options, sources, planning));

  // Reached on both roads, only after any pool planning has succeeded.
  setProgressPhase(ProgressPhase::Compress);
  setProgressTotals(sources.totals.rawBytes, true, sources.entries.size(), true);

  SpoolRequest request;
  request.singleAttempt = options.workerPoolRoad;
  request.solidAllowed = options.searchRoad;
  uint64_t spoolBytes = VEX_TRY(planSpoolBytes(sources.totals.rawBytes, sources.entries.size(), request));
  // Reserved last, so a failure in any earlier step never holds spool bytes.
  planning.spool = VEX_TRY(SpoolReservation::make(budget, spoolBytes));
  return planning;
}

}  // namespace vex
