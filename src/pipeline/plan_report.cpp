#include "pipeline/plan_report.h"

namespace vex {
namespace {

const ExecutionPlan& planOrDefault(const PlanReportFacts& facts) {
  static const ExecutionPlan kNoPlan{};
  return facts.plan ? *facts.plan : kNoPlan;
}

Status writeOptional(ByteWriter& out, std::optional<uint64_t> value) {
  if (!value) return out.write("null");
  return out.writeDecimal(*value);
}

Status writeBool(ByteWriter& out, bool value) { return out.write(value ? "true" : "false"); }

Status writeOptionalBool(ByteWriter& out, std::optional<bool> value) {
  if (!value) return out.write("null");
  return writeBool(out, *value);
}

std::optional<uint64_t> widen(std::optional<uint8_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<uint64_t> widen(std::optional<uint32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

Status writeFact(ByteWriter& out, std::string_view key, const HostFact& fact) {
  VEX_TRY(out.write(",\""));
  VEX_TRY(out.write(key));
  VEX_TRY(out.write("\":"));
  return writeFactJson(out, fact.isUnknown() ? std::nullopt : std::optional<uint64_t>(fact.value),
                       confidenceWord(fact.confidence));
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
  VEX_TRY(out.write("{\"schema\":\"vex.loomwise.plan.v1\",\"workers_selection\":\""));
  VEX_TRY(out.write(plan.workersSelection));
  VEX_TRY(out.write("\",\"workers_requested\":"));
  VEX_TRY(out.writeDecimal(plan.workersRequested));
  VEX_TRY(out.write(",\"workers_selected\":"));
  VEX_TRY(out.writeDecimal(plan.workersSelected));
  VEX_TRY(out.write(",\"workers_effective\":"));
  VEX_TRY(out.writeDecimal(facts.workersEffective.value_or(0)));
  VEX_TRY(out.write(",\"workers_min_active\":"));
  VEX_TRY(writeOptional(out, widen(facts.workersMinActive)));
  VEX_TRY(out.write(",\"workers_max_active\":"));
  VEX_TRY(writeOptional(out, widen(facts.workersMaxActive)));
  VEX_TRY(out.write(",\"controller_adjustments\":"));
  VEX_TRY(out.writeDecimal(facts.controllerAdjustments));
  VEX_TRY(out.write(",\"adaptive\":"));
  VEX_TRY(writeBool(out, plan.adaptive));
  VEX_TRY(out.write(",\"input_queue\":"));
  VEX_TRY(writeOptional(out, queues));
  VEX_TRY(out.write(",\"output_queue\":"));
  VEX_TRY(writeOptional(out, queues));
  VEX_TRY(out.write(",\"chunk_size\":"));
  VEX_TRY(out.writeDecimal(chunkSize));
  VEX_TRY(out.write(",\"plan_reason\":\""));
  VEX_TRY(out.write(planReasonWord(plan.reason)));
  VEX_TRY(out.write("\",\"probe_mbps\":"));
  VEX_TRY(writeOptional(out, widen(plan.probeMbps)));
  VEX_TRY(out.write(",\"cpu_millicpus\":"));
  VEX_TRY(out.writeDecimal(plan.cpuMillicpus));
  VEX_TRY(out.write(",\"memory_budget\":"));
  VEX_TRY(out.writeDecimal(plan.memoryBudget));
  VEX_TRY(out.write(",\"memory_bound\":"));
  VEX_TRY(out.writeDecimal(plan.memoryBound));
  VEX_TRY(out.write(",\"memory_limit\":"));
  VEX_TRY(out.writeDecimal(facts.memoryLimit));
  VEX_TRY(out.write(",\"memory_peak\":"));
  VEX_TRY(out.writeDecimal(facts.memoryPeak));
  VEX_TRY(out.write(facts.shaAccelerated ? ",\"sha\":\"hardware accelerated\"" : ",\"sha\":\"portable\""));
  VEX_TRY(out.write(",\"cpu_confidence\":\""));
  VEX_TRY(out.write(confidenceWord(plan.cpuConfidence)));
  VEX_TRY(out.write("\",\"memory_confidence\":\""));
  VEX_TRY(out.write(confidenceWord(plan.memoryConfidence)));
  VEX_TRY(out.write("\",\"constraints_observed\":"));
  VEX_TRY(writeBool(out, plan.constraintsObserved));
  VEX_TRY(out.write(",\"destination_bytes\":"));
  VEX_TRY(writeOptional(out, plan.destinationBytes));
  VEX_TRY(out.write(",\"destination_confidence\":\""));
  VEX_TRY(out.write(confidenceWord(plan.destinationConfidence)));
  VEX_TRY(out.write("\",\"same_device\":"));
  VEX_TRY(writeOptionalBool(out, plan.sameDevice));
  VEX_TRY(out.write(",\"host_facts\":{\"architecture\":\""));
  VEX_TRY(out.write(architectureName(probe.architecture)));
  VEX_TRY(out.write("\",\"sha_accelerated\":"));
  VEX_TRY(writeBool(out, facts.shaAccelerated));
  VEX_TRY(writeFact(out, "logical_cpus", probe.logicalCpus));
  VEX_TRY(writeFact(out, "physical_cores", probe.physicalCores));
  VEX_TRY(writeFact(out, "affinity_cpus", probe.affinityCpus));
  VEX_TRY(writeFact(out, "cpuset_cpus", probe.cpusetCpus));
  VEX_TRY(writeFact(out, "quota_millicpus", probe.quotaMillicpus));
  VEX_TRY(writeFact(out, "installed_memory", probe.installedMemory));
  VEX_TRY(writeFact(out, "available_memory", probe.availableMemory));
  VEX_TRY(writeFact(out, "container_memory_limit", probe.containerMemoryLimit));
  VEX_TRY(writeFact(out, "container_memory_headroom", probe.containerMemoryHeadroom));
  VEX_TRY(writeFact(out, "process_memory_headroom", probe.processMemoryHeadroom));
  VEX_TRY(writeFact(out, "file_descriptor_limit", probe.fileDescriptorLimit));
  VEX_TRY(writeFact(out, "page_size", probe.pageSize));
  VEX_TRY(writeFact(out, "destination_space", probe.destinationSpace));
  VEX_TRY(out.write(",\"same_device\":"));
  VEX_TRY(writeOptionalBool(out, probe.sameDevice));
  VEX_TRY(out.write(",\"storage_class\":\""));
  VEX_TRY(out.write(storageClassWord(probe.storageClass)));
  VEX_TRY(out.write("\",\"constraints_observed\":"));
  VEX_TRY(writeBool(out, probe.constraintsObserved));
  VEX_TRY(out.write("},\"resource_envelope\":{\"cpu_millicpus\":"));
  VEX_TRY(out.writeDecimal(plan.cpuMillicpus));
  VEX_TRY(out.write(",\"memory_bytes\":"));
  VEX_TRY(out.writeDecimal(plan.memoryBudget));
  VEX_TRY(out.write(",\"file_descriptors\":"));
  VEX_TRY(writeOptional(out, plan.fileDescriptors));
  VEX_TRY(out.write(",\"destination_bytes\":"));
  VEX_TRY(writeOptional(out, plan.destinationBytes));
  VEX_TRY(out.write("},\"initial_execution_plan\":{\"workers\":"));
  VEX_TRY(out.writeDecimal(plan.workersSelected));
  VEX_TRY(out.write(",\"ceiling\":"));
  VEX_TRY(writeOptional(out, facts.plan && plan.ceiling != 0 ? std::optional<uint64_t>(plan.ceiling) : std::nullopt));
  VEX_TRY(out.write(",\"queue_slots\":"));
  VEX_TRY(writeOptional(out, facts.plan && plan.queueSlots != 0 ? std::optional<uint64_t>(plan.queueSlots)
                                                                : std::nullopt));
  VEX_TRY(out.write(",\"memory_bound\":"));
  VEX_TRY(out.writeDecimal(plan.memoryBound));
  VEX_TRY(out.write(",\"memory_budget\":"));
  VEX_TRY(out.writeDecimal(plan.memoryBudget));
  VEX_TRY(out.write(",\"adaptive\":"));
  VEX_TRY(writeBool(out, plan.adaptive));
  VEX_TRY(out.write(",\"observation_delay_ns\":"));
  VEX_TRY(out.writeDecimal(plan.observationDelayNs));
  VEX_TRY(out.write(",\"reason\":\""));
  VEX_TRY(out.write(planReasonWord(plan.reason)));
  VEX_TRY(out.write("\"},\"adaptive_observed\":"));
  VEX_TRY(writeBool(out, facts.adaptiveObserved));
  VEX_TRY(out.write(",\"adjustments\":["));
  for (uint8_t i = 0; i < facts.logCount; ++i) {
    const ControllerAdjustment& entry = facts.log[i];
    VEX_TRY(out.write(i == 0 ? "{\"reason\":\"" : ",{\"reason\":\""));
    VEX_TRY(out.write(entry.reason));
    VEX_TRY(out.write("\",\"from\":"));
    VEX_TRY(out.writeDecimal(entry.from));
    VEX_TRY(out.write(",\"to\":"));
    VEX_TRY(out.writeDecimal(entry.to));
    VEX_TRY(out.write(",\"ordinal\":"));
    VEX_TRY(out.writeDecimal(entry.ordinal));
    VEX_TRY(out.writeByte('}'));
  }
  VEX_TRY(out.write("],\"adjustments_dropped\":"));
  VEX_TRY(out.writeDecimal(facts.dropped));
  VEX_TRY(out.write(",\"adjustments_truncated\":"));
  VEX_TRY(writeBool(out, facts.dropped > 0));
  return out.write("}\n");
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
  VEX_TRY(out.write("{\"value\":"));
  VEX_TRY(writeOptional(out, value));
  VEX_TRY(out.write(",\"confidence\":\""));
  VEX_TRY(out.write(confidence));
  return out.write("\"}");
}

Status writePlanReport(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize, bool json) {
  return json ? writeJson(out, facts, chunkSize) : writeText(out, facts);
}

}  // namespace vex
