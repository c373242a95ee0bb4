#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct UnpackReport {};

// Extracts and publishes; advances options.commitStates as it goes.
Result<UnpackReport> unpackArchive(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                                   bool overwrite, const ReadOptions& options);
Status writeUnpackReportJson(const UnpackReport& report, ByteWriter& out);
Status writeUnpackReportText(const UnpackReport& report, ByteWriter& out);

}  // namespace vex
