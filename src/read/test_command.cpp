#include "read/test_command.h"

#include <algorithm>

#include "core/report_fields.h"
#include "pipeline/execution_plan.h"

namespace vex {
namespace {

constexpr uint64_t kSingleWorkerBelow = 67108864;

}  // namespace

Result<TestResources> planTestResources(const ResourceProbe& probe, const TestOptions& options) {
  TestResources resources;
  resources.memoryBound = options.memoryLimit;
  for (const HostFact* fact : {&probe.availableMemory, &probe.containerMemoryLimit, &probe.containerMemoryHeadroom,
                               &probe.processMemoryHeadroom}) {
    if (!fact->isUnknown()) resources.memoryBound = std::min(resources.memoryBound, fact->value);
  }
  if (resources.memoryBound == 0) return ErrorCode::MemoryBudgetExceeded;
  const uint64_t cpus = std::max<uint64_t>(deriveCpuBudget(probe).millicpus / 1000, 1);
  if (options.workersAuto) {
    const uint64_t workers = resources.memoryBound < kSingleWorkerBelow ? 1 : std::min(cpus, kMaxAutomaticTestWorkers);
    resources.workers = static_cast<uint8_t>(workers);
  } else {
    if (options.workers > cpus) return ErrorCode::CpuBudgetExceeded;
    resources.workers = std::max<uint8_t>(options.workers, 1);
  }
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  return resources;
}

Result<TestReport> testArchive(const SystemIo& io, std::string_view archivePath, const TestOptions& options) {
  const TestResources resources = VEX_TRY(planTestResources(probeResources(), options));
  BudgetAllocator budget(resources.memoryBound, options.spoolLimit);
  Result<TestReport> report = runArchiveTest(budget, io, archivePath, resources.workers, options.workersAuto);
  if (!report) return budget.reportedError(report.error());
  return report;
}

Status writeTestReportJson(const TestReport& report, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  if (report.parallel) {
    VEX_TRY(json.number("workers_selected", report.workersSelected));
    VEX_TRY(json.number("workers_unavailable", report.workersUnavailable));
  }
  VEX_TRY(json.string("archive", report.archive));
  VEX_TRY(json.number("chunks", report.chunks));
  VEX_TRY(json.number("file_bytes", report.fileBytes));
  VEX_TRY(json.string("manifest_integrity", report.manifestIntegrity));
  VEX_TRY(json.boolean("ok", report.ok));
  VEX_TRY(json.string("storage", report.storage));
  return json.finish();
}

Status writeTestReportText(const TestReport& report, ByteWriter& out) {
  TextReportLines text(out);
  VEX_TRY(text.text("archive", report.archive));
  VEX_TRY(text.flag("ok", report.ok));
  VEX_TRY(text.text("manifest_integrity", report.manifestIntegrity));
  VEX_TRY(text.text("storage", report.storage));
  VEX_TRY(text.number("chunks", report.chunks));
  VEX_TRY(text.number("file_bytes", report.fileBytes));
  if (report.parallel) {
    VEX_TRY(text.number("workers_selected", report.workersSelected));
    VEX_TRY(text.number("workers_unavailable", report.workersUnavailable));
  }
  return {};
}

}  // namespace vex
