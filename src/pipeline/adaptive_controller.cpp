#include "pipeline/chunk_pipeline.h"

namespace vex {

// Adaptation is not built yet: the pool keeps every started worker active.
std::unique_ptr<PipelineController> configureAdaptiveController(WorkerPool&, uint8_t, uint8_t, BudgetAllocator&,
                                                                uint64_t) {
  return nullptr;
}

}  // namespace vex
