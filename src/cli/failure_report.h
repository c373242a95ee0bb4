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

// Reports the failure of an ordinary command (the "vex.failure.v1" document
// with --json, the failure lines on standard error, or the final progress
// event) and returns the exit status. Write failures are ignored.
int reportFailure(ByteWriter& out, ByteWriter& err, bool json, std::string_view command, ErrorCode error,
                  const CommitStates* states);

// The same for a command on an encrypted archive; prints and releases the
// residual workspace record.
int reportEncryptedFailure(ByteWriter& out, ByteWriter& err, ErrorCode error, ResidualWorkspace& residual);

// A failure outside the commands' own reports: "error: <Name>" on standard
// error once what was buffered went out; returns the exit status 1.
int reportUnhandledFailure(ByteWriter& out, ByteWriter& err, ErrorCode error);

}  // namespace vex
