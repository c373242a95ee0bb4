#pragma once
#include <cstdint>
#include <optional>
#include <ranges>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/resource_probe.h"

namespace vex {

struct CpuBudget {
  uint64_t millicpus = 0;
  Confidence confidence = Confidence::Unknown;
};

// The smallest known CPU limit when control groups were observed; otherwise
// one CPU at most, estimated.
CpuBudget deriveCpuBudget(const ResourceProbe& probe);

// What the host allows a command.
struct ResourceEnvelope {
  uint64_t cpuMillicpus = 0;
  uint64_t memoryBytes = 0;  // never 0
  std::optional<uint64_t> fileDescriptors;
  std::optional<uint64_t> destinationBytes;
  std::optional<uint64_t> physicalCores;        // known and non-zero only
  std::optional<uint64_t> onlinePhysicalCores;  // known and non-zero only
};

// MemoryBudgetExceeded when the host leaves no memory at all. An explicit
// limit is bounded by the host; without one the budget is half the observed
// headroom (at most 512 MiB), or at most 64 MiB when nothing was observed.
Result<ResourceEnvelope> deriveResourceEnvelope(const ResourceProbe& probe, std::optional<uint64_t> explicitMemoryLimit);

enum class PlanReason : uint8_t {
  Fixed = 0,
  SmallWorkload = 1,
  CpuLimit = 2,
  ImplementationLimit = 3,
  MemoryLimit = 4,
  WorkloadLimit = 5,
  UnitGranularity = 6,
  MemoryBandwidth = 7,
};
// "fixed", "small_workload", "cpu_limit", ...
std::string_view planReasonWord(PlanReason reason);

// The codec memory one worker needs at a zstd level.
uint64_t perWorkerCodecMemory(int32_t level);

// What the pack driver reserves before it starts `workers` threads: their
// contexts, the driver's spare context and their stacks.
uint64_t workerPoolReservation(uint8_t workers, int32_t level);

// What the planner reads of the pack request.
struct PlanRequest {
  uint64_t memoryLimit = 0;
  bool memoryLimitGiven = false;
  bool memoryLimitAuto = false;  // given as "auto"
  uint8_t workers = 0;
  bool workersAuto = true;
  std::optional<uint8_t> queueDepth;
  bool adaptive = false;
};

// The regular files of a pack run, cut into units of the chunk size.
struct Workload {
  uint64_t totalBytes = 0;
  uint64_t units = 0;
};

// Adds one regular file; Overflow when a sum passes 64 bits.
Status addWorkloadFile(Workload& workload, uint64_t size, uint64_t chunkSize);

// What the planner and the speed sample read of one source entry.
struct PlanSource {
  bool regularFile = false;
  uint64_t size = 0;
  std::string_view fsPath;
};

template <std::ranges::range Entries, class View>
Result<Workload> measureWorkload(const Entries& entries, uint64_t chunkSize, View view) {
  Workload workload;
  for (const auto& entry : entries) {
    PlanSource source = view(entry);
    if (source.regularFile) VEX_TRY(addWorkloadFile(workload, source.size, chunkSize));
  }
  return workload;
}

// The planner's answer. The pool starts `ceiling` threads, of which
// `workersSelected` take work at first; the adaptive controller moves the
// active count between 1 and the ceiling.
struct ExecutionPlan {
  std::string_view workersSelection = "fixed";  // "auto" or "fixed"
  uint64_t observationDelayNs = 0;
  uint64_t cpuMillicpus = 0;
  uint64_t memoryBudget = 0;  // min(envelope, the budget's limit)
  uint64_t memoryBound = 0;   // the planned peak, within memoryBudget
  std::optional<uint64_t> destinationBytes;
  std::optional<uint64_t> fileDescriptors;
  ResourceProbe probe;
  std::optional<uint32_t> probeMbps;
  uint8_t workersRequested = 0;  // the request when fixed, else the ceiling
  uint8_t workersSelected = 0;
  uint8_t ceiling = 0;
  uint8_t queueSlots = 0;
  bool adaptive = false;
  PlanReason reason = PlanReason::Fixed;
  Confidence cpuConfidence = Confidence::Unknown;
  Confidence memoryConfidence = Confidence::Unknown;
  Confidence destinationConfidence = Confidence::Unknown;
  bool constraintsObserved = false;
  std::optional<bool> sameDevice;
};

// Plans an ultrafast run. Errors: Overflow, CodecFailed, MemoryBudgetExceeded,
// CpuBudgetExceeded, UnsupportedWorkers, InvalidQueueDepth,
// FileDescriptorBudgetExceeded.
Result<ExecutionPlan> planExecution(int32_t level, uint64_t chunkSize, const Workload& workload,
                                    const ResourceProbe& probe, const BudgetAllocator& budget,
                                    const PlanRequest& request, std::optional<uint32_t> probeMbps);

struct SampleFile {
  std::string_view fsPath;
  uint64_t size = 0;
};

// zstd throughput in MiB/s on up to 1 MiB of `candidate`, when the regular
// files total at least 64 MiB. Never fails: any problem gives no sample.
std::optional<uint32_t> sampleCompressionSpeedOfFile(const SystemIo& io, BudgetAllocator* budget, int32_t level,
                                               uint64_t totalRegularBytes, std::optional<SampleFile> candidate);

// The same over the source entries: the total and the first regular file of
// at least 256 KiB.
template <std::ranges::range Entries, class View>
std::optional<uint32_t> sampleCompressionSpeed(const SystemIo& io, BudgetAllocator* budget, int32_t level,
                                               const Entries& entries, View view) {
  uint64_t total = 0;
  std::optional<SampleFile> candidate;
  for (const auto& entry : entries) {
    PlanSource source = view(entry);
    if (!source.regularFile) continue;
    if (__builtin_add_overflow(total, source.size, &total)) total = UINT64_MAX;
    if (!candidate && source.size >= 262144) candidate = SampleFile{source.fsPath, source.size};
  }
  return sampleCompressionSpeedOfFile(io, budget, level, total, candidate);
}

}  // namespace vex
