/*
 * Tests planPackRun, which runs after checkAndCollectSources has gathered the members. It reserves
 * compression memory and spool space from a BudgetAllocator and reports the phase and totals to
 * the current progress sink. The fixture installs a RecordingSink as that sink for each test and
 * removes it in TearDown. road() sets the options the way the command line does for an objective.
 * The tests check that reservations are held while the returned PackPlanning lives, are given back
 * once it is destroyed, and that budget refusals come back as errors.
 */
#include "pack/pack_planning.h"

#include "core/progress_hooks.h"
#include "source_fixture.h"

namespace vex {
namespace {

// Records what the run tells the progress stream.
struct RecordingSink : ProgressSink {
  // Byte increments and liveness ticks are ignored; only the phase and totals that planning
  // reports are kept.
  void add(uint64_t, uint64_t) override {}
  void setPhase(ProgressPhase value) override { phase = value; }
  void setTotals(uint64_t bytes, bool, uint64_t members, bool) override {
    totalBytes = bytes;
    totalMembers = members;
  }
  void tickLiveness() override {}
  ProgressPhase phase = ProgressPhase::Scan;
  uint64_t totalBytes = 0;
  uint64_t totalMembers = 0;
};

class Planning : public testing::SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    mkdir("src");
    file("src/a", std::string(1000, 'a'));
    file("src/b", "bb");
    source_ = path("src");
    options_.selection = SourceSelection{source_, {}, false};
    // The sink is installed before any planning so its reports land here. TearDown clears it so no
    // later code writes into a destroyed fixture.
    setCurrentProgressSink(&sink_);
  }
  void TearDown() override {
    setCurrentProgressSink(nullptr);
    SourceTest::TearDown();
  }
  // The road of an objective, as the command line fills it.
  void road(Objective objective) {
    options_.objective = objective;
    // Only Ultrafast takes the worker-pool road, with level 1 and 4 MiB chunks. Every other
    // objective takes the search road, with no level and 1 MiB chunks.
    options_.workerPoolRoad = objective == Objective::Ultrafast;
    options_.searchRoad = !options_.workerPoolRoad;
    options_.level = options_.workerPoolRoad ? std::optional<int32_t>(1) : std::nullopt;
    options_.chunkSize = options_.workerPoolRoad ? 4u << 20 : 1u << 20;
  }
  Result<PackPlanning> plan(BudgetAllocator& budget) {
    auto sources = checkAndCollectSources(arena_, io_, source_, path("out.vex"), options_);
    EXPECT_TRUE(sources.ok()) << errorName(sources.error());
    // Returning early means planPackRun is never called with sources that failed to collect.
    if (!sources.ok()) return sources.error();
    sources_ = std::move(sources).take();
    return planPackRun(io_, budget, source_, path("out.vex"), options_, sources_);
  }

  NameArena arena_;
  std::string source_;
  PackOptions options_;
  PackSources sources_;
  RecordingSink sink_;
};

TEST_F(Planning, SearchRoadPlansOnlyTheSpoolAndGivesItBack) {
  road(Objective::Fast);
  // The first argument is the memory limit (1 GiB) and the second is the spool limit (64 GiB), as
  // the refusal test shows by shrinking each in turn.
  BudgetAllocator budget(1ull << 30, 64ull << 30);
  {
    auto planning = plan(budget);
    ASSERT_TRUE(planning.ok()) << errorName(planning.error());
    EXPECT_FALSE(planning->plan.has_value());
    EXPECT_EQ(planning->workers, 0u);
    EXPECT_EQ(planning->compressionMemory.bytes(), 0u);
    // On the search road the spool is more than twelve times the 1002 raw bytes (1000 + 2).
    EXPECT_GT(planning->spool.bytes(), 12u * 1002);
    EXPECT_EQ(budget.spoolUsed(), planning->spool.bytes());
    EXPECT_EQ(sink_.phase, ProgressPhase::Compress);
    EXPECT_EQ(sink_.totalBytes, 1002u);
    // Three members: the root directory src plus the files a and b.
    EXPECT_EQ(sink_.totalMembers, 3u);
  }
  EXPECT_EQ(budget.spoolUsed(), 0u);
  // The peak is 12 × 1002 + 3 × 4096 + 64 MiB. That is 12024 for the bytes, 12288 for the three
  // members, plus 67108864. It stays recorded after the reservation is given back.
  EXPECT_EQ(budget.spoolPeak(), 12u * 1002 + 3 * 4096 + (64u << 20));
}

TEST_F(Planning, OneFixedWorkerGetsAnInlineContextWithinItsReservation) {
  road(Objective::Ultrafast);
  options_.workers = 1;
  options_.workersAuto = false;
  BudgetAllocator budget(1ull << 30, 64ull << 30);
  uint64_t before = budget.memoryUsed();
  {
    auto planning = plan(budget);
    ASSERT_TRUE(planning.ok()) << errorName(planning.error());
    ASSERT_TRUE(planning->plan.has_value());
    EXPECT_EQ(planning->workers, 1u);
    EXPECT_NE(planning->inlineContext.get(), nullptr);
    // A single fixed worker reserves exactly one worker's codec memory, and the budget's used
    // memory rises by that same amount.
    EXPECT_EQ(planning->compressionMemory.bytes(), perWorkerCodecMemory(1));
    EXPECT_EQ(budget.memoryUsed() - before, perWorkerCodecMemory(1));
    // The worker-pool spool has no twelvefold factor: 1002 + 3 × 4096 + 64 MiB.
    EXPECT_EQ(planning->spool.bytes(), 1002u + 3 * 4096 + (64u << 20));
  }
  // Both reservations are released when the planning goes out of scope.
  EXPECT_EQ(budget.memoryUsed(), before);
  EXPECT_EQ(budget.spoolUsed(), 0u);
}

TEST_F(Planning, RefusalsOfThePlannerAndTheBudgetEndTheRun) {
  road(Objective::Fast);
  BudgetAllocator smallSpool(1ull << 30, 1u << 20);
  // A 1 MiB spool cannot hold a plan whose peak includes 64 MiB, so the search road is refused and
  // nothing stays reserved.
  EXPECT_EQ(plan(smallSpool).error(), ErrorCode::SpoolBudgetExceeded);
  EXPECT_EQ(smallSpool.spoolUsed(), 0u);

  road(Objective::Ultrafast);
  options_.workers = 1;
  options_.workersAuto = false;
  BudgetAllocator tinyMemory(1u << 20, 64ull << 30);
  // With only 1 MiB of memory, the one worker's codec reservation is refused.
  EXPECT_EQ(plan(tinyMemory).error(), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(tinyMemory.spoolUsed(), 0u);
}

}  // namespace
}  // namespace vex
