#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/residual_workspace.h"
#include "core/result.h"
#include "core/system_io.h"
#include "crypt/password_option.h"

namespace vex {

// The request of the commands on encrypted archives.
struct EncryptedReadOptions {
  ResidualWorkspace* residual = nullptr;
  std::string_view archivePath;
  std::string_view destinationPath;  // unpack only
  uint64_t memoryLimit = 1ull << 30;
  uint64_t spoolLimit = 64ull << 30;
  uint64_t entryLimit = 1000000;
  std::vector<std::string_view> members;
  std::vector<std::string_view> includePatterns;
  std::vector<std::string_view> excludePatterns;
  bool selectionApplied = false;
  PasswordOption password;
  bool overwrite = false;  // unpack only
  bool dryRun = false;     // unpack only
  bool json = false;
};

// Each road writes its own report to `out` and returns nothing or the error
// for the encrypted failure report.
Status listEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options);
Status testEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options);
Status inspectLockedArchive(const SystemIo& io, ByteWriter& out, std::string_view archivePath, bool json);
Status inspectUnlockedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options);
Status unpackEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options);

}  // namespace vex
