/*
 * Lets a chunk pipeline drive a worker pool's active limit through the PipelineController
 * interface by wrapping an AdaptiveController. configureAdaptiveController builds the wrapper and
 * configures the controller from the budget, the pool's started thread count and its memory
 * requirement. It returns null when the controller reports itself disabled. During a run,
 * recordUnit feeds per-unit timings and step pushes any new limit to the pool. describe copies the
 * controller's counters and adjustment log into the plan report facts.
 */
#include <algorithm>
#include <memory>

#include "pipeline/adaptive_controller.h"
#include "pipeline/chunk_pipeline.h"

namespace vex {
namespace {

// The adaptive controller driving a worker pool's active limit.
class PoolController final : public PipelineController {
 public:
  explicit PoolController(WorkerPool& pool) : pool_(pool) {}

  AdaptiveController& controller() { return controller_; }
  bool observing() const override { return controller_.observing(); }
  void recordUnit(uint64_t waitNs, uint64_t totalNs, uint64_t bytes) override {
    // The interface passes wait, total and bytes, but the controller takes bytes first, so the
    // arguments are reordered here.
    controller_.recordUnit(bytes, waitNs, totalNs);
  }
  void step(uint64_t consumed) override {
    // The pool's limit changes only when step yields a value; otherwise the pool keeps its current
    // limit.
    if (auto limit = controller_.step(consumed)) pool_.setActiveLimit(*limit);
  }
  void describe(PlanReportFacts& facts) const override {
    facts.workersMinActive = controller_.minActive();
    facts.workersMaxActive = controller_.maxActive();
    facts.controllerAdjustments = controller_.adjustments();
    facts.adaptiveObserved = controller_.observing();
    // Only the first logCount entries are copied; the rest of facts.log is left as it was.
    std::copy(controller_.log(), controller_.log() + controller_.logCount(), facts.log);
    facts.logCount = controller_.logCount();
    facts.dropped = controller_.dropped();
  }

 private:
  WorkerPool& pool_;
  AdaptiveController controller_;
};

}  // namespace

std::unique_ptr<PipelineController> configureAdaptiveController(WorkerPool& pool, uint8_t initialWorkers,
                                                                uint8_t ceiling, BudgetAllocator& budget,
                                                                uint64_t observationDelayNs) {
  // The started count is clamped to fit the controller's uint8_t, so 300 started threads configure
  // as 255.
  uint8_t started = static_cast<uint8_t>(std::min<uint32_t>(pool.started(), 255));
  auto controller = std::make_unique<PoolController>(pool);
  controller->controller().configure(initialWorkers, ceiling, started, &budget, observationDelayNs,
                                     pool.memoryRequirement());
  if (!controller->controller().enabled()) return nullptr;
  // The pool starts the ceiling's threads; only the initial count take work.
  pool.setActiveLimit(controller->controller().activeLimit());
  return controller;
}

}  // namespace vex
