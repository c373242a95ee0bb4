#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/byte_writer.h"
#include "core/json_writer.h"
#include "pipeline/adaptive_controller.h"
#include "pipeline/execution_plan.h"

namespace vex {

// What a pack run records of its plan, its pool and its controller; the plan
// report only formats these values.
struct PlanReportFacts {
  std::optional<ExecutionPlan> plan;             // absent when no plan was made
  std::optional<uint8_t> workersEffective;       // worker threads started; absent without a pool
  std::optional<uint8_t> workersMinActive;       // absent without a pool
  std::optional<uint8_t> workersMaxActive;
  uint32_t controllerAdjustments = 0;
  bool adaptiveObserved = false;
  std::optional<uint8_t> queueSlots;             // absent without a pool
  uint64_t memoryLimit = 0;                      // the budget's limit
  uint64_t memoryPeak = 0;                       // the budget's peak
  bool shaAccelerated = false;
  ControllerAdjustment log[kControllerLogCapacity];
  uint8_t logCount = 0;
  uint32_t dropped = 0;
};

// "loomwise plan:" text or one "vex.loomwise.plan.v1" JSON line.
Status writePlanReport(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize, bool json);

// A fact as "V (confidence)", or "unknown".
Status writeConfidenceWord(ByteWriter& out, const HostFact& fact);
// A fact as {"value":V,"confidence":"W"} with null for an unknown value.
Status writeFactJson(JsonWriter& json, std::optional<uint64_t> value, std::string_view confidence);

}  // namespace vex
