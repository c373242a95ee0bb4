#pragma once
#include <string_view>
#include <vector>

#include "cli/value_readers.h"
#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "crypt/password_option.h"
#include "read/read_options.h"

namespace vex {

enum class ReadCommand { List, Inspect, Test, Unpack };

// The parsed options of list, inspect, test and unpack.
struct ReadCommandLine : ReadLimits, MemberRequest {
  ReadCommand command = ReadCommand::List;
  std::string_view archivePath;
  std::string_view destinationPath;
  bool json = false;
  bool progress = false;
  bool requireEncryption = false;
  bool unlock = false;
  bool overwrite = false;
  bool dryRun = false;
  std::string_view metadataProfile = "exact";
  uint8_t workers = 1;
  bool workersAuto = true;
  PasswordOption password;
};

// Parses the arguments from index 2; refusals print their diagnostic first.
Result<ReadCommandLine> parseReadCommandLine(ReadCommand command, const std::vector<std::string_view>& args,
                                             CommandArena& arena, const SystemIo& io, ByteWriter& err);

}  // namespace vex
