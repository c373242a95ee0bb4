/*
 * Renders the planner's ExecutionPlan and the run's observed facts in one of two forms: an
 * indented text block headed "loomwise plan:", or one compact JSON object with schema
 * vex.loomwise.plan.v1. writePlanReport picks the form. Both forms are built as lists of
 * ReportField values. Many are custom fields that pair a writer function with a pointer to facts,
 * so the data they point to must outlive the final write call. When facts.plan is null, a
 * default-constructed ExecutionPlan is read instead, so plan numbers read zero. The kProbeFacts
 * table drives both the host-fact text lines and the host_facts JSON object.
 */
#include "pipeline/plan_report.h"

#include <array>
#include <vector>

#include "core/report_fields.h"

namespace vex {
namespace {

// The static lives for the whole program, so the returned reference stays valid. With no plan,
// every field has its default, for example workersSelection "fixed" and reason Fixed.
const ExecutionPlan& planOrDefault(const PlanReportFacts& facts) {
  static const ExecutionPlan kNoPlan{};
  return facts.plan ? *facts.plan : kNoPlan;
}

// Both overloads widen to the uint64_t that number fields take, and an absent value stays absent.
std::optional<uint64_t> widen(std::optional<uint8_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<uint64_t> widen(std::optional<uint32_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// A value the plan holds only when one was made.
std::optional<uint64_t> planned(const PlanReportFacts& facts, uint64_t value) {
  // Zero also counts as not planned, so a plan whose ceiling is 0 reports ceiling as null rather
  // than 0.
  if (!facts.plan || value == 0) return std::nullopt;
  return value;
}

// Keeps unknown apart from false: an empty value gives a null field, not a false flag.
ReportField optionalFlagField(std::string_view key, std::optional<bool> value) {
  return value ? flagField(key, *value) : nullField(key);
}

// The probe's facts in the report's order: each with its JSON key, its label
// on the text line of its group, and where the probe keeps it.
enum class FactGroup : uint8_t { Cpu, Memory, Other, JsonOnly };
// fact is a pointer to member, so one table row reads the same HostFact from whichever probe it is
// applied to, as in probe.*item.fact.
struct ProbeFact {
  FactGroup group;
  std::string_view key;
  std::string_view label;
  HostFact ResourceProbe::*fact;
};
// Row order is the order of both the text labels and the host_facts JSON members. The JsonOnly row
// matches none of the three groups that writeText prints, so destination space appears only in
// JSON.
constexpr ProbeFact kProbeFacts[] = {
    {FactGroup::Cpu, "logical_cpus", "logical", &ResourceProbe::logicalCpus},
    {FactGroup::Cpu, "physical_cores", "physical", &ResourceProbe::physicalCores},
    {FactGroup::Cpu, "affinity_cpus", "affinity", &ResourceProbe::affinityCpus},
    {FactGroup::Cpu, "cpuset_cpus", "cpuset", &ResourceProbe::cpusetCpus},
    {FactGroup::Cpu, "quota_millicpus", "quota millicpus", &ResourceProbe::quotaMillicpus},
    {FactGroup::Memory, "installed_memory", "installed", &ResourceProbe::installedMemory},
    {FactGroup::Memory, "available_memory", "available", &ResourceProbe::availableMemory},
    {FactGroup::Memory, "container_memory_limit", "container limit", &ResourceProbe::containerMemoryLimit},
    {FactGroup::Memory, "container_memory_headroom", "container headroom", &ResourceProbe::containerMemoryHeadroom},
    {FactGroup::Memory, "process_memory_headroom", "process headroom", &ResourceProbe::processMemoryHeadroom},
    {FactGroup::Other, "file_descriptor_limit", "file descriptors", &ResourceProbe::fileDescriptorLimit},
    {FactGroup::Other, "page_size", "page size", &ResourceProbe::pageSize},
    {FactGroup::JsonOnly, "destination_space", "", &ResourceProbe::destinationSpace},
};

// An unknown fact writes value null but keeps its confidence word, so JSON still shows how the
// fact was judged.
Status writeFactJsonValue(JsonWriter& json, const void* data) {
  const HostFact& fact = *static_cast<const HostFact*>(data);
  return writeFactJson(json, fact.isUnknown() ? std::nullopt : std::optional<uint64_t>(fact.value),
                       confidenceWord(fact.confidence));
}

Status writeFactText(ByteWriter& out, const void* data) {
  return writeConfidenceWord(out, *static_cast<const HostFact*>(data));
}

// The field stores &fact, so the HostFact must live until the fields are written; writeJson passes
// members of plan.probe.
ReportField factField(std::string_view key, const HostFact& fact) {
  return customField(key, {writeFactJsonValue, writeFactText, &fact});
}

// The text line of one group of probe facts: "label V (confidence), ...".
struct FactLine {
  const ResourceProbe* probe;
  FactGroup group;
};

// Labels are joined with ", " and have no leading separator. For example, the Cpu group prints
// "logical V (c), physical unknown, ...", and each value is written by writeConfidenceWord.
Status writeFactLine(ByteWriter& out, const void* data) {
  const FactLine& line = *static_cast<const FactLine*>(data);
  bool first = true;
  for (const ProbeFact& item : kProbeFacts) {
    if (item.group != line.group) continue;
    VEX_TRY(out.writeParts(first ? "" : ", ", item.label, ' '));
    VEX_TRY(writeConfidenceWord(out, line.probe->*item.fact));
    first = false;
  }
  // Only the Other group gets the storage class, which has no row in kProbeFacts.
  if (line.group != FactGroup::Other) return {};
  return out.writeParts(", storage ", storageClassWord(line.probe->storageClass));
}

// Each text writer below is given the PlanReportFacts address as data. The cast holds only for
// fields built with &facts.
const PlanReportFacts& factsOf(const void* data) { return *static_cast<const PlanReportFacts*>(data); }

Status writeWorkersText(ByteWriter& out, const void* data) {
  const PlanReportFacts& facts = factsOf(data);
  const ExecutionPlan& plan = planOrDefault(facts);
  // Prints, for example, "requested 4 (fixed), selected 4, spawned 4". Spawned is 0 when
  // workersEffective is unset.
  VEX_TRY(out.writeParts("requested ", plan.workersRequested, " (", plan.workersSelection, "), selected ",
                         plan.workersSelected, ", spawned ", facts.workersEffective.value_or(0)));
  // The active range is added only when a minimum was recorded. A missing maximum repeats the
  // minimum: minimum 2 with no maximum gives "[active 2..2 over N adjustments]".
  if (!facts.workersMinActive) return {};
  return out.writeParts(" [active ", *facts.workersMinActive, "..",
                        facts.workersMaxActive.value_or(*facts.workersMinActive), " over ",
                        facts.controllerAdjustments, " adjustments]");
}

Status writeQueuesText(ByteWriter& out, const void* data) {
  // Requires queueSlots to hold a value; writeText adds this field only in that case. The same
  // slot count is printed for both queues.
  const uint8_t slots = *factsOf(data).queueSlots;
  return out.writeParts(slots, " units, output queue: ", slots, " units");
}

Status writeObservationText(ByteWriter& out, const void* data) {
  const PlanReportFacts& facts = factsOf(data);
  // Nanoseconds are printed as whole milliseconds by truncating division: 2500000 ns prints as 2
  // ms.
  return out.writeParts(facts.adaptiveObserved ? "started" : "not started (job ended during warm-up)",
                        ", initial delay ", planOrDefault(facts).observationDelayNs / 1000000, " ms");
}

Status writeCpuText(ByteWriter& out, const void* data) {
  const PlanReportFacts& facts = factsOf(data);
  const ExecutionPlan& plan = planOrDefault(facts);
  // One line carries the CPU budget and all four memory figures: the budget, the planned bound,
  // the configured limit and the observed peak.
  return out.writeParts(plan.cpuMillicpus, " millicpus (", confidenceWord(plan.cpuConfidence),
                        "), memory budget: ", plan.memoryBudget, " bytes (bound ", plan.memoryBound, ", limit ",
                        facts.memoryLimit, ", peak ", facts.memoryPeak, ") [",
                        confidenceWord(plan.memoryConfidence), ']');
}

Status writeDestinationText(ByteWriter& out, const void* data) {
  const ExecutionPlan& plan = planOrDefault(factsOf(data));
  // Without a known figure the line begins "unknown space (", but the confidence word is written
  // in both cases.
  if (plan.destinationBytes) {
    VEX_TRY(out.writeParts(*plan.destinationBytes, " bytes free ("));
  } else {
    VEX_TRY(out.write("unknown space ("));
  }
  // sameDevice has three states, and an unset value prints "unknown".
  return out.writeParts(confidenceWord(plan.destinationConfidence), "), same device: ",
                        !plan.sameDevice ? "unknown" : *plan.sameDevice ? "true" : "false");
}

Status writeCeilingText(ByteWriter& out, const void* data) {
  return out.writeParts(planOrDefault(factsOf(data)).ceiling, " workers");
}

// The heading of a kept log and one line a kept entry.
Status writeAdjustmentLog(ByteWriter& out, const void* data) {
  const PlanReportFacts& facts = factsOf(data);
  // The heading reads, for example, "adjustments (3 retained, 2 dropped):", and the dropped part
  // is omitted when nothing was dropped.
  VEX_TRY(out.writeParts("adjustments (", facts.logCount, " retained"));
  if (facts.dropped > 0) VEX_TRY(out.writeParts(", ", facts.dropped, " dropped"));
  VEX_TRY(out.write("):"));
  // Reads log[0] up to log[logCount - 1]. Each entry starts with a newline and four spaces, giving
  // one line per entry under the heading.
  for (uint8_t i = 0; i < facts.logCount; ++i) {
    const ControllerAdjustment& entry = facts.log[i];
    VEX_TRY(out.writeParts("\n    ordinal ", entry.ordinal, ": ", entry.reason, ' ', entry.from, " -> ", entry.to));
  }
  return {};
}

Status writeDroppedOnlyText(ByteWriter& out, const void* data) {
  // Used only when no entry was retained but some were dropped.
  return out.writeParts("none retained, ", factsOf(data).dropped, " dropped");
}

ReportField textValueField(std::string_view key, Status (*text)(ByteWriter&, const void*),
                           const PlanReportFacts& facts) {
  // There is no JSON writer here, because these fields are placed only in the text list.
  return customField(key, {nullptr, text, &facts});
}

Status writeText(ByteWriter& out, const PlanReportFacts& facts) {
  const ExecutionPlan& plan = planOrDefault(facts);
  // These FactLines are locals whose addresses go into fields. They stay alive because
  // writeFieldsText is called before this function returns.
  const FactLine cpuFacts{&plan.probe, FactGroup::Cpu};
  const FactLine memoryFacts{&plan.probe, FactGroup::Memory};
  const FactLine otherFacts{&plan.probe, FactGroup::Other};
  std::vector<ReportField> lines = {textValueField("workers", writeWorkersText, facts)};
  // An unset queueSlots means no pipeline, and the key changes as well, from "input queue" to
  // "queues".
  lines.push_back(facts.queueSlots ? textValueField("input queue", writeQueuesText, facts)
                                   : wordField("queues", "sequential (no pipeline)"));
  lines.push_back(wordField("adaptive controller", plan.adaptive ? "enabled" : "disabled"));
  // The observation line appears only for adaptive plans, whose controller waits
  // observationDelayNs before acting.
  if (plan.adaptive) lines.push_back(textValueField("feedback observation", writeObservationText, facts));
  lines.push_back(textValueField("cpu", writeCpuText, facts));
  lines.push_back(textValueField("destination", writeDestinationText, facts));
  // The ceiling line needs a real plan and a nonzero ceiling, so the default plan never prints "0
  // workers".
  if (facts.plan && plan.ceiling != 0) lines.push_back(textValueField("plan ceiling", writeCeilingText, facts));
  lines.push_back(customField("host cpu", {nullptr, writeFactLine, &cpuFacts}));
  lines.push_back(customField("host memory", {nullptr, writeFactLine, &memoryFacts}));
  lines.push_back(customField("host other", {nullptr, writeFactLine, &otherFacts}));
  // Three outcomes: the full log when any entry was kept; a dropped-only note when none was kept
  // but some were dropped; nothing when both counts are zero.
  if (facts.logCount > 0) {
    lines.push_back(textLineField(writeAdjustmentLog, &facts));
  } else if (facts.dropped > 0) {
    lines.push_back(textValueField("adjustments", writeDroppedOnlyText, facts));
  }
  lines.push_back(wordField("discovery", plan.constraintsObserved ? "constraints observed" : "fallback estimate"));
  lines.push_back(wordField("SHA implementation", facts.shaAccelerated ? "hardware accelerated" : "portable"));
  lines.push_back(wordField("reason worker count stopped", planReasonWord(plan.reason)));
  VEX_TRY(out.write("loomwise plan:\n"));
  // Each field follows the heading, indented two spaces.
  return writeFieldsText(out, lines, {}, "  ");
}

Status writeJson(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize) {
  const ExecutionPlan& plan = planOrDefault(facts);
  const ResourceProbe& probe = plan.probe;
  // One widened value serves both input_queue and output_queue, so they always match.
  const std::optional<uint64_t> queues = widen(facts.queueSlots);
  const std::string_view reason = planReasonWord(plan.reason);

  std::vector<ReportField> hostFacts = {
      wordField("architecture", architectureName(probe.architecture)),
      flagField("sha_accelerated", facts.shaAccelerated),
  };
  // Every kProbeFacts row, the JsonOnly one included, becomes a compact {value, confidence} object
  // in host_facts.
  for (const ProbeFact& item : kProbeFacts) hostFacts.push_back(factField(item.key, probe.*item.fact));
  hostFacts.push_back(optionalFlagField("same_device", probe.sameDevice));
  hostFacts.push_back(wordField("storage_class", storageClassWord(probe.storageClass)));
  hostFacts.push_back(flagField("constraints_observed", probe.constraintsObserved));

  const ReportField envelope[] = {
      numberField("cpu_millicpus", plan.cpuMillicpus),
      numberField("memory_bytes", plan.memoryBudget),
      optionalNumberField("file_descriptors", plan.fileDescriptors),
      optionalNumberField("destination_bytes", plan.destinationBytes),
  };
  // ceiling and queue_slots go through planned(), so they are null without a plan or when zero.
  // The other numbers print as they are, including the default plan's zeros.
  const ReportField initialPlan[] = {
      numberField("workers", plan.workersSelected),
      optionalNumberField("ceiling", planned(facts, plan.ceiling)),
      optionalNumberField("queue_slots", planned(facts, plan.queueSlots)),
      numberField("memory_bound", plan.memoryBound),
      numberField("memory_budget", plan.memoryBudget),
      flagField("adaptive", plan.adaptive),
      numberField("observation_delay_ns", plan.observationDelayNs),
      wordField("reason", reason),
  };
  // entries is filled completely before any objectField is built over it, so no later push_back
  // relocates an array that adjustments was made from. Each entry's member order is reason, from,
  // to, ordinal.
  std::vector<std::array<ReportField, 4>> entries;
  for (uint8_t i = 0; i < facts.logCount; ++i) {
    const ControllerAdjustment& entry = facts.log[i];
    entries.push_back({wordField("reason", entry.reason), numberField("from", entry.from),
                       numberField("to", entry.to), numberField("ordinal", entry.ordinal)});
  }
  std::vector<ReportField> adjustments;
  for (const auto& entry : entries) adjustments.push_back(objectField({}, entry, kJsonCompact));

  // Key order here is the JSON output order. adjustments_truncated is derived from dropped and is
  // true exactly when dropped > 0.
  const ReportField report[] = {
      wordField("schema", "vex.loomwise.plan.v1"),
      wordField("workers_selection", plan.workersSelection),
      numberField("workers_requested", plan.workersRequested),
      numberField("workers_selected", plan.workersSelected),
      numberField("workers_effective", facts.workersEffective.value_or(0)),
      optionalNumberField("workers_min_active", widen(facts.workersMinActive)),
      optionalNumberField("workers_max_active", widen(facts.workersMaxActive)),
      numberField("controller_adjustments", facts.controllerAdjustments),
      flagField("adaptive", plan.adaptive),
      optionalNumberField("input_queue", queues),
      optionalNumberField("output_queue", queues),
      numberField("chunk_size", chunkSize),
      wordField("plan_reason", reason),
      optionalNumberField("probe_mbps", widen(plan.probeMbps)),
      numberField("cpu_millicpus", plan.cpuMillicpus),
      numberField("memory_budget", plan.memoryBudget),
      numberField("memory_bound", plan.memoryBound),
      numberField("memory_limit", facts.memoryLimit),
      numberField("memory_peak", facts.memoryPeak),
      wordField("sha", facts.shaAccelerated ? "hardware accelerated" : "portable"),
      wordField("cpu_confidence", confidenceWord(plan.cpuConfidence)),
      wordField("memory_confidence", confidenceWord(plan.memoryConfidence)),
      flagField("constraints_observed", plan.constraintsObserved),
      optionalNumberField("destination_bytes", plan.destinationBytes),
      wordField("destination_confidence", confidenceWord(plan.destinationConfidence)),
      optionalFlagField("same_device", plan.sameDevice),
      objectField("host_facts", hostFacts, kJsonCompact),
      objectField("resource_envelope", envelope, kJsonCompact),
      objectField("initial_execution_plan", initialPlan, kJsonCompact),
      flagField("adaptive_observed", facts.adaptiveObserved),
      arrayField("adjustments", adjustments, kJsonCompact),
      numberField("adjustments_dropped", facts.dropped),
      flagField("adjustments_truncated", facts.dropped > 0),
  };
  return writeJsonReport(out, report, kJsonCompact);
}

}  // namespace

// Defined outside the anonymous namespace so other reports can share it. It writes "unknown" for
// an unknown fact, else the value followed by its confidence word in parentheses.
Status writeConfidenceWord(ByteWriter& out, const HostFact& fact) {
  if (fact.isUnknown()) return out.write("unknown");
  return out.writeParts(fact.value, " (", confidenceWord(fact.confidence), ')');
}

// Writes one compact object with "value" (a number or null) followed by "confidence".
Status writeFactJson(JsonWriter& json, std::optional<uint64_t> value, std::string_view confidence) {
  const ReportField members[] = {optionalNumberField("value", value), wordField("confidence", confidence)};
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(writeFieldsJson(json, members));
  return json.close();
}

Status writePlanReport(ByteWriter& out, const PlanReportFacts& facts, uint64_t chunkSize, bool json) {
  // chunkSize is used only by the JSON form, and the text form omits it.
  return json ? writeJson(out, facts, chunkSize) : writeText(out, facts);
}

}  // namespace vex
