// A real ultrafast run records how it was planned and how the adaptive
// controller drove the pool; the plan report renders those facts.
#include <gtest/gtest.h>

#include "pack/pack_command.h"
#include "pipeline/plan_report.h"
#include "source_fixture.h"

namespace vex::testing {
namespace {

class PlanFacts : public SourceTest {};

TEST_F(PlanFacts, FixedWorkerPoolRecordsItsControllerAndRendersAsAPlanReport) {
  mkdir("src");
  // Enough units for the pool to keep its workers busy.
  std::string block(1 << 20, 'x');
  // Each of the 24 files is 1 MiB of 'x' plus its index, so at 64 KiB chunks there is far more
  // work than two workers can finish at once.
  for (int i = 0; i < 24; ++i) file("src/f" + std::to_string(i), block + std::to_string(i));
  CommitStates states;
  PackOptions options;
  options.selection.path = path("src");
  options.commitStates = &states;
  options.level = 1;
  options.chunkSize = 65536;
  options.workers = 2;
  options.workersAuto = false;
  auto result = packCommand(io_, path("src"), path("out.vex"), options);
  // The test can skip at two points. The pack itself may refuse with CpuBudgetExceeded, or the
  // plan may select fewer than two workers. Either way the host cannot show a multi-worker pool.
  if (!result && result.error() == ErrorCode::CpuBudgetExceeded) GTEST_SKIP() << "the host allows one worker only";
  ASSERT_TRUE(result.ok()) << errorName(result.error());
  const PlanReportFacts& facts = result->plan;
  ASSERT_TRUE(facts.plan.has_value());
  if (facts.plan->workersSelected < 2) GTEST_SKIP() << "the host allows one worker only";
  ASSERT_TRUE(facts.workersEffective.has_value());
  EXPECT_GE(*facts.workersEffective, 2);
  ASSERT_TRUE(facts.queueSlots.has_value());
  ASSERT_TRUE(facts.workersMinActive.has_value());
  EXPECT_LE(*facts.workersMinActive, *facts.workersMaxActive);
  // Every controller adjustment is either kept in the log or counted as dropped, so the two
  // together must add up to the total.
  EXPECT_EQ(facts.controllerAdjustments, facts.logCount + facts.dropped);
  EXPECT_EQ(facts.memoryPeak, result->governedMemoryPeak);

  StringWriter text;
  ASSERT_TRUE(writePlanReport(text, facts, options.chunkSize, false).ok());
  // rfind with position 0 only matches at the start, so this checks the text begins with this
  // prefix. The spawned count is left open because it depends on the host.
  EXPECT_EQ(text.text().rfind("loomwise plan:\n  workers: requested 2 (fixed), selected 2, spawned ", 0), 0u)
      << text.text();
  EXPECT_NE(text.text().find("  input queue: "), std::string::npos);
  StringWriter json;
  // The same facts rendered with the JSON flag must carry the chunk size passed in.
  ASSERT_TRUE(writePlanReport(json, facts, options.chunkSize, true).ok());
  EXPECT_NE(json.text().find("\"chunk_size\":65536"), std::string::npos);
}

}  // namespace
}  // namespace vex::testing
