#include "read/test_command.h"

#include <algorithm>
#include <type_traits>

#include "core/json_string.h"
#include "pipeline/execution_plan.h"

namespace vex {
namespace {

constexpr uint64_t kSingleWorkerBelow = 67108864;

Status writeJsonMember(ByteWriter& out, std::string_view key, bool& first) {
  VEX_TRY(out.write(first ? "  \"" : ",\n  \""));
  first = false;
  VEX_TRY(out.write(key));
  return out.write("\": ");
}

// One "key: value" line; numbers in decimal.
template <class Value>
Status writeTextLine(ByteWriter& out, std::string_view key, Value value) {
  VEX_TRY(out.write(key));
  VEX_TRY(out.write(": "));
  if constexpr (std::is_integral_v<Value>) {
    VEX_TRY(out.writeDecimal(value));
  } else {
    VEX_TRY(out.write(value));
  }
  return out.writeByte('\n');
}

std::string_view booleanWord(bool value) { return value ? "true" : "false"; }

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
  VEX_TRY(out.write("{\n"));
  bool first = true;
  if (report.parallel) {
    VEX_TRY(writeJsonMember(out, "workers_selected", first));
    VEX_TRY(out.writeDecimal(report.workersSelected));
    VEX_TRY(writeJsonMember(out, "workers_unavailable", first));
    VEX_TRY(out.writeDecimal(report.workersUnavailable));
  }
  VEX_TRY(writeJsonMember(out, "archive", first));
  VEX_TRY(writeJsonString(out, report.archive));
  VEX_TRY(writeJsonMember(out, "chunks", first));
  VEX_TRY(out.writeDecimal(report.chunks));
  VEX_TRY(writeJsonMember(out, "file_bytes", first));
  VEX_TRY(out.writeDecimal(report.fileBytes));
  VEX_TRY(writeJsonMember(out, "manifest_integrity", first));
  VEX_TRY(writeJsonString(out, report.manifestIntegrity));
  VEX_TRY(writeJsonMember(out, "ok", first));
  VEX_TRY(out.write(booleanWord(report.ok)));
  VEX_TRY(writeJsonMember(out, "storage", first));
  VEX_TRY(writeJsonString(out, report.storage));
  return out.write("\n}\n");
}

Status writeTestReportText(const TestReport& report, ByteWriter& out) {
  VEX_TRY(writeTextLine(out, "archive", report.archive));
  VEX_TRY(writeTextLine(out, "ok", booleanWord(report.ok)));
  VEX_TRY(writeTextLine(out, "manifest_integrity", report.manifestIntegrity));
  VEX_TRY(writeTextLine(out, "storage", report.storage));
  VEX_TRY(writeTextLine(out, "chunks", report.chunks));
  VEX_TRY(writeTextLine(out, "file_bytes", report.fileBytes));
  if (report.parallel) {
    VEX_TRY(writeTextLine(out, "workers_selected", report.workersSelected));
    VEX_TRY(writeTextLine(out, "workers_unavailable", report.workersUnavailable));
  }
  return {};
}

}  // namespace vex
