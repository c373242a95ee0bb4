#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/codec_compress.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"
#include "pack/pack_preparation.h"
#include "pipeline/execution_plan.h"
#include "pipeline/resource_probe.h"

namespace vex {

// Spool bytes charged to a budget for the length of a run; given back when
// dropped, on success and on failure alike.
class SpoolReservation {
 public:
  SpoolReservation() = default;
  static Result<SpoolReservation> make(BudgetAllocator& budget, uint64_t bytes);
  SpoolReservation(SpoolReservation&& other) noexcept { *this = std::move(other); }
  SpoolReservation& operator=(SpoolReservation&& other) noexcept;
  SpoolReservation(const SpoolReservation&) = delete;
  SpoolReservation& operator=(const SpoolReservation&) = delete;
  ~SpoolReservation() { release(); }
  void release();
  uint64_t bytes() const { return bytes_; }

 private:
  BudgetAllocator* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// What planning hands to payload production. On the worker-pool road: the
// plan, its worker count and the memory reserved for compression, with the
// inline zstd context when one worker is planned. For two workers or more
// the reservation covers the pool that payload production creates with
// `createWorkerPool` from the plan (workers, queue slots, chunk size).
struct PackPlanning {
  std::optional<ExecutionPlan> plan;
  uint8_t workers = 0;
  MemoryReservation compressionMemory;
  ZstdContextSlot inlineContext;
  SpoolReservation spool;
};

// The view of a source entry that the planner and the speed sample read.
PlanSource planSourceOf(const SourceEntry& entry);

// Plans a run whose sources are checked and collected: on the worker-pool
// road the host probe, the destination's free space (NoSpaceLeft below 26
// bytes, before anything is written), the speed sample when the worker count
// is automatic, the execution plan and the compression memory; then, on both
// roads, the progress phase "compress" with its totals and the spool plan
// charged to the budget. Whatever it reserved is given back when the result,
// or a failure, leaves it.
Result<PackPlanning> planPackRun(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                 std::string_view outputPath, const PackOptions& options, const PackSources& sources);

}  // namespace vex
