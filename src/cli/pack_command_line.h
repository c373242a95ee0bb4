#pragma once
#include <string_view>
#include <vector>

#include "cli/value_readers.h"
#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"

namespace vex {

struct PackCommandLine {
  PackOptions options;
  std::string_view archivePath;
  bool json = false;
  bool progress = false;
};

// Parses and checks the pack arguments (from index 2). Refusals print their
// diagnostic and return InvalidArgument or the specific error.
Result<PackCommandLine> parsePackCommandLine(const std::vector<std::string_view>& args, CommandArena& arena,
                                             const SystemIo& io, ByteWriter& err);

}  // namespace vex
