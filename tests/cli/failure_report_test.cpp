/*
 * Tests how the command line reports failures. `reportFailure` writes a quoted detail line and an
 * `error:` line to the error stream and, when its flag is set, a `vex.failure.v1` document to the
 * output stream. `reportEncryptedFailure` gives only public names plus any residual-workspace
 * warning. The first termination signal sets the exit status and turns on cancellation. `refuse`
 * records only the first detail. The failure detail and the received signal are process-wide
 * state, so the fixture clears both before and after each test; otherwise one test's detail or
 * signal would show up in the next.
 */
#include "cli/failure_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "cli/diagnostics.h"
#include "cli/residual_warning.h"
#include "cli/run_command_line.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/system_io.h"

namespace vex {
namespace {

class FailureReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearFailureDetailForTesting();
    resetReceivedSignalForTesting();
  }
  void TearDown() override {
    clearFailureDetailForTesting();
    resetReceivedSignalForTesting();
  }
  StringWriter out;
  StringWriter err;
};

TEST_F(FailureReportTest, DetailLineAndDocumentForAnOrdinaryFailure) {
  // The detail is 300 characters long, longer than the 256 that the expected output keeps.
  recordFailureDetail(std::string(300, 'p'));
  CommitStates states{Publication::NotCommitted, Cleanup::Complete, Durability::Uncertain};
  // With the flag set, both the detail line and the JSON document are written; the status is 1 for
  // any failure without a signal.
  EXPECT_EQ(reportFailure(out, err, true, "pack", ErrorCode::PathTooLong, &states), 1);
  std::string quoted = "\"" + std::string(256, 'p') + "\"";
  // The line says the detail was cut, so that it never reads as the whole path.
  EXPECT_EQ(err.text(), "vex: PathTooLong: " + quoted + " (truncated)\nerror: PathTooLong\n");
  // The JSON form holds the same 256 characters, with `detail_truncated` true instead of a suffix;
  // each commit state is written as a lower-case word.
  EXPECT_EQ(out.text(), "{\n  \"schema\": \"vex.failure.v1\",\n  \"ok\": false,\n  \"command\": \"pack\",\n"
                        "  \"error\": \"PathTooLong\",\n  \"detail\": " + quoted + ",\n  \"detail_truncated\": true,\n"
                        "  \"publication_state\": \"not_committed\",\n  \"cleanup_state\": \"complete\",\n"
                        "  \"durability_state\": \"uncertain\"\n}\n");
}

TEST_F(FailureReportTest, InvalidArgumentNeverRepeatsTheDetailAndTheDetailLineIsEscaped) {
  // The detail mixes bytes that are not text, a backslash and a line feed followed by text shaped
  // like a second `error:` line.
  recordFailureDetail("bad \xff\x9b\\name\nerror: forged");
  // InvalidArgument gets only its `error:` line, and with the flag false nothing reaches the
  // output stream.
  EXPECT_EQ(reportFailure(out, err, false, "list", ErrorCode::InvalidArgument, nullptr), 1);
  EXPECT_EQ(err.text(), "error: InvalidArgument\n");
  EXPECT_EQ(out.text(), "");
  // A fresh error writer checks the second report on its own; `out` is still empty, so the search
  // below sees only this report's document.
  StringWriter err2;
  reportFailure(out, err2, true, "list", ErrorCode::FileNotFound, nullptr);
  // The backslash is doubled and the line feed becomes `\x0a`, so the forged text stays inside the
  // quotes on the detail line.
  EXPECT_EQ(err2.text(), "vex: FileNotFound: \"bad \xff\\x9b\\\\name\\x0aerror: forged\"\nerror: FileNotFound\n");
  EXPECT_NE(out.text().find("  \"detail\": \"bad \\udcff\\udc9b\\\\name\\nerror: forged\",\n"), std::string::npos);
}

