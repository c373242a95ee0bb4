/*
 * Tests the planner that turns a host resource probe, a workload of file sizes and a request into
 * a CPU budget, memory budget, worker ceiling and queue slot count, plus the sampler that measures
 * compression speed on one source file. The helpers build an observed host, a workload of equal
 * files, and automatic or fixed requests. Each test feeds these to deriveCpuBudget,
 * deriveResourceEnvelope, planExecution or the sampling functions and checks the chosen numbers
 * together with the reason or error code the planner reports.
 */
#include "pipeline/execution_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace vex {
namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

// A host whose control groups were observed with `cpus` CPUs and plenty of
// memory, unless the test changes it.
ResourceProbe observedHost(uint64_t cpus) {
  ResourceProbe probe;
  probe.logicalCpus = HostFact::known(cpus);
  probe.affinityCpus = HostFact::known(cpus);
  probe.availableMemory = HostFact::known(64 * kGiB);
  probe.fileDescriptorLimit = HostFact::known(1024);
  probe.constraintsObserved = true;
  return probe;
}

// Every file is added one at a time; addWorkloadFile fails with Overflow once the totals would
// exceed 64 bits (see RequestChecks).
Workload filesOf(uint64_t count, uint64_t size, uint64_t chunkSize) {
  Workload workload;
  for (uint64_t i = 0; i < count; ++i) EXPECT_TRUE(addWorkloadFile(workload, size, chunkSize).ok());
  return workload;
}

PlanRequest automatic() {
  PlanRequest request;
  request.workersAuto = true;
  request.adaptive = true;
  return request;
}

PlanRequest fixedWorkers(uint8_t workers) {
  PlanRequest request;
  request.workersAuto = false;
  request.workers = workers;
  return request;
}

TEST(DeriveCpuBudget, SmallestKnownLimitOnlyWhenObserved) {
  ResourceProbe probe;
  probe.logicalCpus = HostFact::known(16);
  CpuBudget fallback = deriveCpuBudget(probe);
  // With constraints unobserved, 16 logical CPUs still give only 1000 millicpus, marked as
  // estimated.
  EXPECT_EQ(fallback.millicpus, 1000u);
  EXPECT_EQ(fallback.confidence, Confidence::Estimated);

  probe.quotaMillicpus = HostFact::known(500);
  EXPECT_EQ(deriveCpuBudget(probe).millicpus, 500u) << "a budget below one CPU stays, estimated";

  probe = observedHost(16);
  probe.affinityCpus = HostFact::known(8);
  probe.cpusetCpus = HostFact::known(6);
  probe.quotaMillicpus = HostFact::known(2500);
  CpuBudget observed = deriveCpuBudget(probe);
  // Once observed, the smallest known limit wins: quota 2500 beats cpuset 6 and affinity 8, and is
  // reported as known.
  EXPECT_EQ(observed.millicpus, 2500u);
  EXPECT_EQ(observed.confidence, Confidence::Known);

  ResourceProbe nothing;
  nothing.constraintsObserved = true;
  EXPECT_EQ(deriveCpuBudget(nothing).millicpus, 1000u);
  EXPECT_EQ(deriveCpuBudget(nothing).confidence, Confidence::Estimated);
}

