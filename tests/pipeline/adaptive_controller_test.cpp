/*
 * Tests AdaptiveController, which changes the active concurrency limit from timed windows of
 * recorded units, from resource probes and from budget pressure. FakeHost supplies both the clock
 * and the probe through ControllerClock, so a test moves time and host limits by editing its
 * fields between calls. runWindow drives the usual cycle of recordUnit, recordSourceTime and then
 * step for each unit, and it passes a running ordinal that the controller stores in its log. Each
 * test checks the returned change and the log's reason, from and to fields.
 */
#include "pipeline/adaptive_controller.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

// The clock and all recorded times are in nanoseconds, so this is one millisecond in those units.
constexpr uint64_t kMs = 1000000;

// A host whose limits the test changes as it goes, and a clock it moves.
struct FakeHost {
  uint64_t now = 5000 * kMs;
  uint64_t quotaMillicpus = 8000;
  uint64_t availableMemory = 64ull << 30;
  int probes = 0;

  // Both lambdas capture this, so the FakeHost must outlive any controller that holds the clock.
  // Each probe reads quotaMillicpus and availableMemory when it is called, so a test that changes
  // them affects the next probe and no earlier one.
  ControllerClock clock() {
    return ControllerClock{[this] { return now; },
                           [this] {
                             ++probes;
                             ResourceProbe probe;
                             probe.constraintsObserved = true;
                             probe.logicalCpus = HostFact::known(64);
                             probe.quotaMillicpus = HostFact::known(quotaMillicpus);
                             probe.availableMemory = HostFact::known(availableMemory);
                             return probe;
                           }};
  }
};

// Feeds one complete window of `units` units of 1 MiB taking `windowMs`,
// with the consumer waiting `waitShare`, writing `writerShare` and reading
// sources `sourceShare` of the time (in percent), and returns the last step's
// change.
std::optional<uint8_t> runWindow(AdaptiveController& controller, FakeHost& host, uint64_t& units, uint64_t windowMs,
                                 uint64_t waitShare, uint64_t writerShare, uint64_t sourceShare = 0,
                                 uint64_t unitCount = 10, uint64_t unitBytes = 1 << 20) {
  std::optional<uint8_t> change;
  // A 100 ms window of 10 units gives steps of 10 ms, and each step advances the clock before its
  // unit is recorded.
  uint64_t stepNs = windowMs * kMs / unitCount;
  for (uint64_t i = 0; i < unitCount; ++i) {
    host.now += stepNs;
    uint64_t wait = stepNs * waitShare / 100;
    // The third argument counts the wait together with the writer time. With shares of 30 and 20
    // on a 10 ms step, this passes 3 ms and 5 ms.
    controller.recordUnit(unitBytes, wait, wait + stepNs * writerShare / 100);
    controller.recordSourceTime(stepNs * sourceShare / 100);
    // Only the last change of the window is kept. Tests that expect a single change per window
    // rely on this.
    if (auto next = controller.step(++units)) change = next;
  }
  return change;
}

TEST(AdaptiveController, WaitsForTheObservationDelay) {
  FakeHost host;
  AdaptiveController controller(host.clock());
  // The fifth argument is the observation delay of 500 ms. Until it has passed, step returns no
  // change.
  controller.configure(2, 4, 4, nullptr, 500 * kMs, 0);
  EXPECT_TRUE(controller.enabled());
  EXPECT_FALSE(controller.observing());
  host.now += 499 * kMs;
  EXPECT_FALSE(controller.step(1));
  EXPECT_FALSE(controller.observing());
  host.now += kMs;
  controller.step(2);
  EXPECT_TRUE(controller.observing());

  AdaptiveController immediate(host.clock());
  immediate.configure(2, 4, 4, nullptr, 0, 0);
  EXPECT_TRUE(immediate.observing());
}

TEST(AdaptiveController, TwoQualifyingWindowsStartATrialThatIsKeptOnlyWhenMoreThanFivePercentFaster) {
  // (1 MiB × 105) / 100 truncates to just below a 5 % gain, so the trial is rolled back. At 106 %
  // it clears the threshold and is kept.
  for (auto [trialUnitBytes, kept] : {std::pair<uint64_t, bool>{(1u << 20) * 105 / 100, false},
                                      std::pair<uint64_t, bool>{(1u << 20) * 106 / 100, true}}) {
    FakeHost host;
    AdaptiveController controller(host.clock());
    controller.configure(2, 4, 4, nullptr, 0, 0);
    uint64_t units = 0;
    // Waiting 30 %, writing 20 %: a qualifying window; the first only counts.
    EXPECT_FALSE(runWindow(controller, host, units, 100, 30, 20));
    // The second qualifying window in a row starts the trial, which moves the limit from 2 to 3.
    EXPECT_EQ(runWindow(controller, host, units, 100, 30, 20), 3);
    EXPECT_EQ(controller.log()[0].reason, "probe_increase");
    EXPECT_EQ(controller.log()[0].from, 2);
    EXPECT_EQ(controller.log()[0].to, 3);
    auto verdict = runWindow(controller, host, units, 100, 30, 20, 0, 10, trialUnitBytes);
    if (kept) {
      EXPECT_FALSE(verdict);
      EXPECT_EQ(controller.activeLimit(), 3);
    } else {
      EXPECT_EQ(verdict, 2);
      EXPECT_EQ(controller.log()[1].reason, "probe_rollback");
      // The rolled-back count is never tried again.
      for (int i = 0; i < 10; ++i) runWindow(controller, host, units, 100, 30, 20);
      EXPECT_EQ(controller.activeLimit(), 2);
    }
  }
}

