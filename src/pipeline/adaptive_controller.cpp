/*
 * Steers how many started workers may take work. The driver fills an observation window through
 * recordUnit and recordSourceTime, then calls step after each consumed unit. step re-probes the
 * host about once a second, and once a window is full, or pressure or a lowered CPU cap calls for
 * it, evaluate picks at most one change. Increases are trials: the next window's throughput must
 * beat the baseline by over 5%, or the target rolls back and no later probe may start from that
 * level. configure must run first; until then step returns nothing.
 */
#include "pipeline/adaptive_controller.h"

#include <algorithm>

#include "core/clock.h"
#include "pipeline/execution_plan.h"

namespace vex {
namespace {

constexpr uint64_t kReprobeIntervalNs = 999999999;
constexpr uint64_t kWindowNs = 100000000;
constexpr uint64_t kWindowUnits = 8;
constexpr uint64_t kWindowBytes = 8388608;
constexpr uint64_t kFallbackMemoryBound = 64ull << 20;
constexpr uint8_t kCooldownWindows = 3;

uint8_t saturatingIncrement(uint8_t value) { return value == 255 ? value : static_cast<uint8_t>(value + 1); }

// The smallest known memory headroom, bounded by 64 MiB unless control groups
// were observed and confirm it.
uint64_t memoryBoundOf(const ResourceProbe& probe) {
  std::optional<uint64_t> bound;
  for (const HostFact* fact : {&probe.availableMemory, &probe.containerMemoryHeadroom, &probe.processMemoryHeadroom}) {
    if (!fact->isUnknown()) bound = bound ? std::min(*bound, fact->value) : fact->value;
  }
  if (!bound) return kFallbackMemoryBound;
  if (!probe.constraintsObserved) return std::min(*bound, kFallbackMemoryBound);
  return *bound;
}

uint64_t bytesPerSecond(uint64_t bytes, uint64_t ns) {
  // The 128-bit product keeps bytes times 10^9 from overflowing; ns must be nonzero, which every
  // caller checks first.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1000000000u / ns);
}

}  // namespace

ControllerClock systemControllerClock() {
  return ControllerClock{monotonicNanos, [] { return probeResources(); }};
}

void AdaptiveController::configure(uint8_t initial, uint8_t ceiling, uint8_t started, const BudgetAllocator* budget,
                                   uint64_t observationDelayNs, uint64_t poolMemoryRequirement) {
  // With no started workers, or an initial count that clamps to zero, the controller is left
  // unchanged.
  if (started == 0) return;
  ceiling_ = std::min(ceiling, started);
  uint8_t first = std::min(initial, ceiling_);
  if (first == 0) return;
  started_ = started;
  target_ = first;
  trial_ = false;
  beforeTrial_ = increaseBar_ = stableWindows_ = cooldown_ = saturationStreak_ = 0;
  trialBaselineBytes_ = trialBaselineNs_ = 0;
  budget_ = budget;
  poolMemoryRequirement_ = poolMemoryRequirement;
  cpuCap_ = ceiling_;
  active_ = minActive_ = maxActive_ = first;
  startTime_ = clock_.now();
  resetWindow(startTime_);
  observationDelay_ = observationDelayNs;
  observing_ = observationDelayNs == 0;
  lastProbe_ = 0;
  enabled_ = true;
}

void AdaptiveController::resetWindow(uint64_t now) {
  windowStart_ = now;
  windowUnits_ = windowBytes_ = windowSourceNs_ = windowWaitNs_ = windowTotalNs_ = 0;
}

void AdaptiveController::recordUnit(uint64_t inputBytes, uint64_t waitNs, uint64_t totalNs) {
  if (!enabled_ || !observing_) return;
  ++windowUnits_;
  windowBytes_ += inputBytes;
  windowWaitNs_ += waitNs;
  windowTotalNs_ += totalNs;
}

void AdaptiveController::recordSourceTime(uint64_t ns) {
  if (enabled_ && observing_) windowSourceNs_ += ns;
}

void AdaptiveController::reprobe() {
  ResourceProbe probe = clock_.probeHost();
  uint64_t millicpus = deriveCpuBudget(probe).millicpus;
  // Counts whole CPUs, at least one; for example, 2500 millicpus give a cap of 2.
  uint64_t cap = std::max<uint64_t>(1, millicpus / 1000);
  cpuCap_ = static_cast<uint8_t>(std::min<uint64_t>(cap, ceiling_));
  uint64_t bound = memoryBoundOf(probe);
  // Budget pressure means more than seven eighths of the limit is in use: with a limit of 800 and
  // 701 used, 5608 > 5600.
  bool budgetPressure = budget_ != nullptr && static_cast<unsigned __int128>(budget_->memoryUsed()) * 8 >
                                                  static_cast<unsigned __int128>(budget_->memoryLimit()) * 7;
  // Host pressure means half the memory bound cannot hold the pool: the 64 MiB fallback bound with
  // a 40 MiB requirement gives 32 < 40.
  bool hostPressure = poolMemoryRequirement_ != 0 && bound / 2 < poolMemoryRequirement_;
  pressure_ = budgetPressure || hostPressure;
}

std::string_view AdaptiveController::evaluate(uint64_t now) {
  uint64_t elapsed = now - windowStart_;
  uint64_t writer = windowTotalNs_ > windowWaitNs_ ? windowTotalNs_ - windowWaitNs_ : 0;
  uint64_t windowBytes = windowBytes_;
  uint64_t windowWait = windowWaitNs_;
  uint64_t windowSource = windowSourceNs_;
  resetWindow(now);
  uint8_t limit = std::min<uint8_t>(std::max<uint8_t>(1, cpuCap_), ceiling_);

  if (target_ > limit) {
    target_ = limit;
    return "reduce_cpu_limit";
  }
  if (target_ >= 2 && pressure_) {
    --target_;
    return "reduce_memory_pressure";
  }
  if (pressure_) {
    stableWindows_ = 0;
    return {};
  }
  if (trial_) {
    bool keep = false;
    if (trialBaselineBytes_ != 0 && trialBaselineNs_ != 0 && elapsed != 0) {
      unsigned __int128 base = bytesPerSecond(trialBaselineBytes_, trialBaselineNs_);
      unsigned __int128 current = bytesPerSecond(windowBytes, elapsed);
      // The trial stays only when throughput beats the baseline by more than 5%.
      keep = current * 100 > base * 105;
    }
    if (keep) {
      trial_ = false;
      stableWindows_ = 0;
      cooldown_ = kCooldownWindows;
      saturationStreak_ = 0;
      return {};
    }
    target_ = beforeTrial_;
    // Bars any later probe from starting at this level or above.
    if (beforeTrial_ < limit) increaseBar_ = static_cast<uint8_t>(beforeTrial_ + 1);
    return "probe_rollback";
  }

  // Saturated when writer time (total minus wait) covers at least 70% of the window.
  bool saturated = static_cast<unsigned __int128>(writer) * 10 >= static_cast<unsigned __int128>(elapsed) * 7;
  bool secondSaturated = false;
  if (saturated) {
    secondSaturated = saturationStreak_ >= 1;
    saturationStreak_ = saturatingIncrement(saturationStreak_);
  } else {
    saturationStreak_ = 0;
  }
  // A cooldown after a change skips decisions, though the saturation streak is still updated.
  if (cooldown_ > 0) {
    --cooldown_;
    return {};
  }
  if (target_ >= 2 && secondSaturated) {
    --target_;
    return "reduce_writer_saturation";
  }
  unsigned __int128 span = elapsed;
  // Room to grow means workers waited at least 20% of the window, source reading took at most 10%
  // and the writer at most 40%.
  bool qualifies = static_cast<unsigned __int128>(windowWait) * 5 >= span &&
                   static_cast<unsigned __int128>(windowSource) * 10 <= span &&
                   static_cast<unsigned __int128>(writer) * 5 <= span * 2;
  if (!qualifies) {
    stableWindows_ = 0;
    return {};
  }
  uint8_t before = stableWindows_;
  stableWindows_ = saturatingIncrement(stableWindows_);
  // The first qualifying window only starts the streak; a probe needs two in a row.
  if (before == 0) return {};
  // An increaseBar_ of 0 sets no bar, since 0 - 1 wraps to 255 as uint8_t; with a bar of 4, probes
  // stop once target_ reaches 3.
  if (target_ >= limit || static_cast<uint8_t>(increaseBar_ - 1) <= target_) return {};
  trialBaselineBytes_ = windowBytes;
  trialBaselineNs_ = elapsed;
  beforeTrial_ = target_;
  ++target_;
  return "probe_increase";
}

std::optional<uint8_t> AdaptiveController::step(uint64_t unitsConsumed) {
  if (!enabled_) return std::nullopt;
  uint64_t now = clock_.now();
  if (!observing_) {
    if (now - startTime_ < observationDelay_) return std::nullopt;
    observing_ = true;
    resetWindow(now);
  }
  if (now - lastProbe_ > kReprobeIntervalNs) {
    lastProbe_ = now;
    reprobe();
  }
  uint64_t elapsed = now - windowStart_;
  bool complete = elapsed >= kWindowNs && windowUnits_ >= kWindowUnits && windowBytes_ >= kWindowBytes;
  // Outside a full window (100 ms, 8 units and 8 MiB), evaluation runs only under pressure or when
  // the CPU cap fell below the target.
  if (!complete && !pressure_ && std::max<uint8_t>(1, cpuCap_) >= target_) return std::nullopt;

  std::string_view reason = evaluate(now);
  if (reason.empty()) return std::nullopt;
  // Every change opens a cooldown and clears the streaks; only a probe increase starts a trial.
  trial_ = reason == "probe_increase";
  stableWindows_ = 0;
  cooldown_ = kCooldownWindows;
  saturationStreak_ = 0;

  uint8_t allowed = std::max<uint8_t>(1, std::min(ceiling_, started_));
  uint8_t next = std::min(std::max<uint8_t>(1, target_), allowed);
  uint8_t previous = active_;
  active_ = next;
  adjustments_ = adjustments_ == UINT32_MAX ? adjustments_ : adjustments_ + 1;
  minActive_ = std::min(minActive_, next);
  maxActive_ = std::max(maxActive_, next);
  // The log keeps the first 32 changes; later ones are only counted as dropped, saturating at
  // UINT32_MAX.
  if (logCount_ < kControllerLogCapacity) {
    log_[logCount_++] = ControllerAdjustment{reason, unitsConsumed, previous, next};
  } else if (dropped_ != UINT32_MAX) {
    ++dropped_;
  }
  return next;
}

}  // namespace vex

#include "pipeline/chunk_pipeline.h"

namespace vex {

std::unique_ptr<PipelineController> configureAdaptiveController(WorkerPool&, uint8_t, uint8_t, BudgetAllocator&,
                                                                uint64_t) {
  return nullptr;
}

}  // namespace vex
