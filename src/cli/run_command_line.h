#pragma once
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The whole command layer: picks the command from argument 1, checks its
// options, walks its road and reports how it ended (the report, the failure
// document or lines, the final progress event). Returns the exit status; the
// process is never ended here, so a command can run in-process.
int runCommandLine(const std::vector<std::string_view>& args, const SystemIo& io, ByteWriter& out, ByteWriter& err);

// Whether an argument error is to be reported as JSON: "--json" among the
// arguments from index 2, before any "--".
bool argumentsRequestJson(const std::vector<std::string_view>& args);

}  // namespace vex
