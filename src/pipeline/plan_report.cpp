#include "pipeline/plan_report.h"

#include "core/json_writer.h"

namespace vex {
namespace {

const ExecutionPlan& planOrDefault(const PlanReportFacts& facts) {
  static const ExecutionPlan kNoPlan{};
  return facts.plan ? *facts.plan : kNoPlan;
}

Status writeOptionalBool(JsonWriter& json, std::string_view key, std::optional<bool> value) {
  VEX_TRY(json.key(key));
  return value ? json.boolean(*value) : json.null();
}

std::optional<uint64_t> widen(std::optional<uint8_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<uint64_t> widen(std::optional<uint32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

Status writeFact(JsonWriter& json, std::string_view key, const HostFact& fact) {
  return json.member(key, [&](ByteWriter& out) {
    return writeFactJson(out, fact.isUnknown() ? std::nullopt : std::optional<uint64_t>(fact.value),
                         confidenceWord(fact.confidence));
  });
}

Status writeText(ByteWriter& out, const PlanReportFacts& facts) {
  const ExecutionPlan& plan = planOrDefault(facts);
  const ResourceProbe& probe = plan.probe;
  VEX_TRY(out.write("loomwise plan:\n  workers: requested "));
  VEX_TRY(out.writeDecimal(plan.workersRequested));
  VEX_TRY(out.write(" ("));
  VEX_TRY(out.write(plan.workersSelection));
  VEX_TRY(out.write("), selected "));
  VEX_TRY(out.writeDecimal(plan.workersSelected));
  VEX_TRY(out.write(", spawned "));
  VEX_TRY(out.writeDecimal(facts.workersEffective.value_or(0)));
  if (facts.workersMinActive) {
    VEX_TRY(out.write(" [active "));
    VEX_TRY(out.writeDecimal(*facts.workersMinActive));
    VEX_TRY(out.write(".."));
    VEX_TRY(out.writeDecimal(facts.workersMaxActive.value_or(*facts.workersMinActive)));
    VEX_TRY(out.write(" over "));
    VEX_TRY(out.writeDecimal(facts.controllerAdjustments));
    VEX_TRY(out.write(" adjustments]"));
  }
  if (facts.queueSlots) {
    VEX_TRY(out.write("\n  input queue: "));
    VEX_TRY(out.writeDecimal(*facts.queueSlots));
    VEX_TRY(out.write(" units, output queue: "));
    VEX_TRY(out.writeDecimal(*facts.queueSlots));
    VEX_TRY(out.write(" units\n"));
  } else {
    VEX_TRY(out.write("\n  queues: sequential (no pipeline)\n"));
  }
  VEX_TRY(out.write(plan.adaptive ? "  adaptive controller: enabled\n" : "  adaptive controller: disabled\n"));
  if (plan.adaptive) {
    VEX_TRY(out.write(facts.adaptiveObserved ? "  feedback observation: started"
                                             : "  feedback observation: not started (job ended during warm-up)"));
    VEX_TRY(out.write(", initial delay "));
    VEX_TRY(out.writeDecimal(plan.observationDelayNs / 1000000));
    VEX_TRY(out.write(" ms\n"));
  }
  VEX_TRY(out.write("  cpu: "));
  VEX_TRY(out.writeDecimal(plan.cpuMillicpus));
  VEX_TRY(out.write(" millicpus ("));
  VEX_TRY(out.write(confidenceWord(plan.cpuConfidence)));
  VEX_TRY(out.write("), memory budget: "));
  VEX_TRY(out.writeDecimal(plan.memoryBudget));
  VEX_TRY(out.write(" bytes (bound "));
  VEX_TRY(out.writeDecimal(plan.memoryBound));
  VEX_TRY(out.write(", limit "));
  VEX_TRY(out.writeDecimal(facts.memoryLimit));
  VEX_TRY(out.write(", peak "));
  VEX_TRY(out.writeDecimal(facts.memoryPeak));
  VEX_TRY(out.write(") ["));
  VEX_TRY(out.write(confidenceWord(plan.memoryConfidence)));
  VEX_TRY(out.write("]\n  destination: "));
  if (plan.destinationBytes) {
    VEX_TRY(out.writeDecimal(*plan.destinationBytes));
    VEX_TRY(out.write(" bytes free ("));
  } else {
    VEX_TRY(out.write("unknown space ("));
  }
  VEX_TRY(out.write(confidenceWord(plan.destinationConfidence)));
  VEX_TRY(out.write("), same device: "));
  VEX_TRY(out.write(!plan.sameDevice ? "unknown" : *plan.sameDevice ? "true" : "false"));
  VEX_TRY(out.writeByte('\n'));
  if (facts.plan && plan.ceiling != 0) {
    VEX_TRY(out.write("  plan ceiling: "));
    VEX_TRY(out.writeDecimal(plan.ceiling));
    VEX_TRY(out.write(" workers\n"));
  }
  struct Labelled {
    std::string_view label;
    const HostFact* fact;
  };
  auto writeFacts = [&](std::string_view heading, std::initializer_list<Labelled> items) -> Status {
    VEX_TRY(out.write(heading));
    bool first = true;
    for (const Labelled& item : items) {
      if (!first) VEX_TRY(out.write(", "));
      first = false;
      VEX_TRY(out.write(item.label));
      VEX_TRY(writeConfidenceWord(out, *item.fact));
    }
    return {};
  };
  VEX_TRY(writeFacts("  host cpu: ", {{"logical ", &probe.logicalCpus},
                                      {"physical ", &probe.physicalCores},
                                      {"affinity ", &probe.affinityCpus},
                                      {"cpuset ", &probe.cpusetCpus},
                                      {"quota millicpus ", &probe.quotaMillicpus}}));
  VEX_TRY(writeFacts("\n  host memory: ", {{"installed ", &probe.installedMemory},
                                           {"available ", &probe.availableMemory},
                                           {"container limit ", &probe.containerMemoryLimit},
                                           {"container headroom ", &probe.containerMemoryHeadroom},
                                           {"process headroom ", &probe.processMemoryHeadroom}}));
  VEX_TRY(writeFacts("\n  host other: ", {{"file descriptors ", &probe.fileDescriptorLimit},
                                          {"page size ", &probe.pageSize}}));
  VEX_TRY(out.write(", storage "));
  VEX_TRY(out.write(storageClassWord(probe.storageClass)));
  VEX_TRY(out.writeByte('\n'));
  if (facts.logCount > 0) {
    VEX_TRY(out.write("  adjustments ("));
    VEX_TRY(out.writeDecimal(facts.logCount));
    VEX_TRY(out.write(" retained"));
    if (facts.dropped > 0) {
      VEX_TRY(out.write(", "));
      VEX_TRY(out.writeDecimal(facts.dropped));
      VEX_TRY(out.write(" dropped"));
    }
    VEX_TRY(out.write("):\n"));
    for (uint8_t i = 0; i < facts.logCount; ++i) {
      const ControllerAdjustment& entry = facts.log[i];
      VEX_TRY(out.write("    ordinal "));
      VEX_TRY(out.writeDecimal(entry.ordinal));
      VEX_TRY(out.write(": "));
      VEX_TRY(out.write(entry.reason));
      VEX_TRY(out.writeByte(' '));
      VEX_TRY(out.writeDecimal(entry.from));
      VEX_TRY(out.write(" -> "));
      VEX_TRY(out.writeDecimal(entry.to));
      VEX_TRY(out.writeByte('\n'));
    }
  } else if (facts.dropped > 0) {
    VEX_TRY(out.write("  adjustments: none retained, "));
    VEX_TRY(out.writeDecimal(facts.dropped));
    VEX_TRY(out.write(" dropped\n"));
  }
  VEX_TRY(out.write(plan.constraintsObserved ? "  discovery: constraints observed\n"
                                             : "  discovery: fallback estimate\n"));
  VEX_TRY(out.write(facts.shaAccelerated ? "  SHA implementation: hardware accelerated\n"
                                         : "  SHA implementation: portable\n"));
  VEX_TRY(out.write("  reason worker count stopped: "));
  VEX_TRY(out.write(planReasonWord(plan.reason)));
  return out.writeByte('\n');
}

Status writeJson(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize) {
  const ExecutionPlan& plan = planOrDefault(facts);
  const ResourceProbe& probe = plan.probe;
  std::optional<uint64_t> queues = widen(facts.queueSlots);
  JsonWriter json(out);
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.word("schema", "vex.loomwise.plan.v1"));
  VEX_TRY(json.word("workers_selection", plan.workersSelection));
  VEX_TRY(json.number("workers_requested", plan.workersRequested));
  VEX_TRY(json.number("workers_selected", plan.workersSelected));
  VEX_TRY(json.number("workers_effective", facts.workersEffective.value_or(0)));
  VEX_TRY(json.optionalNumber("workers_min_active", widen(facts.workersMinActive)));
  VEX_TRY(json.optionalNumber("workers_max_active", widen(facts.workersMaxActive)));
  VEX_TRY(json.number("controller_adjustments", facts.controllerAdjustments));
  VEX_TRY(json.boolean("adaptive", plan.adaptive));
  VEX_TRY(json.optionalNumber("input_queue", queues));
  VEX_TRY(json.optionalNumber("output_queue", queues));
  VEX_TRY(json.number("chunk_size", chunkSize));
  VEX_TRY(json.word("plan_reason", planReasonWord(plan.reason)));
  VEX_TRY(json.optionalNumber("probe_mbps", widen(plan.probeMbps)));
  VEX_TRY(json.number("cpu_millicpus", plan.cpuMillicpus));
  VEX_TRY(json.number("memory_budget", plan.memoryBudget));
  VEX_TRY(json.number("memory_bound", plan.memoryBound));
  VEX_TRY(json.number("memory_limit", facts.memoryLimit));
  VEX_TRY(json.number("memory_peak", facts.memoryPeak));
  VEX_TRY(json.word("sha", facts.shaAccelerated ? "hardware accelerated" : "portable"));
  VEX_TRY(json.word("cpu_confidence", confidenceWord(plan.cpuConfidence)));
  VEX_TRY(json.word("memory_confidence", confidenceWord(plan.memoryConfidence)));
  VEX_TRY(json.boolean("constraints_observed", plan.constraintsObserved));
  VEX_TRY(json.optionalNumber("destination_bytes", plan.destinationBytes));
  VEX_TRY(json.word("destination_confidence", confidenceWord(plan.destinationConfidence)));
  VEX_TRY(writeOptionalBool(json, "same_device", plan.sameDevice));
  VEX_TRY(json.key("host_facts"));
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.word("architecture", architectureName(probe.architecture)));
  VEX_TRY(json.boolean("sha_accelerated", facts.shaAccelerated));
  VEX_TRY(writeFact(json, "logical_cpus", probe.logicalCpus));
  VEX_TRY(writeFact(json, "physical_cores", probe.physicalCores));
  VEX_TRY(writeFact(json, "affinity_cpus", probe.affinityCpus));
  VEX_TRY(writeFact(json, "cpuset_cpus", probe.cpusetCpus));
  VEX_TRY(writeFact(json, "quota_millicpus", probe.quotaMillicpus));
  VEX_TRY(writeFact(json, "installed_memory", probe.installedMemory));
  VEX_TRY(writeFact(json, "available_memory", probe.availableMemory));
  VEX_TRY(writeFact(json, "container_memory_limit", probe.containerMemoryLimit));
  VEX_TRY(writeFact(json, "container_memory_headroom", probe.containerMemoryHeadroom));
  VEX_TRY(writeFact(json, "process_memory_headroom", probe.processMemoryHeadroom));
  VEX_TRY(writeFact(json, "file_descriptor_limit", probe.fileDescriptorLimit));
  VEX_TRY(writeFact(json, "page_size", probe.pageSize));
  VEX_TRY(writeFact(json, "destination_space", probe.destinationSpace));
  VEX_TRY(writeOptionalBool(json, "same_device", probe.sameDevice));
  VEX_TRY(json.word("storage_class", storageClassWord(probe.storageClass)));
  VEX_TRY(json.boolean("constraints_observed", probe.constraintsObserved));
  VEX_TRY(json.close());
  VEX_TRY(json.key("resource_envelope"));
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.number("cpu_millicpus", plan.cpuMillicpus));
  VEX_TRY(json.number("memory_bytes", plan.memoryBudget));
  VEX_TRY(json.optionalNumber("file_descriptors", plan.fileDescriptors));
  VEX_TRY(json.optionalNumber("destination_bytes", plan.destinationBytes));
  VEX_TRY(json.close());
  VEX_TRY(json.key("initial_execution_plan"));
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.number("workers", plan.workersSelected));
  VEX_TRY(json.optionalNumber("ceiling", facts.plan && plan.ceiling != 0 ? std::optional<uint64_t>(plan.ceiling)
                                                                          : std::nullopt));
  VEX_TRY(json.optionalNumber("queue_slots", facts.plan && plan.queueSlots != 0
                                                 ? std::optional<uint64_t>(plan.queueSlots)
                                                 : std::nullopt));
  VEX_TRY(json.number("memory_bound", plan.memoryBound));
  VEX_TRY(json.number("memory_budget", plan.memoryBudget));
  VEX_TRY(json.boolean("adaptive", plan.adaptive));
  VEX_TRY(json.number("observation_delay_ns", plan.observationDelayNs));
  VEX_TRY(json.word("reason", planReasonWord(plan.reason)));
  VEX_TRY(json.close());
  VEX_TRY(json.boolean("adaptive_observed", facts.adaptiveObserved));
  VEX_TRY(json.key("adjustments"));
  VEX_TRY(json.openArray(kJsonCompact));
  for (uint8_t i = 0; i < facts.logCount; ++i) {
    const ControllerAdjustment& entry = facts.log[i];
    VEX_TRY(json.openObject(kJsonCompact));
    VEX_TRY(json.word("reason", entry.reason));
    VEX_TRY(json.number("from", entry.from));
    VEX_TRY(json.number("to", entry.to));
    VEX_TRY(json.number("ordinal", entry.ordinal));
    VEX_TRY(json.close());
  }
  VEX_TRY(json.close());
  VEX_TRY(json.number("adjustments_dropped", facts.dropped));
  VEX_TRY(json.boolean("adjustments_truncated", facts.dropped > 0));
  return json.finish();
}

}  // namespace

Status writeConfidenceWord(ByteWriter& out, const HostFact& fact) {
  if (fact.isUnknown()) return out.write("unknown");
  VEX_TRY(out.writeDecimal(fact.value));
  VEX_TRY(out.write(" ("));
  VEX_TRY(out.write(confidenceWord(fact.confidence)));
  return out.writeByte(')');
}

Status writeFactJson(ByteWriter& out, std::optional<uint64_t> value, std::string_view confidence) {
  JsonWriter json(out);
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.optionalNumber("value", value));
  VEX_TRY(json.word("confidence", confidence));
  return json.close();
}

Status writePlanReport(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize, bool json) {
  return json ? writeJson(out, facts, chunkSize) : writeText(out, facts);
}

}  // namespace vex
