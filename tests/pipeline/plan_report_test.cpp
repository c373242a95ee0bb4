/*
 * Tests the plan report writer in both of its forms, plain text and single-line JSON, by building
 * PlanReportFacts, rendering them into an in-memory writer and matching either the whole output or
 * fragments of it. singleWorker supplies a base with most host facts unknown. The second test
 * layers pool, controller, queue and adjustment-log facts on that base, then renders again after
 * changing the observation state and the log count. The last test checks the helpers that write
 * one fact with its confidence word.
 */
#include "pipeline/plan_report.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

// Renders into a StringWriter and marks the test failed without stopping it when writePlanReport
// returns an error; the default chunkSize is what the JSON shows as chunk_size.
std::string render(const PlanReportFacts& facts, bool json, uint64_t chunkSize = 4194304) {
  StringWriter out;
  EXPECT_TRUE(writePlanReport(out, facts, chunkSize, json).ok());
  return out.text();
}

// A single-worker run: no pool, no controller, facts mostly unknown.
PlanReportFacts singleWorker() {
  PlanReportFacts facts;
  ExecutionPlan plan;
  plan.workersSelection = "fixed";
  plan.workersRequested = 1;
  plan.workersSelected = 1;
  plan.cpuMillicpus = 1000;
  plan.cpuConfidence = Confidence::Estimated;
  plan.memoryBudget = 67108864;
  plan.memoryBound = 20000000;
  plan.memoryConfidence = Confidence::Estimated;
  plan.reason = PlanReason::Fixed;
  // The brace form and HostFact::known both give a known fact; every probe fact left at its
  // default renders as unknown in the host lines.
  plan.probe.logicalCpus = HostFact{8, Confidence::Known};
  plan.probe.pageSize = HostFact::known(4096);
  facts.plan = plan;
  // These two facts sit outside the plan and appear in the memory line as limit and peak.
  facts.memoryLimit = 1073741824;
  facts.memoryPeak = 1234;
  return facts;
}

