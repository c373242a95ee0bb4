/*
 * Turns host facts and the workload into an execution plan. deriveCpuBudget and
 * deriveResourceEnvelope take the smallest known CPU and memory limits and fall back to one CPU
 * and 64 MiB when constraints were not observed. planExecution then picks a worker count from the
 * CPU budget, the workload, the average unit size and an optional measured speed. It shrinks queue
 * slots first and then workers until the memory bound fits the budget. addWorkloadFile builds the
 * workload beforehand, and sampleCompressionSpeedOfFile supplies the speed in MiB/s by timing one
 * compression of up to 1 MiB of a file.
 */
#include "pipeline/execution_plan.h"

#include <algorithm>

#include "codec/codec_compress.h"
#include "codec/zstd_api.h"
#include "core/clock.h"
#include "core/unique_fd.h"

namespace vex {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kFallbackMemoryBound = 64 * kMiB;
// Caps the half of the observed memory that an unlimited run may use.
constexpr uint64_t kObservedMemoryCap = 512 * kMiB;
constexpr uint64_t kMaxPlanWorkers = 8;
constexpr uint8_t kMaxQueueDepth = 128;
constexpr uint64_t kMinFileDescriptors = 8;
constexpr uint64_t kSmallWorkloadBytes = kMiB;
constexpr uint64_t kSmallWorkloadUnits = 4;
constexpr uint64_t kAdaptiveMinimumBytes = 64 * kMiB;
constexpr uint64_t kFixedOverhead = 24 * kMiB;
constexpr uint64_t kSlotOverhead = 256;
constexpr uint64_t kWorkerStack = kMiB;
constexpr uint64_t kObservationDelayNs = 1000000000;
constexpr uint32_t kBandwidthMbps = 500;
constexpr uint32_t kFastMbps = 700;
constexpr uint64_t kSampleMinimumTotal = 64 * kMiB;
constexpr uint64_t kSampleMinimumBytes = 262144;
constexpr uint64_t kSampleBytes = kMiB;

std::optional<uint64_t> knownValue(const HostFact& fact) {
  return fact.isKnown() ? std::optional<uint64_t>(fact.value) : std::nullopt;
}

// A zero core count is treated as unknown, so later value_or fallbacks apply.
std::optional<uint64_t> knownNonZero(const HostFact& fact) {
  return fact.isKnown() && fact.value != 0 ? std::optional<uint64_t>(fact.value) : std::nullopt;
}

uint64_t saturatingThousands(uint64_t count) {
  uint64_t millis;
  return __builtin_mul_overflow(count, 1000, &millis) ? UINT64_MAX : millis;
}

// Everything the memory bound and the slot count depend on.
struct BoundInputs {
  uint64_t used;
  uint64_t chunkSize;
  uint64_t boundPerUnit;
  uint64_t workerMemory;
  std::optional<uint8_t> queueDepth;
  bool workersAuto;
  bool fast;
};

// An explicit depth always wins. Otherwise one worker gets one slot, fixed workers get two each,
// and automatic workers get one each when fast, else two each up to 8: six automatic, slow workers
// get 8 slots.
uint64_t queueSlotsFor(const BoundInputs& inputs, uint64_t workers) {
  if (inputs.queueDepth) return *inputs.queueDepth;
  if (workers == 1) return 1;
  if (!inputs.workersAuto) return 2 * workers;
  return inputs.fast ? workers : std::min<uint64_t>(2 * workers, 8);
}

// The bound is used memory + 24 MiB + slots × (chunk + compress bound + 256) + workers × codec
// memory. With more than one worker it adds a 1 MiB stack each and one more codec allowance,
// matching workerPoolReservation.
Result<uint64_t> memoryBoundFor(const BoundInputs& inputs, uint64_t workers, uint64_t slots) {
  uint64_t perSlot;
  uint64_t total;
  uint64_t term;
  bool overflow = __builtin_add_overflow(inputs.chunkSize, inputs.boundPerUnit, &perSlot) ||
                  __builtin_add_overflow(perSlot, kSlotOverhead, &perSlot) ||
                  __builtin_add_overflow(inputs.used, kFixedOverhead, &total) ||
                  __builtin_mul_overflow(slots, perSlot, &term) || __builtin_add_overflow(total, term, &total) ||
                  __builtin_mul_overflow(workers, inputs.workerMemory, &term) ||
                  __builtin_add_overflow(total, term, &total);
  if (!overflow && workers > 1) {
    overflow = __builtin_mul_overflow(workers, kWorkerStack, &term) || __builtin_add_overflow(total, term, &total) ||
               __builtin_add_overflow(total, inputs.workerMemory, &total);
  }
  if (overflow) return ErrorCode::Overflow;
  return total;
}

// The cap that the number of physical cores puts on small units.
uint64_t coreCap(const ResourceEnvelope& envelope, uint64_t cpuWorkers) {
  // With unknown physical cores the CPU count is used. A core count of 1 or 2 below the CPU count
  // is raised to 2: 8 CPUs with 1 core gives 2, and with 4 cores gives 4.
  uint64_t base = envelope.physicalCores.value_or(cpuWorkers);
  uint64_t cap = base >= 3 || base >= cpuWorkers ? base : 2;
  return std::min(cap, cpuWorkers);
}

}  // namespace