TEST_F(FailureReportTest, ExitStatusFollowsTheFirstSignal) {
  // Cancelled with no signal received is an ordinary failure, status 1.
  EXPECT_EQ(failureExitStatus(ErrorCode::Cancelled), 1);
  // SIGINT after SIGTERM changes nothing: 143 is 128 + 15, SIGTERM's number.
  onTerminationSignal(SIGTERM);
  onTerminationSignal(SIGINT);
  EXPECT_EQ(failureExitStatus(ErrorCode::Cancelled), 143);
  // A signal changes only Cancelled's status; other errors stay at 1.
  EXPECT_EQ(failureExitStatus(ErrorCode::CodecFailed), 1);
  // Once a signal has arrived, both polling points report Cancelled.
  EXPECT_EQ(pollCancellation().error(), ErrorCode::Cancelled);
  EXPECT_EQ(traceCandidateStart().error(), ErrorCode::Cancelled);
  resetReceivedSignalForTesting();
  onTerminationSignal(SIGINT);
  // After a reset SIGINT alone gives 130, which is 128 + 2.
  EXPECT_EQ(failureExitStatus(ErrorCode::Cancelled), 130);
  resetReceivedSignalForTesting();
  // Clearing the signal clears the cancellation too.
  EXPECT_TRUE(pollCancellation().ok());
}

TEST_F(FailureReportTest, EncryptedFailuresUsePublicNames) {
  ResidualWorkspace residual;
  // Authentication failure is shown as a sentence, never as its internal name, and the last line
  // is always OperationFailed.
  EXPECT_EQ(reportEncryptedFailure(out, err, ErrorCode::AuthenticationFailed, residual), 1);
  EXPECT_EQ(err.text(),
            "vex: The password is incorrect, or the encrypted archive is damaged or has been changed.\n"
            "error: OperationFailed\n");
  // Internal errors paired with the public names printed for them; several map to a different
  // name.
  struct Case {
    ErrorCode error;
    std::string publicName;
  } cases[] = {{ErrorCode::OutOfMemory, "MemoryBudgetExceeded"},
               {ErrorCode::OutputExists, "InvalidArgument"},
               {ErrorCode::InnerArchiveInvalid, "EncryptedArchiveInvalid"},
               {ErrorCode::Cancelled, "Cancelled"}};
  for (const auto& c : cases) {
    StringWriter lines;
    reportEncryptedFailure(out, lines, c.error, residual);
    EXPECT_EQ(lines.text(), "vex: " + c.publicName + "\nerror: OperationFailed\n");
  }
  // Encrypted failures write nothing to the output stream, whatever the error.
  EXPECT_EQ(out.text(), "");

  // With a residual workspace, the warning follows the `error:` line and the report clears
  // `present`.
  residual.present = true;
  residual.path = "/tmp/.vex-enc-abc";
  StringWriter withWarning;
  reportEncryptedFailure(out, withWarning, ErrorCode::CodecFailed, residual);
  EXPECT_NE(withWarning.text().find("error: OperationFailed\nvex: ResidualPrivateData: "), std::string::npos);
  EXPECT_FALSE(residual.present);
}