TEST(AdaptiveController, ReducesForALoweredCpuQuotaWithoutWaitingForAWindow) {
  FakeHost host;
  AdaptiveController controller(host.clock());
  controller.configure(4, 4, 4, nullptr, 0, 0);
  uint64_t units = 0;
  controller.step(++units);
  // The next probe sees 2000 millicpus, and the controller reduces the limit to 2 on the following
  // step, with no window needed.
  host.quotaMillicpus = 2000;
  host.now += 2000 * kMs;
  EXPECT_EQ(controller.step(++units), 2);
  EXPECT_EQ(controller.log()[0].reason, "reduce_cpu_limit");
  // The logged ordinal is the value passed to step, not a count of windows.
  EXPECT_EQ(controller.log()[0].ordinal, 2u);
}

TEST(AdaptiveController, MemoryPressureReducesOneStepPerUnitDownToOne) {
  FakeHost host;
  BudgetAllocator budget(1000, 1000);
  // This reserves 900 of the 1000 budget, and each later step treats the reservation as memory
  // pressure.
  ASSERT_TRUE(budget.reserveMemory(900).ok());
  AdaptiveController controller(host.clock());
  controller.configure(3, 3, 3, &budget, 0, 0);
  uint64_t units = 0;
  host.now += 2000 * kMs;
  EXPECT_EQ(controller.step(++units), 2);
  host.now += kMs;
  EXPECT_EQ(controller.step(++units), 1);
  host.now += kMs;
  // At a limit of 1 the pressure persists, but no further reduction happens.
  EXPECT_FALSE(controller.step(++units));
  EXPECT_EQ(controller.log()[1].reason, "reduce_memory_pressure");
  EXPECT_EQ(controller.minActive(), 1);
  EXPECT_EQ(controller.maxActive(), 3);
}

TEST(AdaptiveController, TwoSaturatedWindowsInARowReduceByOne) {
  FakeHost host;
  AdaptiveController controller(host.clock());
  controller.configure(4, 4, 4, nullptr, 0, 0);
  uint64_t units = 0;
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 70));
  // A window with a writer share of only 10 % breaks the run, so the 70 % windows before and after
  // it do not count as consecutive.
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 10));
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 70));
  EXPECT_EQ(runWindow(controller, host, units, 100, 0, 70), 3);
  EXPECT_EQ(controller.log()[0].reason, "reduce_writer_saturation");
  // The cooldown lets three windows pass before the next change.
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 80));
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 80));
  EXPECT_FALSE(runWindow(controller, host, units, 100, 0, 80));
  EXPECT_EQ(runWindow(controller, host, units, 100, 0, 80), 2);
}

TEST(AdaptiveController, IncompleteWindowsAreNotEvaluated) {
  // A window needs 100 ms, 8 units and 8 MiB; short ones keep accumulating.
  struct Case {
    uint64_t windowMs, units, unitBytes;
  } cases[] = {{500, 8, 512 << 10}, {90, 10, 1 << 20}, {500, 7, 4 << 20}};
  for (const auto& c : cases) {
    FakeHost host;
    AdaptiveController controller(host.clock());
    controller.configure(2, 4, 4, nullptr, 0, 0);
    uint64_t units = 0;
    runWindow(controller, host, units, 100, 30, 20);
    ASSERT_EQ(runWindow(controller, host, units, 100, 30, 20), 3);
    // A slower trial window would roll back, were it evaluated.
    runWindow(controller, host, units, c.windowMs, 30, 20, 0, c.units, c.unitBytes);
    EXPECT_EQ(controller.adjustments(), 1u) << c.windowMs << " " << c.units;
    EXPECT_EQ(controller.activeLimit(), 3);
  }
}

// Quotas of 1000 and 8000 alternate to force cuts, and growing unit sizes make every trial look
// faster so that it is kept. Together they produce more changes than the log can hold, and dropped
// counts the overflow.
TEST(AdaptiveController, LogKeepsThirtyTwoAndCountsTheRest) {
  FakeHost host;
  BudgetAllocator budget(1000, 1000);
  AdaptiveController controller(host.clock());
  controller.configure(8, 8, 8, &budget, 0, 0);
  uint64_t units = 0;
  // Alternate: a lowered quota cuts to 1, a restored one lets trials climb.
  for (int round = 0; round < 40; ++round) {
    host.quotaMillicpus = round % 2 ? 8000 : 1000;
    host.now += 1100 * kMs;
    controller.step(++units);
    for (int i = 0; i < 6; ++i) runWindow(controller, host, units, 100, 30, 20, 0, 10, (1u << 20) * (10 + i));
  }
  EXPECT_EQ(controller.logCount(), kControllerLogCapacity);
  EXPECT_GT(controller.dropped(), 0u);
  EXPECT_EQ(controller.adjustments(), kControllerLogCapacity + controller.dropped());
}

TEST(AdaptiveController, OffWithoutWorkers) {
  FakeHost host;
  AdaptiveController controller(host.clock());
  // A third argument of zero leaves the controller disabled, and step then never reports a change.
  controller.configure(2, 4, 0, nullptr, 0, 0);
  EXPECT_FALSE(controller.enabled());
  EXPECT_FALSE(controller.step(1));
}

}  // namespace
}  // namespace vex