// Takes the smallest of the logical, affinity and cpuset counts (in thousandths) and the quota.
// Unobserved constraints cap the result at 1000 and mark it estimated: 8 logical CPUs with a 2500
// quota gives 1000.
CpuBudget deriveCpuBudget(const ResourceProbe& probe) {
  std::optional<uint64_t> millicpus;
  if (probe.logicalCpus.isKnown()) millicpus = saturatingThousands(probe.logicalCpus.value);
  auto lower = [&millicpus](uint64_t candidate) {
    if (!millicpus || candidate < *millicpus) millicpus = candidate;
  };
  if (probe.affinityCpus.isKnown()) lower(saturatingThousands(probe.affinityCpus.value));
  if (probe.cpusetCpus.isKnown()) lower(saturatingThousands(probe.cpusetCpus.value));
  if (probe.quotaMillicpus.isKnown()) lower(probe.quotaMillicpus.value);
  if (probe.constraintsObserved && millicpus) return CpuBudget{*millicpus, Confidence::Known};
  if (!millicpus || *millicpus > 1000) millicpus = 1000;
  return CpuBudget{*millicpus, Confidence::Estimated};
}

Result<ResourceEnvelope> deriveResourceEnvelope(const ResourceProbe& probe,
                                                std::optional<uint64_t> explicitMemoryLimit) {
  std::optional<uint64_t> memory;
  for (const HostFact* fact : {&probe.availableMemory, &probe.containerMemoryHeadroom, &probe.processMemoryHeadroom}) {
    if (fact->isKnown() && (!memory || fact->value < *memory)) memory = fact->value;
  }
  // When constraints were observed, the smallest known fact is used as it stands; otherwise the
  // bound is at most 64 MiB, and exactly 64 MiB when nothing is known.
  uint64_t bound = probe.constraintsObserved && memory ? *memory : std::min(memory.value_or(kFallbackMemoryBound),
                                                                            kFallbackMemoryBound);
  uint64_t budget;
  if (explicitMemoryLimit) budget = std::min(*explicitMemoryLimit, bound);
  else budget = probe.constraintsObserved ? std::min(bound / 2, kObservedMemoryCap) : bound;
  // A known fact of zero, or an explicit limit of zero, ends here.
  if (budget == 0) return ErrorCode::MemoryBudgetExceeded;

  ResourceEnvelope envelope;
  envelope.cpuMillicpus = deriveCpuBudget(probe).millicpus;
  envelope.memoryBytes = budget;
  envelope.fileDescriptors = knownValue(probe.fileDescriptorLimit);
  envelope.destinationBytes = knownValue(probe.destinationSpace);
  envelope.physicalCores = knownNonZero(probe.physicalCores);
  envelope.onlinePhysicalCores = knownNonZero(probe.onlinePhysicalCores);
  return envelope;
}

