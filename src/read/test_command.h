#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct TestReport {};

Result<TestReport> testArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options);
Status writeTestReportJson(const TestReport& report, ByteWriter& out);
Status writeTestReportText(const TestReport& report, ByteWriter& out);

}  // namespace vex
