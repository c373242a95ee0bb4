// Jobs on worker threads, each inside a reservation on the command budget:
// they run at the same time, their memory is counted once and given back,
// what one keeps moves onto the command budget, and a runner that goes away
// joins its workers.
#include "core/budgeted_jobs.h"
#include "core/ordered_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/progress_hooks.h"

namespace vex {
namespace {

constexpr size_t kStack = 1 << 20;

// Allocates `bytes` under its budget and, when given a latch, waits there
// until every job holding the same latch has arrived.
class AllocatingJob : public BudgetedJob {
 public:
  void run(BudgetAllocator* budget) override {
    if (meeting != nullptr) meeting->arrive_and_wait();
    auto made = BudgetBuffer::allocate(budget, bytes);
    if (made.ok()) buffer = std::move(made).take();
    else error = made.error();
    ran.store(true);
  }
  size_t bytes = 0;
  std::latch* meeting = nullptr;
  BudgetBuffer buffer;
  ErrorCode error = ErrorCode::None;
  std::atomic<bool> ran{false};
};

TEST(BudgetedJobs, JobsRunTogetherWithinTheirReservations) {
  const uint64_t before = unjoinedWorkerThreads();
  BudgetAllocator budget(1 << 20, 1);
  std::latch meeting(3);
  AllocatingJob jobs[3];
  {
    BudgetedJobRunner runner(&budget, 3, kStack);
    for (AllocatingJob& job : jobs) {
      job.bytes = 100000;
      job.meeting = &meeting;  // each waits for the other two: a runner that ran them in turn would hang
      ASSERT_TRUE(runner.start(job, 200000).ok());
    }
    EXPECT_EQ(budget.memoryUsed(), 600000u);
    EXPECT_FALSE(runner.fits(600000));
    AllocatingJob tooLarge;
    EXPECT_EQ(runner.start(tooLarge, 600000).error(), ErrorCode::MemoryBudgetExceeded);
    EXPECT_EQ(budget.memoryUsed(), 600000u);

    for (AllocatingJob& job : jobs) runner.await(job);
    // Each job's buffer is counted inside its reservation, not beside it.
    EXPECT_EQ(budget.memoryUsed(), 600000u);
    runner.shrink(jobs[0]);
    EXPECT_EQ(budget.memoryUsed(), 500000u);

    jobs[0].keep(jobs[0].buffer);  // outlives its job, charged to the command
    runner.release(jobs[0]);
    for (AllocatingJob* job : {&jobs[1], &jobs[2]}) {
      job->buffer.reset();
      runner.release(*job);
    }
    EXPECT_EQ(budget.memoryUsed(), 100000u);
    EXPECT_EQ(jobs[0].buffer.budget(), &budget);
    EXPECT_EQ(budget.memoryPeak(), 600000u);
  }
  EXPECT_EQ(unjoinedWorkerThreads(), before);
  jobs[0].buffer.reset();
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetedJobs, AJobGetsNoMoreThanItsReservation) {
  BudgetAllocator budget(1 << 20, 1);
  AllocatingJob job;
  job.bytes = 300000;
  BudgetedJobRunner runner(&budget, 1, kStack);
  ASSERT_TRUE(runner.start(job, 200000).ok());
  runner.await(job);
  EXPECT_EQ(job.error, ErrorCode::OutOfMemory);
  runner.release(job);
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(BudgetedJobs, ARunnerThatGoesAwayWithJobsQueuedJoinsItsWorkers) {
  const uint64_t before = unjoinedWorkerThreads();
  AllocatingJob jobs[16];
  {
    // Ungoverned: nothing is reserved, and one worker takes the jobs in turn.
    BudgetedJobRunner runner(nullptr, 1, kStack);
    for (AllocatingJob& job : jobs) {
      job.bytes = 4096;
      ASSERT_TRUE(runner.start(job, 4096).ok());
    }
    runner.await(jobs[0]);
    EXPECT_TRUE(jobs[0].ran.load());
    EXPECT_EQ(runner.workersStarted(), 1u);
  }
  EXPECT_EQ(unjoinedWorkerThreads(), before);
}

// Polls for cancellation, as long work does between its steps, until told
// to stop.
class PollingJob : public BudgetedJob {
 public:
  void run(BudgetAllocator*) override {
    running.count_down();
    const uint64_t deadline = monotonicNanos() + 120000000000ull;  // a guard against a hang
    while (pollCancellation().ok() && monotonicNanos() < deadline) std::this_thread::yield();
    stopped.store(!pollCancellation().ok());
  }
  std::latch running{1};
  std::atomic<bool> stopped{false};
};

TEST(BudgetedJobs, ARunnerThatGoesAwayStopsItsRunningJobs) {
  const uint64_t before = unjoinedWorkerThreads();
  PollingJob job;
  {
    BudgetedJobRunner runner(nullptr, 1, kStack);
    ASSERT_TRUE(runner.start(job, 0).ok());
    job.running.wait();
  }
  EXPECT_TRUE(job.stopped.load());
  EXPECT_EQ(unjoinedWorkerThreads(), before);
  // The thread that ran the work is gone; this one was never told to stop.
  EXPECT_TRUE(pollCancellation().ok());
}

// Counts liveness ticks and notes whether any came from another thread than
// the one that set it.
class TickCountingSink : public ProgressSink {
 public:
  void add(uint64_t, uint64_t) override {}
  void setPhase(ProgressPhase) override {}
  void setTotals(uint64_t, bool, uint64_t, bool) override {}
  void tickLiveness() override {
    if (std::this_thread::get_id() != owner) foreignTick.store(true);
    ticks.fetch_add(1);
  }
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<uint64_t> ticks{0};
  std::atomic<bool> foreignTick{false};
};

// Ticks itself (which must reach no sink from a worker), then ends only once
// the sink has been ticked: by the thread that awaits it.
class TickAwaitingJob : public BudgetedJob {
 public:
  void run(BudgetAllocator*) override {
    tickProgressLiveness();
    const uint64_t deadline = monotonicNanos() + 120000000000ull;  // a guard against a hang
    while (sink->ticks.load() == 0 && monotonicNanos() < deadline) std::this_thread::yield();
  }
  TickCountingSink* sink = nullptr;
};

TEST(BudgetedJobs, TheAwaitingThreadTicksProgressLivenessAndWorkersDoNot) {
  TickCountingSink sink;
  setCurrentProgressSink(&sink);
  TickAwaitingJob job;
  job.sink = &sink;
  {
    BudgetedJobRunner runner(nullptr, 1, kStack);
    ASSERT_TRUE(runner.start(job, 0).ok());
    runner.await(job);
    EXPECT_EQ(runner.workersStarted(), 1u);
  }
  setCurrentProgressSink(nullptr);
  EXPECT_GT(sink.ticks.load(), 0u);
  EXPECT_FALSE(sink.foreignTick.load());
}

TEST(OrderedJobs, JobsStartInTheirOrderAsRoomAllowsAndOneWithoutRoomAloneIsGivenUp) {
  BudgetAllocator budget(1000, 1);
  AllocatingJob jobs[4];
  OrderedJobs ordered(&budget, 4, kStack);
  const uint64_t memory[4] = {600, 600, 100, 2000};
  for (int i = 0; i < 4; ++i) ordered.add(&jobs[i], memory[i]);
  ordered.add(nullptr, 0);  // an entry with nothing to run
  for (size_t i : {0, 1, 2, 3, 4}) ordered.startAfterOthers(i);
  ordered.startWhatFits();
  // The second 600 does not fit beside the first, and the 100 waits behind it.
  EXPECT_EQ(budget.memoryUsed(), 600u);
  EXPECT_FALSE(ordered.everyEntryStarted());
  // Taking the third means waiting for the first, then starting the second.
  EXPECT_TRUE(ordered.runToEnd(2));
  EXPECT_TRUE(jobs[0].ran.load() && jobs[2].ran.load());
  // Ended jobs hold only what they made (nothing here); the second runs.
  EXPECT_EQ(budget.memoryUsed(), 600u);
  // Nothing can make room for 2000: it is given up once none runs.
  EXPECT_FALSE(ordered.runToEnd(3));
  EXPECT_TRUE(ordered.everyEntryStarted());
  EXPECT_FALSE(jobs[3].ran.load());
  EXPECT_TRUE(ordered.runToEnd(4));
  for (size_t i : {0, 1, 2, 3, 4}) {
    EXPECT_TRUE(i == 3 || ordered.runToEnd(i));
    ordered.release(i);
  }
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

}  // namespace
}  // namespace vex