std::string_view planReasonWord(PlanReason reason) {
  switch (reason) {
    case PlanReason::Fixed: return "fixed";
    case PlanReason::SmallWorkload: return "small_workload";
    case PlanReason::CpuLimit: return "cpu_limit";
    case PlanReason::ImplementationLimit: return "implementation_limit";
    case PlanReason::MemoryLimit: return "memory_limit";
    case PlanReason::WorkloadLimit: return "workload_limit";
    case PlanReason::UnitGranularity: return "unit_granularity";
    case PlanReason::MemoryBandwidth: return "memory_bandwidth";
  }
  // Reached only for a value outside the enumeration.
  return "fixed";
}

// Codec memory per worker by level; levels below 2, negative ones included, get 2 MiB.
uint64_t perWorkerCodecMemory(int32_t level) {
  if (level < 2) return 2 * kMiB;
  if (level <= 3) return 8 * kMiB;
  if (level <= 6) return 12 * kMiB;
  if (level <= 9) return 32 * kMiB;
  if (level <= 15) return 160 * kMiB;
  if (level <= 19) return 200 * kMiB;
  return 300 * kMiB;
}

uint64_t workerPoolReservation(uint8_t workers, int32_t level) {
  // Four workers at level 3 reserve 5 × 8 MiB + 4 × 1 MiB = 44 MiB.
  return (uint64_t{workers} + 1) * perWorkerCodecMemory(level) + uint64_t{workers} * kWorkerStack;
}

Status addWorkloadFile(Workload& workload, uint64_t size, uint64_t chunkSize) {
  if (chunkSize == 0) return ErrorCode::InvalidArgument;
  // Ceiling division; unlike pipelineUnitsOf, an empty file adds no unit here.
  uint64_t units = size / chunkSize + (size % chunkSize != 0);
  if (__builtin_add_overflow(workload.totalBytes, size, &workload.totalBytes) ||
      __builtin_add_overflow(workload.units, units, &workload.units)) {
    return ErrorCode::Overflow;
  }
  return {};
}

