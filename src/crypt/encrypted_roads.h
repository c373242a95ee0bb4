#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/residual_workspace.h"
#include "core/result.h"
#include "core/system_io.h"
#include "crypt/password_option.h"
#include "read/read_options.h"

namespace vex {

// The request of the commands on encrypted archives.
struct EncryptedReadOptions : ReadLimits, MemberRequest {
  ResidualWorkspace* residual = nullptr;
  std::string_view archivePath;
  std::string_view destinationPath;  // unpack only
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
