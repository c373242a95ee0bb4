#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct InspectionReport {};

Result<InspectionReport> inspectArchive(const SystemIo& io, std::string_view archivePath, uint64_t entryLimit);
Status writeInspectReportJson(const InspectionReport& report, ByteWriter& out);
Status writeInspectReportText(const InspectionReport& report, ByteWriter& out);

}  // namespace vex
