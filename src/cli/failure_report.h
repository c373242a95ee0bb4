#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "core/commit_states.h"
#include "core/error.h"
#include "core/residual_workspace.h"

namespace vex {

// Exit status of a failed command: 130 or 143 for Cancelled after SIGINT or
// SIGTERM, 1 otherwise.
int failureExitStatus(ErrorCode error);

// Writes the failure of an ordinary command (the "vex.failure.v1" document
// with --json, the failure lines on standard error, or the final progress
// event) and returns the exit status. Write failures are ignored.
int writeFailure(ByteWriter& out, ByteWriter& err, bool json, std::string_view command, ErrorCode error,
                 const CommitStates* states);

// The same for a command on an encrypted archive; prints and releases the
// residual workspace record.
int writeEncryptedFailure(ByteWriter& out, ByteWriter& err, ErrorCode error, ResidualWorkspace& residual);

// The terminal forms: report, then end the process.
[[noreturn]] void reportFailure(ByteWriter& out, ByteWriter& err, bool json, std::string_view command, ErrorCode error,
                                const CommitStates* states);
[[noreturn]] void reportEncryptedFailure(ByteWriter& out, ByteWriter& err, ErrorCode error, ResidualWorkspace& residual);

}  // namespace vex