TEST(DeriveResourceEnvelope, MemoryBudgets) {
  ResourceProbe probe = observedHost(4);
  probe.availableMemory = HostFact::known(4 * kGiB);
  probe.containerMemoryHeadroom = HostFact::known(1 * kGiB);
  // With 4 GiB available and 1 GiB of container headroom, the budget is 512 MiB. A 600 MiB process
  // headroom lowers it to 300 MiB, while an explicit limit may use the full 600 MiB but not the 2
  // GiB asked for.
  EXPECT_EQ(deriveResourceEnvelope(probe, std::nullopt)->memoryBytes, 512 * kMiB);
  EXPECT_EQ(deriveResourceEnvelope(probe, 256 * kMiB)->memoryBytes, 256 * kMiB);
  probe.processMemoryHeadroom = HostFact::known(600 * kMiB);
  EXPECT_EQ(deriveResourceEnvelope(probe, std::nullopt)->memoryBytes, 300 * kMiB);
  EXPECT_EQ(deriveResourceEnvelope(probe, 2 * kGiB)->memoryBytes, 600 * kMiB) << "the host bounds an explicit limit";

  ResourceProbe unobserved;
  unobserved.availableMemory = HostFact::known(8 * kGiB);
  EXPECT_EQ(deriveResourceEnvelope(unobserved, std::nullopt)->memoryBytes, 64 * kMiB);
  EXPECT_EQ(deriveResourceEnvelope(ResourceProbe{}, std::nullopt)->memoryBytes, 64 * kMiB);

  probe.containerMemoryHeadroom = HostFact::known(0);
  // Zero headroom, or an explicit limit of 0, leaves no budget and fails instead of planning.
  EXPECT_EQ(deriveResourceEnvelope(probe, std::nullopt).error(), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(deriveResourceEnvelope(observedHost(4), 0).error(), ErrorCode::MemoryBudgetExceeded);
}

TEST(PlanExecution, UnobservedHostRunsOneWorker) {
  ResourceProbe probe;
  probe.logicalCpus = HostFact::known(16);
  BudgetAllocator budget(kGiB, kGiB);
  Workload workload = filesOf(100, 4 * kMiB, 4 * kMiB);
  // On an unobserved host the automatic plan gets one worker for CpuLimit, and a fixed request for
  // 2 exceeds the 1000-millicpu budget.
  Result<ExecutionPlan> plan = planExecution(1, 4 * kMiB, workload, probe, budget, automatic(), std::nullopt);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->cpuMillicpus, 1000u);
  EXPECT_EQ(plan->cpuConfidence, Confidence::Estimated);
  EXPECT_EQ(plan->ceiling, 1);
  EXPECT_EQ(plan->reason, PlanReason::CpuLimit);
  EXPECT_EQ(plan->memoryBudget, 64 * kMiB);
  EXPECT_FALSE(plan->adaptive);
  EXPECT_EQ(planExecution(1, 4 * kMiB, workload, probe, budget, fixedWorkers(2), std::nullopt).error(),
            ErrorCode::CpuBudgetExceeded);
}

TEST(PlanExecution, SmallWorkloadsAndSmallUnits) {
  BudgetAllocator budget(kGiB, kGiB);
  ResourceProbe probe = observedHost(8);
  probe.physicalCores = HostFact::known(4);

  // Three 1 MiB files give a single worker with one slot. 2000 files of 1 KiB earn a ceiling of 2
  // for unit granularity, while 1000 such files still count as small.
  Result<ExecutionPlan> small = planExecution(1, kMiB, filesOf(3, kMiB, kMiB), probe, budget, automatic(), {});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->ceiling, 1);
  EXPECT_EQ(small->reason, PlanReason::SmallWorkload);
  EXPECT_EQ(small->queueSlots, 1);
  EXPECT_FALSE(small->adaptive);

  Result<ExecutionPlan> tiny = planExecution(1, kMiB, filesOf(2000, 1024, kMiB), probe, budget, automatic(), {});
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->ceiling, 2);
  EXPECT_EQ(tiny->reason, PlanReason::UnitGranularity);
  EXPECT_EQ(planExecution(1, kMiB, filesOf(1000, 1024, kMiB), probe, budget, automatic(), {})->reason,
            PlanReason::SmallWorkload);

  // Medium units are capped by the physical cores.
  Result<ExecutionPlan> medium = planExecution(1, kMiB, filesOf(400, 8192, kMiB), probe, budget, automatic(), {});
  EXPECT_EQ(medium->ceiling, 4);
  EXPECT_EQ(medium->reason, PlanReason::UnitGranularity);
}

TEST(PlanExecution, FastSamplesFollowTheOnlineCores) {
  BudgetAllocator budget(kGiB, kGiB);
  ResourceProbe probe = observedHost(8);
  probe.onlinePhysicalCores = HostFact::known(6);
  Workload workload = filesOf(64, 4 * kMiB, 4 * kMiB);
  // A 600 MB/s sample sets the ceiling to the 6 online cores with 8 slots; at 700 MB/s the slots
  // drop to 6.
  Result<ExecutionPlan> plan = planExecution(1, 4 * kMiB, workload, probe, budget, automatic(), 600);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->ceiling, 6);
  EXPECT_EQ(plan->reason, PlanReason::MemoryBandwidth);
  EXPECT_EQ(plan->queueSlots, 8);
  plan = planExecution(1, 4 * kMiB, workload, probe, budget, automatic(), 700);
  EXPECT_EQ(plan->queueSlots, 6) << "a fast sample gives one slot a worker";

  // On 16 CPUs the ceiling stops at 8, the same count above which fixedWorkers(9) is refused.
  Result<ExecutionPlan> wide = planExecution(1, 4 * kMiB, workload, observedHost(16), budget, automatic(), 100);
  EXPECT_EQ(wide->ceiling, 8);
  EXPECT_EQ(wide->reason, PlanReason::ImplementationLimit);
}