Result<ExecutionPlan> planExecution(int32_t level, uint64_t chunkSize, const Workload& workload,
                                    const ResourceProbe& probe, const BudgetAllocator& budget,
                                    const PlanRequest& request, std::optional<uint32_t> probeMbps) {
  size_t boundPerUnit = ZSTD_compressBound(chunkSize);
  if (boundPerUnit == 0 || ZSTD_isError(boundPerUnit)) return ErrorCode::CodecFailed;
  std::optional<uint64_t> explicitLimit;
  // A limit counts as explicit only when it was given and not set to auto.
  if (request.memoryLimitGiven && !request.memoryLimitAuto) explicitLimit = request.memoryLimit;
  ResourceEnvelope envelope = VEX_TRY(deriveResourceEnvelope(probe, explicitLimit));

  uint64_t memoryBudget = std::min(envelope.memoryBytes, budget.memoryLimit());
  if (memoryBudget == 0) return ErrorCode::MemoryBudgetExceeded;
  if (envelope.cpuMillicpus == 0) return ErrorCode::CpuBudgetExceeded;
  // Whole CPUs, clamped to 1–8: 2500 millicpus gives 2 workers.
  uint64_t cpuWorkers = std::min(kMaxPlanWorkers, std::max<uint64_t>(1, envelope.cpuMillicpus / 1000));
  if (!request.workersAuto) {
    if (request.workers == 0 || request.workers > kMaxPlanWorkers) return ErrorCode::UnsupportedWorkers;
    if (request.workers > cpuWorkers) return ErrorCode::CpuBudgetExceeded;
  }
  if (request.queueDepth && (*request.queueDepth == 0 || *request.queueDepth > kMaxQueueDepth)) {
    return ErrorCode::InvalidQueueDepth;
  }
  if (envelope.fileDescriptors && *envelope.fileDescriptors < kMinFileDescriptors) {
    return ErrorCode::FileDescriptorBudgetExceeded;
  }

  // Under 1 MiB or fewer than 4 units runs on one worker.
  bool small = workload.totalBytes < kSmallWorkloadBytes || workload.units < kSmallWorkloadUnits;
  uint64_t autoWorkers = small ? 1 : std::min(cpuWorkers, workload.units);
  uint64_t workers = request.workersAuto ? autoWorkers : request.workers;
  PlanReason reason;
  if (!request.workersAuto) reason = PlanReason::Fixed;
  else if (small) reason = PlanReason::SmallWorkload;
  else if (autoWorkers >= cpuWorkers) reason = envelope.cpuMillicpus >= 9000 ? PlanReason::ImplementationLimit
                                                                             : PlanReason::CpuLimit;
  else reason = PlanReason::WorkloadLimit;

  if (request.workersAuto && !small) {
    // The workload is not small here, so units is at least 4 and the division is defined.
    uint64_t averageUnit = workload.totalBytes / workload.units;
    std::optional<uint64_t> cap;
    PlanReason capReason = PlanReason::UnitGranularity;
    // Units under 4 KiB allow at most 2 workers, and only 1 when a single physical core is known.
    // From 4 KiB to 64 KiB the core cap applies. Larger units are capped only when the measured
    // speed reaches 500 MiB/s.
    if (averageUnit < 4096) {
      cap = std::min<uint64_t>(envelope.physicalCores.value_or(2), 2);
    } else if (averageUnit < 65536) {
      cap = coreCap(envelope, cpuWorkers);
    } else if (probeMbps && *probeMbps >= kBandwidthMbps) {
      cap = envelope.onlinePhysicalCores ? std::max<uint64_t>(*envelope.onlinePhysicalCores, 1)
                                         : coreCap(envelope, cpuWorkers);
      cap = std::min(*cap, cpuWorkers);
      capReason = PlanReason::MemoryBandwidth;
    }
    if (cap && workers > *cap) {
      workers = *cap;
      reason = capReason;
    }
  }

  BoundInputs inputs{budget.memoryUsed(),  chunkSize, boundPerUnit, perWorkerCodecMemory(level), request.queueDepth,
                     request.workersAuto, probeMbps && *probeMbps >= kFastMbps};
  uint64_t slots = queueSlotsFor(inputs, workers);
  // An explicit depth smaller than the worker count is refused unless there is one worker.
  if (request.queueDepth && workers > *request.queueDepth && workers != 1) return ErrorCode::InvalidQueueDepth;
  uint64_t bound = VEX_TRY(memoryBoundFor(inputs, workers, slots));
  // Without an explicit depth, slots are removed first, down to one per worker. After that the
  // worker count drops, which is an error for a fixed count and an error at zero workers.
  while (bound > memoryBudget) {
    if (!request.queueDepth && slots > workers) {
      --slots;
      bound = VEX_TRY(memoryBoundFor(inputs, workers, slots));
      if (bound <= memoryBudget) reason = PlanReason::MemoryLimit;
      continue;
    }
    if (!request.workersAuto) return ErrorCode::MemoryBudgetExceeded;
    if (--workers == 0) return ErrorCode::MemoryBudgetExceeded;
    reason = PlanReason::MemoryLimit;
    slots = queueSlotsFor(inputs, workers);
    bound = VEX_TRY(memoryBoundFor(inputs, workers, slots));
  }

  ExecutionPlan plan;
  plan.adaptive = request.adaptive && !small && workload.totalBytes >= kAdaptiveMinimumBytes && request.workersAuto &&
                  workers > 1;
  uint64_t selected = workers;
  // Without a measured speed, an adaptive run starts with at most max(physical cores, 4) workers,
  // or 2 when cores are unknown; ceiling keeps the full count.
  if (plan.adaptive && !probeMbps) {
    selected = std::min(workers, envelope.physicalCores ? std::max<uint64_t>(*envelope.physicalCores, 4) : 2);
  }
  plan.observationDelayNs = plan.adaptive && probeMbps ? kObservationDelayNs : 0;
  CpuBudget cpu = deriveCpuBudget(probe);
  bool memoryFactKnown = probe.availableMemory.isKnown() || probe.containerMemoryHeadroom.isKnown() ||
                         probe.processMemoryHeadroom.isKnown();
  plan.workersSelection = request.workersAuto ? "auto" : "fixed";
  plan.cpuMillicpus = envelope.cpuMillicpus;
  plan.memoryBudget = memoryBudget;
  plan.memoryBound = bound;
  plan.destinationBytes = knownValue(probe.destinationSpace);
  plan.fileDescriptors = envelope.fileDescriptors;
  plan.probe = probe;
  plan.probeMbps = probeMbps;
  plan.workersRequested = static_cast<uint8_t>(request.workersAuto ? workers : request.workers);
  plan.workersSelected = static_cast<uint8_t>(selected);
  plan.ceiling = static_cast<uint8_t>(workers);
  plan.queueSlots = static_cast<uint8_t>(slots);
  plan.reason = reason;
  plan.cpuConfidence = cpu.confidence;
  plan.memoryConfidence = probe.constraintsObserved && memoryFactKnown ? Confidence::Known : Confidence::Estimated;
  plan.destinationConfidence = probe.destinationSpace.confidence;
  plan.constraintsObserved = probe.constraintsObserved;
  plan.sameDevice = probe.sameDevice;
  return plan;
}

