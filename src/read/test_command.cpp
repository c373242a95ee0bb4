/*
 * Turns the reading options and a probe of the host into a memory bound and a worker count, runs
 * the test engine under a budget built from them, and renders its report. planTestResources must
 * succeed before the BudgetAllocator is made, because the bound it returns sizes that budget. An
 * engine failure is passed back through the budget, which can report a refused allocation as its
 * own error. Both report writers share one field list; the text form is ordered by kTestTextOrder.
 */
#include "read/test_command.h"

#include <algorithm>

#include "core/report_fields.h"
#include "pipeline/execution_plan.h"

namespace vex {
namespace {

// Below this memory bound an automatic run uses one worker, whatever the CPU count.
constexpr uint64_t kSingleWorkerBelow = 67108864;

// Line order of the text report. It names the worker fields too, which are in the field list only
// for a parallel run.
constexpr std::string_view kTestTextOrder[] = {
    "archive", "ok", "manifest_integrity", "storage", "chunks", "file_bytes", "workers_selected", "workers_unavailable",
};

// The worker counts only for a parallel verification.
std::vector<ReportField> testReportFields(const TestReport& report) {
  std::vector<ReportField> fields;
  if (report.parallel) {
    fields.push_back(numberField("workers_selected", report.workersSelected));
    fields.push_back(numberField("workers_unavailable", report.workersUnavailable));
  }
  fields.insert(fields.end(), {
                                  textField("archive", report.archive),
                                  numberField("chunks", report.chunks),
                                  numberField("file_bytes", report.fileBytes),
                                  textField("manifest_integrity", report.manifestIntegrity),
                                  flagField("ok", report.ok),
                                  textField("storage", report.storage),
                              });
  return fields;
}

}  // namespace

Result<TestResources> planTestResources(const ResourceProbe& probe, const TestOptions& options) {
  TestResources resources;
  resources.memoryBound = options.memoryLimit;
  // Each known host fact can only lower the bound, and unknown facts leave it at the option's
  // limit. For example, with a 1 GiB limit, 512 MiB of available memory and every other fact
  // unknown, the bound is 512 MiB.
  for (const HostFact* fact : {&probe.availableMemory, &probe.containerMemoryLimit, &probe.containerMemoryHeadroom,
                               &probe.processMemoryHeadroom}) {
    if (!fact->isUnknown()) resources.memoryBound = std::min(resources.memoryBound, fact->value);
  }
  // A zero bound means the limit or some fact left no memory at all.
  if (resources.memoryBound == 0) return ErrorCode::MemoryBudgetExceeded;
  // Millicpus are truncated to whole CPUs, never below one: 2500 millicpus gives 2, and 400 gives
  // 1.
  const uint64_t cpus = std::max<uint64_t>(deriveCpuBudget(probe).millicpus / 1000, 1);
  if (options.workersAuto) {
    // For example, a 32 MiB bound gives 1 worker, and a 1 GiB bound on 16 CPUs gives 8. Either
    // value fits the uint8_t field.
    const uint64_t workers = resources.memoryBound < kSingleWorkerBelow ? 1 : std::min(cpus, kMaxAutomaticTestWorkers);
    resources.workers = static_cast<uint8_t>(workers);
  } else {
    if (options.workers > cpus) return ErrorCode::CpuBudgetExceeded;
    // A request of 0 becomes 1, since the calling thread always verifies.
    resources.workers = std::max<uint8_t>(options.workers, 1);
  }
  // Checked last, so a memory or CPU error is reported ahead of a bad spool limit.
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  return resources;
}

Result<TestReport> testArchive(const SystemIo& io, std::string_view archivePath, const TestOptions& options) {
  // The host is probed afresh on each call.
  const TestResources resources = VEX_TRY(planTestResources(probeResources(), options));
  BudgetAllocator budget(resources.memoryBound, options.spoolLimit);
  Result<TestReport> report =
      runArchiveTest(budget, io, archivePath, resources.workers, options.workersAuto, options.entryLimit);
  // The budget decides the reported error, so a refusal it recorded takes the place of the
  // engine's code.
  if (!report) return budget.reportedError(report.error());
  return report;
}

Status writeTestReportJson(const TestReport& report, ByteWriter& out) {
  return writeReport(out, true, testReportFields(report));
}

Status writeTestReportText(const TestReport& report, ByteWriter& out) {
  return writeReport(out, false, testReportFields(report), kTestTextOrder);
}

}  // namespace vex