TEST(ResidualWarning, TextAndJsonForms) {
  ResidualWorkspace residual;
  StringWriter nothing;
  // Without a residual workspace nothing is written, and the write still succeeds.
  EXPECT_TRUE(writeResidualWarning(residual, nothing).ok());
  EXPECT_EQ(nothing.text(), "");

  residual.present = true;
  // The path holds a byte that is not printable, so the text form gives the workspace only as hex
  // bytes and no quoted `workspace:` line.
  residual.path = "/tmp/a\xff";
  StringWriter text;
  EXPECT_TRUE(writeResidualWarning(residual, text).ok());
  EXPECT_EQ(text.text(),
            "vex: ResidualPrivateData: Private temporary data may remain. Review the operation result, then remove "
            "only the recorded workspace.\nworkspace_bytes_hex: 2f746d702f61ff\n");

  // In progress-JSON mode the warning is one JSON line; `workspace` is null and the hex form
  // carries the path.
  residual.progressJson = true;
  StringWriter json;
  EXPECT_TRUE(writeResidualWarning(residual, json).ok());
  EXPECT_EQ(json.text(),
            "{\"schema\":\"vex.cleanup.warning.v1\",\"warning\":\"ResidualPrivateData\",\"message\":\"Private "
            "temporary data may remain. Review the operation result, then remove only the recorded workspace.\","
            "\"workspace\":null,\"workspace_bytes_hex\":\"2f746d702f61ff\"}\n");

  // A printable path is written as a quoted `workspace:` line.
  residual.path = "/tmp/ok";
  residual.progressJson = false;
  StringWriter valid;
  EXPECT_TRUE(writeResidualWarning(residual, valid).ok());
  EXPECT_NE(valid.text().find("\nworkspace: \"/tmp/ok\"\n"), std::string::npos);
  // The backslash and line feed are escaped, so the forged `workspace:` line stays inside the
  // quoted value.
  residual.path = "/tmp/o\\k\nworkspace: forged";
  StringWriter escaped;
  EXPECT_TRUE(writeResidualWarning(residual, escaped).ok());
  EXPECT_NE(escaped.text().find("\nworkspace: \"/tmp/o\\\\k\\x0aworkspace: forged\"\n"), std::string::npos);
  residual.progressJson = true;
  StringWriter validJson;
  // The JSON form escapes the same path with `\n`, and `workspace_bytes_hex` is null when
  // `workspace` holds the path.
  EXPECT_TRUE(writeResidualWarning(residual, validJson).ok());
  EXPECT_NE(validJson.text().find(",\"workspace\":\"/tmp/o\\\\k\\nworkspace: forged\",\"workspace_bytes_hex\":null}\n"),
            std::string::npos);
}

TEST(Diagnostics, FirstDetailWinsAndTrailingFeedsAreDropped) {
  clearFailureDetailForTesting();
  StringWriter err;
  // The written line escapes both trailing line feeds, while the recorded detail drops them.
  EXPECT_EQ(refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", "x\n\n"}), ErrorCode::InvalidArgument);
  EXPECT_EQ(err.text(), "vex: unexpected argument: x\\x0a\\x0a\n");
  EXPECT_EQ(failureDetailText(), "unexpected argument: x");
  // A second refusal returns its code but leaves the first recorded detail in place.
  EXPECT_EQ(refuse(err, ErrorCode::InvalidArgument, {"second"}), ErrorCode::InvalidArgument);
  EXPECT_EQ(failureDetailText(), "unexpected argument: x");
  clearFailureDetailForTesting();
}

// Commands run in-process: a failure comes back as the exit status, with its
// report written, and the caller goes on.
TEST_F(FailureReportTest, CommandsRunInProcessAndReturnTheirStatus) {
  SystemIo io = createSystemIo();
  std::string missing = ::testing::TempDir() + "/in-process-missing.vex";
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string_view outHas;
    std::string_view errHas;
  };
  // `list` with no archive is refused as InvalidArgument. An unknown command still gets a JSON
  // document, and its error text contains `unknown`. `objectives` is the success case, with status
  // 0.
  const Case cases[] = {
      {{"vex", "list", missing, "--json"}, 1, "\"error\": \"FileNotFound\"", ""},
      {{"vex", "test", missing}, 1, "", "error: FileNotFound\n"},
      {{"vex", "list"}, 1, "", "error: InvalidArgument\n"},
      {{"vex", "frobnicate", "--json"}, 1, "\"error\": \"InvalidArgument\"", "unknown"},
      {{"vex", "objectives", "--json"}, 0, "\"schema\":\"vex.tallowspire.objectives.v1\"", ""},
  };
  for (const Case& c : cases) {
    clearFailureDetailForTesting();
    StringWriter caseOut;
    StringWriter caseErr;
    // Each message names the command so that a failing case can be found.
    EXPECT_EQ(runCommandLine(c.args, io, caseOut, caseErr), c.status) << c.args[1];
    EXPECT_NE(caseOut.text().find(c.outHas), std::string::npos) << c.args[1] << ": " << caseOut.text();
    EXPECT_NE(caseErr.text().find(c.errHas), std::string::npos) << c.args[1] << ": " << caseErr.text();
  }
  // The system I/O made for this test is shut down once all cases have run through it.
  shutdownSystemIo(io);
}

}  // namespace
}  // namespace vex
