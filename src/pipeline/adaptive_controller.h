#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "pipeline/resource_probe.h"

namespace vex {

struct ControllerAdjustment {
  std::string_view reason;  // "probe_increase", "probe_rollback", "reduce_cpu_limit",
                            // "reduce_memory_pressure", "reduce_writer_saturation"
  uint64_t ordinal = 0;     // units consumed when the change was made
  uint8_t from = 0;
  uint8_t to = 0;
};

inline constexpr size_t kControllerLogCapacity = 32;

// What the controller reads of the world; tests inject their own.
struct ControllerClock {
  std::function<uint64_t()> now;              // monotonic nanoseconds, 0 when unreadable
  std::function<ResourceProbe()> probeHost;   // a fresh host probe
};
ControllerClock systemControllerClock();

// Decides how many of the pool's started workers may take work, from the
// throughput of observation windows, the CPU limit and memory pressure. Runs
// on the driver's thread only, after each consumed unit.
class AdaptiveController {
 public:
  explicit AdaptiveController(ControllerClock clock = systemControllerClock()) : clock_(std::move(clock)) {}

  // Switches the controller on. `started` is the number of worker threads;
  // `poolMemoryRequirement` is the pool's memory need (0 when unknown).
  void configure(uint8_t initial, uint8_t ceiling, uint8_t started, const BudgetAllocator* budget,
                 uint64_t observationDelayNs, uint64_t poolMemoryRequirement);

  // Window measurements: one consumed unit, and the driver's source reading.
  void recordUnit(uint64_t inputBytes, uint64_t waitNs, uint64_t totalNs);
  void recordSourceTime(uint64_t ns);
  bool observing() const { return observing_; }

  // After a unit was consumed: the new active limit when it changed.
  std::optional<uint8_t> step(uint64_t unitsConsumed);

  bool enabled() const { return enabled_; }
  uint8_t activeLimit() const { return active_; }
  uint8_t minActive() const { return minActive_; }
  uint8_t maxActive() const { return maxActive_; }
  uint32_t adjustments() const { return adjustments_; }
  const ControllerAdjustment* log() const { return log_; }
  uint8_t logCount() const { return logCount_; }
  uint32_t dropped() const { return dropped_; }

 private:
  void reprobe();
  std::string_view evaluate(uint64_t now);
  void resetWindow(uint64_t now);

  ControllerClock clock_;
  bool enabled_ = false;
  bool observing_ = false;
  uint64_t observationDelay_ = 0;
  uint64_t startTime_ = 0;
  uint64_t lastProbe_ = 0;
  const BudgetAllocator* budget_ = nullptr;
  uint64_t poolMemoryRequirement_ = 0;
  uint8_t started_ = 0;
  uint8_t cpuCap_ = 0;
  bool pressure_ = false;
  uint8_t target_ = 0;
  uint8_t ceiling_ = 0;
  uint8_t stableWindows_ = 0;
  uint8_t cooldown_ = 0;
  bool trial_ = false;
  uint8_t beforeTrial_ = 0;
  uint8_t increaseBar_ = 0;
  uint8_t saturationStreak_ = 0;
  uint64_t trialBaselineBytes_ = 0;
  uint64_t trialBaselineNs_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t windowUnits_ = 0;
  uint64_t windowBytes_ = 0;
  uint64_t windowSourceNs_ = 0;
  uint64_t windowWaitNs_ = 0;
  uint64_t windowTotalNs_ = 0;
  uint8_t active_ = 0;
  uint8_t minActive_ = 0;
  uint8_t maxActive_ = 0;
  uint32_t adjustments_ = 0;
  ControllerAdjustment log_[kControllerLogCapacity];
  uint8_t logCount_ = 0;
  uint32_t dropped_ = 0;
};

}  // namespace vex