// The text form is compared in full, so any change of wording or field order fails here; the last
// line takes its word from planReasonWord rather than a literal.
TEST(PlanReport, SingleWorkerTextInFull) {
  PlanReportFacts facts = singleWorker();
  EXPECT_EQ(render(facts, false),
            "loomwise plan:\n"
            "  workers: requested 1 (fixed), selected 1, spawned 0\n"
            "  queues: sequential (no pipeline)\n"
            "  adaptive controller: disabled\n"
            "  cpu: 1000 millicpus (estimated), memory budget: 67108864 bytes (bound 20000000, limit 1073741824, "
            "peak 1234) [estimated]\n"
            "  destination: unknown space (unknown), same device: unknown\n"
            "  host cpu: logical 8 (known), physical unknown, affinity unknown, cpuset unknown, quota millicpus "
            "unknown\n"
            "  host memory: installed unknown, available unknown, container limit unknown, container headroom "
            "unknown, process headroom unknown\n"
            "  host other: file descriptors unknown, page size 4096 (known), storage unknown\n"
            "  discovery: fallback estimate\n"
            "  SHA implementation: portable\n"
            "  reason worker count stopped: " +
                std::string(planReasonWord(PlanReason::Fixed)) + "\n");
  std::string json = render(facts, true);
  // rfind starting at position 0 can only match at offset 0, so this is a starts-with check; pool
  // facts left unset render as null and the counts as 0.
  EXPECT_EQ(json.rfind("{\"schema\":\"vex.loomwise.plan.v1\",\"workers_selection\":\"fixed\",\"workers_requested\":1,"
                       "\"workers_selected\":1,\"workers_effective\":0,\"workers_min_active\":null,"
                       "\"workers_max_active\":null,\"controller_adjustments\":0,\"adaptive\":false,"
                       "\"input_queue\":null,\"output_queue\":null,\"chunk_size\":4194304,",
                       0),
            0u);
  EXPECT_NE(json.find("\"logical_cpus\":{\"value\":8,\"confidence\":\"known\"},\"physical_cores\":{\"value\":null,"
                      "\"confidence\":\"unknown\"}"),
            std::string::npos);
  EXPECT_NE(json.find("\"adjustments\":[],\"adjustments_dropped\":0,\"adjustments_truncated\":false}\n"),
            std::string::npos);
  // The JSON form has no space anywhere, and its only newline is the final character.
  EXPECT_EQ(json.find(' '), std::string::npos);
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

TEST(PlanReport, PoolControllerAndAdjustmentLog) {
  PlanReportFacts facts = singleWorker();
  facts.plan->workersSelection = "auto";
  facts.plan->workersRequested = 8;
  facts.plan->workersSelected = 4;
  facts.plan->ceiling = 8;
  facts.plan->adaptive = true;
  facts.plan->observationDelayNs = 999999;
  facts.plan->destinationBytes = 5000;
  facts.plan->destinationConfidence = Confidence::Known;
  facts.plan->sameDevice = true;
  facts.workersEffective = 8;
  facts.workersMinActive = 2;
  facts.workersMaxActive = 5;
  facts.controllerAdjustments = 37;
  facts.queueSlots = 12;
  facts.shaAccelerated = true;
  // Ordinals run from 100 to 131; with logCount 32 every entry is retained, and the 5 dropped make
  // the JSON report adjustments_truncated as true.
  for (uint8_t i = 0; i < 32; ++i) facts.log[i] = ControllerAdjustment{"probe_increase", 100u + i, 4, 5};
  facts.logCount = 32;
  facts.dropped = 5;
  std::string text = render(facts, false);
  // Spawned shows workersEffective (8) even though 4 were selected. Because adaptiveObserved is
  // false, observation reads as not started, and a delay of 999999 ns prints as 0 ms because it is
  // below one millisecond.
  EXPECT_NE(text.find("  workers: requested 8 (auto), selected 4, spawned 8 [active 2..5 over 37 adjustments]\n"
                      "  input queue: 12 units, output queue: 12 units\n  adaptive controller: enabled\n"
                      "  feedback observation: not started (job ended during warm-up), initial delay 0 ms\n"),
            std::string::npos);
  EXPECT_NE(text.find("  destination: 5000 bytes free (known), same device: true\n  plan ceiling: 8 workers\n"),
            std::string::npos);
  // The first and last retained entries bracket the list, and the discovery line follows the last
  // one directly.
  EXPECT_NE(text.find("  adjustments (32 retained, 5 dropped):\n    ordinal 100: probe_increase 4 -> 5\n"),
            std::string::npos);
  EXPECT_NE(text.find("    ordinal 131: probe_increase 4 -> 5\n  discovery:"), std::string::npos);
  EXPECT_NE(text.find("  SHA implementation: hardware accelerated\n"), std::string::npos);

  std::string json = render(facts, true);
  EXPECT_NE(json.find("\"workers_min_active\":2,\"workers_max_active\":5,\"controller_adjustments\":37,"
                      "\"adaptive\":true,\"input_queue\":12,\"output_queue\":12"),
            std::string::npos);
  EXPECT_NE(json.find("{\"reason\":\"probe_increase\",\"from\":4,\"to\":5,\"ordinal\":100}"), std::string::npos);
  EXPECT_NE(json.find("\"adjustments_dropped\":5,\"adjustments_truncated\":true}"), std::string::npos);
  EXPECT_NE(json.find("\"initial_execution_plan\":{\"workers\":4,\"ceiling\":8,"), std::string::npos);

  // With observation marked started, a delay of 1000000000 ns prints as 1000 ms; with no entries
  // retained, the adjustments line still reports the dropped count.
  facts.adaptiveObserved = true;
  facts.plan->observationDelayNs = 1000000000;
  facts.logCount = 0;
  EXPECT_NE(render(facts, false).find("  feedback observation: started, initial delay 1000 ms\n"), std::string::npos);
  EXPECT_NE(render(facts, false).find("  adjustments: none retained, 5 dropped\n"), std::string::npos);
}

TEST(PlanReport, FactRendering) {
  StringWriter out;
  EXPECT_TRUE(writeConfidenceWord(out, HostFact{1000, Confidence::Estimated}).ok());
  EXPECT_TRUE(writeConfidenceWord(out, HostFact{}).ok());
  // A default HostFact writes only the word unknown, and the writers add no separator, so two
  // consecutive writes run together.
  EXPECT_EQ(out.text(), "1000 (estimated)unknown");
  StringWriter text;
  JsonWriter json(text);
  // A missing value becomes JSON null, paired with the confidence word it is given.
  EXPECT_TRUE(writeFactJson(json, std::nullopt, "unknown").ok());
  EXPECT_EQ(text.text(), "{\"value\":null,\"confidence\":\"unknown\"}");
}

}  // namespace
}  // namespace vex
