#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "read/inspect_command.h"
#include "unpack/unpack_dry_run.h"
#include "unpack/unpack_report.h"

namespace vex {

// The reports of the commands on encrypted archives: two-space indented JSON
// with bare numbers, or "key: value" lines with paths as raw bytes. The
// decrypting reports open with the cleanup fields; `residual` says that the
// private workspace could not be removed.

Status writeEncryptedTestReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                bool integrityVerified);

Status writeUnlockedInspectReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  const InspectionReport& inspection);

// What the locked inspect reads of an envelope: its size and, as stored,
// the version and suite (0 where the file is too short to hold them).
struct LockedEnvelopeFacts {
  std::string_view archive;
  uint64_t archiveSize = 0;
  uint16_t version = 0;
  uint16_t suite = 0;
};
Status writeLockedInspectReport(ByteWriter& out, bool json, const LockedEnvelopeFacts& facts);

Status writeEncryptedUnpackPlan(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                std::string_view destination, const UnpackPlan& plan);

// `durabilityUncertain`: the destination's parent could not be synced.
Status writeEncryptedUnpackReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  std::string_view destination, const UnpackReport& report, bool durabilityUncertain);

}  // namespace vex
