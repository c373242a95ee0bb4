#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/resource_probe.h"
#include "read/read_options.h"
#include "read/test_engine.h"

namespace vex {

// The test command reads the memory and spool limits and the worker request
// of the shared reading options.
using TestOptions = ReadOptions;

// Workers chosen automatically never go past this, whatever the host has.
inline constexpr uint64_t kMaxAutomaticTestWorkers = 8;

// What the host and the options allow one test.
struct TestResources {
  uint64_t memoryBound = 0;
  uint8_t workers = 1;
};

// The memory bound is the smallest of the memory limit and the host's known
// or estimated memory facts (MemoryBudgetExceeded when 0). Automatic workers:
// 1 below 64 MiB, else the usable CPUs up to 8; an explicit count above the
// usable CPUs fails with CpuBudgetExceeded. A zero spool limit:
// InvalidSpoolLimit.
Result<TestResources> planTestResources(const ResourceProbe& probe, const TestOptions& options);

// The test command: probes the host, builds the command's budget and runs
// the test engine. An allocation refused for want of budget is reported as
// MemoryBudgetExceeded. Also used by the pack receipt, the unpack dry run and
// the encrypted-archive test.
Result<TestReport> testArchive(const SystemIo& io, std::string_view archivePath, const TestOptions& options);

// The report as a JSON object without a schema key, or as "key: value" lines;
// the worker members only when the parallel verifier ran. WriteFailed.
Status writeTestReportJson(const TestReport& report, ByteWriter& out);
Status writeTestReportText(const TestReport& report, ByteWriter& out);

}  // namespace vex