std::optional<uint32_t> sampleCompressionSpeedOfFile(const SystemIo& io, BudgetAllocator* budget, int32_t level,
                                               uint64_t totalRegularBytes, std::optional<SampleFile> candidate) {
  // Sampling needs at least 64 MiB of regular data and a chosen file; every failure just leaves
  // the speed unknown.
  if (totalRegularBytes < kSampleMinimumTotal || !candidate) return std::nullopt;
  OpenOptions readOnly;
  // A FIFO or device swapped in after collection must not stall the plan.
  readOnly.nonBlocking = true;
  Result<int> opened = io.open(candidate->fsPath, readOnly);
  if (!opened.ok()) return std::nullopt;
  UniqueFd file(*opened);
  Result<BudgetBuffer> buffer = BudgetBuffer::allocate(budget, std::min(candidate->size, kSampleBytes));
  if (!buffer.ok()) return std::nullopt;
  Result<size_t> read = io.readAt(file.get(), buffer->data(), buffer->size(), 0);
  // A file yielding under 256 KiB gives no sample.
  if (!read.ok() || *read < kSampleMinimumBytes) return std::nullopt;

  // Charges a worker's codec memory to the budget for as long as the reservation is alive.
  Result<MemoryReservation> reservation = MemoryReservation::make(budget, perWorkerCodecMemory(level));
  if (!reservation.ok()) return std::nullopt;
  Result<ZstdContextSlot> slot = ZstdContextSlot::create();
  if (!slot.ok()) return std::nullopt;
  uint64_t start = monotonicNanos();
  Result<BudgetBuffer> frame = compressZstdUnit(*slot, budget, level, std::string_view(buffer->data(), *read));
  uint64_t end = monotonicNanos();
  // An elapsed time of zero would make the speed undefined.
  if (!frame.ok() || end <= start) return std::nullopt;
  // The 128-bit product keeps bytes × 10⁹ from overflowing: 1 MiB compressed in 2 ms gives 500
  // MiB/s.
  unsigned __int128 speed = static_cast<unsigned __int128>(*read) * 1000000000 / ((end - start) * kMiB);
  return speed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(speed);
}

}  // namespace vex
