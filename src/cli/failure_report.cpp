/*
 * Reports a failed command and turns its error into an exit status. When a progress stream is
 * running, its final event carries the failure instead of the standard error lines; otherwise the
 * error name is written, after the recorded failure detail when there is one. Encrypted archives
 * get a reduced set of public error names, then the residual workspace warning.
 */
#include "cli/failure_report.h"

#include <signal.h>

#include <array>

#include "cli/progress_reporter.h"
#include "cli/residual_warning.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/report_fields.h"
#include "core/terminal_text.h"

namespace vex {
namespace {

// Written without allocating: the failure may be that memory ran out.
Status writeFailureDocument(ByteWriter& out, std::string_view command, ErrorCode error, const CommitStates& states) {
  const FailureDetail& detail = failureDetail();
  // Four fixed fields and up to two detail fields leave three of the nine slots for the commit
  // state fields.
  std::array<ReportField, 9> fields;
  size_t count = 0;
  for (const ReportField& field : {wordField("schema", "vex.failure.v1"), flagField("ok", false),
                                   textField("command", command), textField("error", errorName(error))}) {
    fields[count++] = field;
  }
  if (detail.length != 0) {
    fields[count++] = textField("detail", failureDetailText());
    if (detail.truncated) fields[count++] = flagField("detail_truncated", true);
  }
  for (const ReportField& state : commitStateFields(states)) fields[count++] = state;
  return writeReport(out, true, std::span(fields.data(), count));
}

// With a progress stream running, its final event carries the failure.
bool finishRunningProgress(ErrorCode error) {
  ProgressReporter* reporter = currentProgressReporter();
  if (reporter == nullptr || !reporter->running()) return false;
  // Cancelled maps to the Cancelled status and every other error to Failed; the reporter is
  // cleared afterwards so it is not finished twice.
  finishProgress(*reporter, error == ErrorCode::Cancelled ? ProgressStatus::Cancelled : ProgressStatus::Failed,
                 errorName(error));
  clearCurrentProgressReporter();
  return true;
}

// Folds several codes into broader public names; AuthenticationFailed becomes a full sentence that
// covers both a wrong password and a damaged archive.
std::string_view publicEncryptedName(ErrorCode error) {
  switch (error) {
    case ErrorCode::OutOfMemory: return "MemoryBudgetExceeded";
    case ErrorCode::SourceOutputConflict:
    case ErrorCode::OutputExists: return "InvalidArgument";
    case ErrorCode::NestedEncryptedInput:
    case ErrorCode::InnerArchiveInvalid: return "EncryptedArchiveInvalid";
    case ErrorCode::AuthenticationFailed:
      return "The password is incorrect, or the encrypted archive is damaged or has been changed.";
    default: return errorName(error);
  }
}

}  // namespace

int failureExitStatus(ErrorCode error) {
  if (error != ErrorCode::Cancelled) return 1;
  // Only Cancelled looks at the received signal: SIGINT gives 130 and SIGTERM 143, that is 128
  // plus the signal number; any other gives 1.
  switch (ReceivedSignal.load()) {
    case SIGINT: return 130;
    case SIGTERM: return 143;
    default: return 1;
  }
}

int reportFailure(ByteWriter& out, ByteWriter& err, bool json, std::string_view command, ErrorCode error,
                  const CommitStates* states) {
  if (json) (void)writeFailureDocument(out, command, error, states ? *states : CommitStates{});
  (void)out.flush();
  if (finishRunningProgress(error)) return failureExitStatus(error);
  // Refusals through reportArgumentError already printed the text they record as the detail, so
  // InvalidArgument does not repeat it.
  if (error != ErrorCode::InvalidArgument && failureDetail().length != 0) {
    (void)err.write("vex: ");
    (void)err.write(errorName(error));
    (void)err.write(": ");
    (void)writeQuotedTerminalText(err, failureDetailText());
    // A cut detail must not read as the whole path.
    if (failureDetail().truncated) (void)err.write(" (truncated)");
    (void)err.writeByte('\n');
  }
  (void)err.write("error: ");
  (void)err.write(errorName(error));
  (void)err.writeByte('\n');
  (void)err.flush();
  return failureExitStatus(error);
}

int reportEncryptedFailure(ByteWriter& out, ByteWriter& err, ErrorCode error, ResidualWorkspace& residual) {
  (void)out.flush();
  // Unlike reportFailure, no detail text is shown, and the residual warning follows in either
  // case.
  if (!finishRunningProgress(error)) {
    (void)err.write("vex: ");
    (void)err.write(publicEncryptedName(error));
    (void)err.write("\nerror: OperationFailed\n");
    (void)err.flush();
  }
  (void)writeResidualWarning(residual, err);
  (void)err.flush();
  // The record is released here, so the caller must not use it after this returns.
  freeResidualWorkspace(residual);
  return failureExitStatus(error);
}

int reportUnhandledFailure(ByteWriter& out, ByteWriter& err, ErrorCode error) {
  (void)err.flush();
  (void)out.flush();
  (void)err.write("error: ");
  (void)err.write(errorName(error));
  (void)err.writeByte('\n');
  (void)err.flush();
  // A write that a signal ended is a cancelled command: 130 or 143.
  return failureExitStatus(error);
}

}  // namespace vex
