#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct UnpackPlan {};

// Plans an extraction without touching the destination (the dry run).
Result<UnpackPlan> planUnpack(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                              bool overwrite, const ReadOptions& options);
Status writeUnpackPlanJson(const UnpackPlan& plan, ByteWriter& out);
Status writeUnpackPlanText(const UnpackPlan& plan, ByteWriter& out);

}  // namespace vex
