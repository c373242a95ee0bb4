#pragma once
#include <string_view>
#include <vector>

#include "cli/value_readers.h"
#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "crypt/password_option.h"

namespace vex {

enum class ReadCommand { List, Inspect, Test, Unpack };

// The parsed options of list, inspect, test and unpack.
struct ReadCommandLine {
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
  uint64_t memoryLimit = 1ull << 30;
  uint64_t spoolLimit = 64ull << 30;
  uint64_t entryLimit = 1000000;
  std::vector<std::string_view> members;
  std::vector<std::string_view> includePatterns;
  std::vector<std::string_view> excludePatterns;
  uint8_t workers = 1;
  bool workersAuto = true;
  PasswordOption password;

  bool selectionApplied() const { return !members.empty() || !includePatterns.empty() || !excludePatterns.empty(); }
};

// Parses the arguments from index 2; refusals print their diagnostic first.
Result<ReadCommandLine> parseReadCommandLine(ReadCommand command, const std::vector<std::string_view>& args,
                                             CommandArena& arena, const SystemIo& io, ByteWriter& err);

}  // namespace vex