TEST(PlanExecution, MemoryLimitShrinksSlotsThenWorkers) {
  BudgetAllocator budget(64 * kMiB, kGiB);
  Result<ExecutionPlan> plan =
      planExecution(1, 4 * kMiB, filesOf(10, 4 * kMiB, 4 * kMiB), observedHost(4), budget, automatic(), {});
  ASSERT_TRUE(plan.ok()) << errorName(plan.error());
  EXPECT_EQ(plan->ceiling, 3);
  EXPECT_EQ(plan->queueSlots, 3);
  EXPECT_EQ(plan->memoryBound, 61915904u);
  EXPECT_EQ(plan->memoryBudget, 64 * kMiB);
  EXPECT_EQ(plan->reason, PlanReason::MemoryLimit);

  // Memory already in use counts; a fixed count that cannot fit fails.
  ASSERT_TRUE(budget.reserveMemory(40 * kMiB).ok());
  EXPECT_EQ(planExecution(1, 4 * kMiB, filesOf(10, 4 * kMiB, 4 * kMiB), observedHost(4), budget, fixedWorkers(2), {})
                .error(),
            ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(planExecution(1, 4 * kMiB, filesOf(10, 4 * kMiB, 4 * kMiB), observedHost(4), budget, automatic(), {})
                .error(),
            ErrorCode::MemoryBudgetExceeded);
}

TEST(PlanExecution, AdaptiveStartsWithFewerActiveWorkersUnlessSampled) {
  BudgetAllocator budget(kGiB, kGiB);
  ResourceProbe probe = observedHost(8);
  probe.physicalCores = HostFact::known(6);
  Workload workload = filesOf(32, 4 * kMiB, 4 * kMiB);
  // With no sample, adaptive mode requests 8 workers but starts with the 6 physical cores and no
  // observation delay.
  Result<ExecutionPlan> unsampled = planExecution(1, 4 * kMiB, workload, probe, budget, automatic(), {});
  ASSERT_TRUE(unsampled.ok());
  EXPECT_TRUE(unsampled->adaptive);
  EXPECT_EQ(unsampled->ceiling, 8);
  EXPECT_EQ(unsampled->workersRequested, 8);
  EXPECT_EQ(unsampled->workersSelected, 6);
  EXPECT_EQ(unsampled->observationDelayNs, 0u);
  EXPECT_EQ(unsampled->workersSelection, "auto");

  // A 300 MB/s sample starts all 8 workers at once, observes after 1 s and records the speed.
  Result<ExecutionPlan> sampled = planExecution(1, 4 * kMiB, workload, probe, budget, automatic(), 300);
  EXPECT_EQ(sampled->workersSelected, 8);
  EXPECT_EQ(sampled->observationDelayNs, 1000000000u);
  EXPECT_EQ(sampled->probeMbps, 300u);

  PlanRequest quiet = automatic();
  quiet.adaptive = false;
  EXPECT_FALSE(planExecution(1, 4 * kMiB, workload, probe, budget, quiet, {})->adaptive);
  // 15 files of 4 MiB are 60 MiB in total.
  EXPECT_FALSE(planExecution(1, 4 * kMiB, filesOf(15, 4 * kMiB, 4 * kMiB), probe, budget, automatic(), {})->adaptive)
      << "under 64 MiB";
}

TEST(PlanExecution, RequestChecks) {
  BudgetAllocator budget(kGiB, kGiB);
  ResourceProbe probe = observedHost(8);
  Workload workload = filesOf(32, 4 * kMiB, 4 * kMiB);
  auto plan = [&](const PlanRequest& request, const ResourceProbe& host) {
    return planExecution(3, 4 * kMiB, workload, host, budget, request, std::nullopt);
  };
  EXPECT_EQ(plan(fixedWorkers(0), probe).error(), ErrorCode::UnsupportedWorkers);
  EXPECT_EQ(plan(fixedWorkers(9), probe).error(), ErrorCode::UnsupportedWorkers);

  PlanRequest depth = fixedWorkers(4);
  depth.queueDepth = 2;
  // A queue depth of 2 is too shallow for 4 fixed workers but fine for 1, and the slot count then
  // follows the depth.
  EXPECT_EQ(plan(depth, probe).error(), ErrorCode::InvalidQueueDepth);
  depth.workers = 1;
  ASSERT_TRUE(plan(depth, probe).ok());
  EXPECT_EQ(plan(depth, probe)->queueSlots, 2);
  EXPECT_EQ(plan(depth, probe)->workersSelection, "fixed");
  for (uint8_t bad : {0, 129}) {
    depth.queueDepth = bad;
    EXPECT_EQ(plan(depth, probe).error(), ErrorCode::InvalidQueueDepth);
  }

  // Without a given depth, 4 fixed workers get 8 slots.
  Result<ExecutionPlan> fixed = plan(fixedWorkers(4), probe);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->queueSlots, 8);
  EXPECT_EQ(fixed->reason, PlanReason::Fixed);

  ResourceProbe fewFiles = probe;
  // A descriptor limit of 7 is too small for the plan, which fails instead of running short of
  // files.
  fewFiles.fileDescriptorLimit = HostFact::known(7);
  EXPECT_EQ(plan(automatic(), fewFiles).error(), ErrorCode::FileDescriptorBudgetExceeded);

  PlanRequest explicitLimit = automatic();
  explicitLimit.memoryLimitGiven = true;
  explicitLimit.memoryLimit = 100 * kMiB;
  EXPECT_EQ(plan(explicitLimit, probe)->memoryBudget, 100 * kMiB);
  // Once memoryLimitAuto is set, the 100 MiB value is ignored and the envelope's 512 MiB applies.
  explicitLimit.memoryLimitAuto = true;
  EXPECT_EQ(plan(explicitLimit, probe)->memoryBudget, 512 * kMiB) << "\"auto\" is no explicit limit";

  Workload huge;
  ASSERT_TRUE(addWorkloadFile(huge, UINT64_MAX, 4 * kMiB).ok());
  // The first file of UINT64_MAX bytes fits; adding even one more byte overflows the total.
  EXPECT_EQ(addWorkloadFile(huge, 1, 4 * kMiB).error(), ErrorCode::Overflow);
}

TEST(SampleCompressionSpeed, MeasuresTheFirstLargeFile) {
  vex::testing::TempDir dir;
  std::string data;
  for (int i = 0; data.size() < 2 * kMiB; ++i) data += "line " + std::to_string(i * 7919 % 10007) + " of the sample\n";
  vex::testing::writeFile(dir / "big", data);
  vex::testing::writeFile(dir / "short", data.substr(0, 100000));
  SystemIo io = SystemIo::posix();
  BudgetAllocator budget(kGiB, kGiB);

  struct Entry {
    std::string path;
    uint64_t size;
    bool regular;
  };
  // Only "big" and "short" exist on disk. The directory, the 1000-byte file and the 100 MiB file
  // listed after "big" are there to show that sampling measures "big" rather than failing on them.
  std::vector<Entry> entries = {{dir / "dir", 0, false}, {dir / "small", 1000, true}, {dir / "big", 2 * kMiB, true},
                                {dir / "other", 100 * kMiB, true}};
  auto view = [](const Entry& entry) { return PlanSource{entry.regular, entry.size, entry.path}; };
  std::optional<uint32_t> speed = sampleCompressionSpeed(io, &budget, 1, entries, view);
  ASSERT_TRUE(speed.has_value());
  EXPECT_GT(*speed, 0u);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  // The sampler reserves at least one worker's codec memory while it runs, and gives all of it
  // back.
  EXPECT_GE(budget.memoryPeak(), perWorkerCodecMemory(1));

  // Each call is refused: a first size one byte under 64 MiB, no sample file, a missing file, a
  // file too short to read, and a budget too tight for the codec. The tight budget must end with
  // nothing reserved.
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &budget, 1, 64 * kMiB - 1, SampleFile{dir / "big", 2 * kMiB}));
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &budget, 1, 64 * kMiB, std::nullopt));
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &budget, 1, 64 * kMiB, SampleFile{dir / "absent", 2 * kMiB}));
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &budget, 1, 64 * kMiB, SampleFile{dir / "short", 2 * kMiB}))
      << "fewer than 256 KiB could be read";
  BudgetAllocator tight(3 * kMiB, kGiB);
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &tight, 1, 64 * kMiB, SampleFile{dir / "big", 2 * kMiB}));
  EXPECT_EQ(tight.memoryUsed(), 0u);

  // A source swapped for a FIFO after collection gives no sample at once
  // instead of waiting for a writer. Should the open wait, a writer that
  // comes 3 s later releases it, and the test fails rather than hangs.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::mutex mutex;
  std::condition_variable sampled;
  bool returned = false;
  bool writerCame = false;
  // The writer waits up to 3 s for `returned`. Only if the sampler has not returned by then does
  // it open the FIFO for writing, which would release an open blocked for a writer, and it records
  // that it had to.
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (sampled.wait_for(lock, std::chrono::seconds(3), [&] { return returned; })) return;
    writerCame = true;
    int fd = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  EXPECT_FALSE(sampleCompressionSpeedOfFile(io, &budget, 1, 64 * kMiB, SampleFile{dir / "fifo", 2 * kMiB}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
    EXPECT_FALSE(writerCame) << "the sample waited on the FIFO";
  }
  // `returned` is set under the lock before this notify, so a writer that is still waiting wakes
  // at once and leaves without touching the FIFO.
  sampled.notify_one();
  writer.join();
}

}  // namespace
}  // namespace vex
