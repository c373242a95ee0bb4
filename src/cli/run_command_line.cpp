/*
 * Runs one command line to its end and turns the outcome into an exit status. The version, help,
 * objectives and capabilities words are answered directly. Pack and the four reading commands each
 * take a Road, which holds the writers, the progress reporter and the residual-workspace record.
 * Each road parses its options, sets up the operation and probes the archive for encryption before
 * running the command's core. It then ends in finishCompleted after a report, or in a failure
 * report followed by warnOfResidue. Errors that leave a road still unreported are handled by
 * runCommandLine, which also requires both writers to flush before it returns 0.
 */
#include "cli/run_command_line.h"

#include "cli/capabilities_report.h"
#include "cli/diagnostics.h"
#include "cli/failure_report.h"
#include "cli/objectives_report.h"
#include "cli/pack_command_line.h"
#include "cli/progress_reporter.h"
#include "cli/read_command_line.h"
#include "cli/residual_warning.h"
#include "cli/usage.h"
#include "crypt/archive_kind.h"
#include "crypt/encrypted_roads.h"
#include "pack/pack_command.h"
#include "read/inspect_command.h"
#include "read/list_command.h"
#include "read/test_command.h"
#include "unpack/unpack_command.h"
#include "unpack/unpack_dry_run.h"

namespace vex {
namespace {

// What every road shares once its options were accepted.
struct Road {
  // The system interface is kept for the whole road; every command core and archive probe goes
  // through it.
  const SystemIo& io;
  ByteWriter& out;
  ByteWriter& err;
  // Started by setUpOperation once the options are accepted, and closed exactly once by
  // finishProgress on each ending path shown here.
  ProgressReporter progress;
  // Filled by takeNotedResidualPrivateData, and by encrypted reading through the pointer in
  // EncryptedReadOptions; cleared by freeResidualWorkspace.
  ResidualWorkspace residual;

  // The end of a road after its core succeeded: the report reaches standard
  // output before the stream's final line, which tells whether it did.
  Status finishCompleted(Status reportWritten) {
    // Flushing standard output here turns a report that could not be delivered into a failure. The
    // final progress line then says Failed with that error's name, and the returned Status carries
    // it.
    if (reportWritten.ok()) reportWritten = out.flush();
    if (reportWritten.ok()) finishProgress(progress, ProgressStatus::Completed, std::nullopt);
    else finishProgress(progress, ProgressStatus::Failed, errorName(reportWritten.error()));
    clearCurrentProgressReporter();
    // The warning comes last so that it follows the report and the final progress line.
    warnOfResidue();
    return reportWritten;
  }

  // The cleanup warning for private data the command left behind, after
  // everything else it wrote.
  void warnOfResidue() {
    // Collects residue noted elsewhere during the command into this record before it is printed.
    takeNotedResidualPrivateData(residual);
    (void)writeResidualWarning(residual, err);
    (void)err.flush();
    // Clears the record after printing, with the progress mode kept, so a second call prints
    // nothing.
    freeResidualWorkspace(residual);
  }

  // A refusal after set-up: the diagnostic, then the stream closed as failed.
  ErrorCode refuseAfterSetUp(ErrorCode error, std::initializer_list<std::string_view> message) {
    // refuse writes the diagnostic and yields the error; a failed flush replaces that error in the
    // result.
    ErrorCode result = refuse(err, error, message);
    // The diagnostic goes out before the stream's final line.
    if (Status flushed = err.flush(); !flushed) result = flushed.error();
    // The progress stream is named after the refusal's own error, even when the flush failed.
    finishProgress(progress, ProgressStatus::Failed, errorName(error));
    clearCurrentProgressReporter();
    // This path forgets any recorded workspace without printing the cleanup warning.
    freeResidualWorkspace(residual);
    return result;
  }
};

// Chooses the JSON or text writer for any report type; both writers take the report and the output
// writer.
Status writeReport(bool json, auto&& writeJson, auto&& writeText, const auto& report, ByteWriter& out) {
  return json ? writeJson(report, out) : writeText(report, out);
}

// How a road ends: its exit status once the road reported its end, or an
// error still to be reported (argument errors and failures outside the
// commands' own reports).
using RoadEnd = Result<int>;

// A reported success ends with exit status 0. A write failure stays an error for runCommandLine to
// report.
RoadEnd endedWith(Status reported) {
  if (!reported) return reported.error();
  return 0;
}

// The pack road. It refuses to write over an archive whose probe says Encrypted, because that
// would replace an encrypted archive with an unencrypted one.
RoadEnd runPack(const std::vector<std::string_view>& rest, CommandArena& arena, Road& road) {
  PackCommandLine line = VEX_TRY(parsePackCommandLine(rest, arena, road.io, road.err));
  // The commit states live on this frame. packCommand receives them through the options and
  // reportFailure reads them afterwards, so they must outlive both calls.
  CommitStates states;
  line.options.commitStates = &states;
  // A set-up failure returns before any progress stream exists, so runCommandLine reports it.
  VEX_TRY(setUpOperation(road.progress, road.io, line.progress, road.residual));
  if (probeArchiveKind(road.io, line.archivePath) == ArchiveKind::Encrypted) {
    return road.refuseAfterSetUp(ErrorCode::OperationFailed, {"WouldRemoveEncryption"});
  }
  auto result = packCommand(road.io, line.options.selection.path, line.archivePath, line.options);
  if (!result) {
    // On failure, the failure report's status becomes the exit status and the residual warning
    // follows it.
    const int status = reportFailure(road.out, road.err, line.json, "pack", result.error(), &states);
    road.warnOfResidue();
    return status;
  }
  return endedWith(
      road.finishCompleted(writeReport(line.json, writePackReportJson, writePackReportText, *result, road.out)));
}

// Only list and unpack take member selections; inspect and test never receive them.
bool takesMemberRequest(ReadCommand command) { return command == ReadCommand::List || command == ReadCommand::Unpack; }

// Builds the options of an ordinary archive read. The metadata profile is "exact" unless the
// command is unpack.
ReadOptions readOptionsFor(const ReadCommandLine& line, CommitStates* states) {
  ReadOptions options;
  static_cast<ReadLimits&>(options) = line;
  options.metadataProfile = line.command == ReadCommand::Unpack ? line.metadataProfile : "exact";
  options.commitStates = states;
  if (takesMemberRequest(line.command)) {
    static_cast<MemberRequest&>(options) = line;
    // selectionApplied is set only when the command line actually names members.
    options.selectionApplied = line.namesMembers();
  }
  if (line.command == ReadCommand::Test) {
    // With auto workers, test is given 1 worker with the auto flag still set. An explicit count is
    // passed as given.
    options.workers = line.workersAuto ? 1 : line.workers;
    options.workersAuto = line.workersAuto;
  }
  return options;
}

// The options of encrypted reading point at the road's residual record, so the encrypted commands
// can record the private workspace they leave behind.
EncryptedReadOptions encryptedOptionsFor(const ReadCommandLine& line, ResidualWorkspace& residual) {
  EncryptedReadOptions options;
  options.residual = &residual;
  options.archivePath = line.archivePath;
  options.destinationPath = line.destinationPath;
  static_cast<ReadLimits&>(options) = line;
  if (takesMemberRequest(line.command)) {
    static_cast<MemberRequest&>(options) = line;
    options.selectionApplied = line.namesMembers();
  }
  options.password = line.password;
  options.overwrite = line.overwrite;
  options.dryRun = line.dryRun;
  options.json = line.json;
  return options;
}

// The encrypted road, entered after set-up and once the probe says Encrypted.
RoadEnd runEncrypted(const ReadCommandLine& line, Road& road) {
  // A non-exact metadata profile is refused only for unpack, because encrypted extraction always
  // restores exact metadata.
  if (line.command == ReadCommand::Unpack && line.metadataProfile != "exact") {
    return road.refuseAfterSetUp(
        ErrorCode::InvalidArgument,
        {"--metadata-profile applies to ordinary archives; encrypted extraction restores exact metadata"});
  }
  EncryptedReadOptions options = encryptedOptionsFor(line, road.residual);
  Status done;
  switch (line.command) {
    case ReadCommand::List: done = listEncryptedArchive(road.io, road.out, options); break;
    case ReadCommand::Test: done = testEncryptedArchive(road.io, road.out, options); break;
    case ReadCommand::Inspect:
      // Without --unlock, inspect reads only the locked archive and takes no password or other
      // encrypted options.
      done = line.unlock ? inspectUnlockedArchive(road.io, road.out, options)
                         : inspectLockedArchive(road.io, road.out, line.archivePath, line.json);
      break;
    case ReadCommand::Unpack: done = unpackEncryptedArchive(road.io, road.out, options); break;
  }
  // The residue is taken before either ending, so the failure report and finishCompleted both see
  // it.
  takeNotedResidualPrivateData(road.residual);
  if (!done) return reportEncryptedFailure(road.out, road.err, done.error(), road.residual);
  return endedWith(road.finishCompleted({}));
}

// The road of list, inspect, test and unpack. The word is passed in so the failure report can name
// the command.
RoadEnd runReading(ReadCommand command, std::string_view word, const std::vector<std::string_view>& rest,
                  CommandArena& arena, Road& road) {
  ReadCommandLine line = VEX_TRY(parseReadCommandLine(command, rest, arena, road.io, road.err));
  CommitStates states;
  VEX_TRY(setUpOperation(road.progress, road.io, line.progress, road.residual));
  if (probeArchiveKind(road.io, line.archivePath) == ArchiveKind::Encrypted) return runEncrypted(line, road);
  // Any encryption option given against an ordinary archive is refused after set-up, so the
  // progress stream closes as failed.
  if (line.password.given || line.requireEncryption || line.unlock) {
    return road.refuseAfterSetUp(ErrorCode::OperationFailed, {"ExpectedEncryptedArchive"});
  }
  // A command's outcome: its report, or the failure report.
  auto reported = [&](const auto& outcome, auto&& writeJson, auto&& writeText, const CommitStates* commit) -> RoadEnd {
    if (!outcome) {
      const int status = reportFailure(road.out, road.err, line.json, word, outcome.error(), commit);
      road.warnOfResidue();
      return status;
    }
    return endedWith(road.finishCompleted(writeReport(line.json, writeJson, writeText, *outcome, road.out)));
  };
  switch (command) {
    case ReadCommand::List:
      return reported(listArchive(road.io, line.archivePath, readOptionsFor(line, nullptr)), writeListReportJson,
                      writeListReportText, nullptr);
    case ReadCommand::Inspect:
      return reported(inspectArchive(road.io, line.archivePath, line.entryLimit, line.memoryLimit),
                      writeInspectReportJson, writeInspectReportText, nullptr);
    case ReadCommand::Test:
      return reported(testArchive(road.io, line.archivePath, readOptionsFor(line, nullptr)), writeTestReportJson,
                      writeTestReportText, nullptr);
    case ReadCommand::Unpack:
      // A dry run only plans the extraction. planUnpack gets no commit states, so the states
      // passed to the failure report stay as constructed.
      if (line.dryRun) {
        return reported(planUnpack(road.io, line.archivePath, line.destinationPath, line.overwrite,
                                   readOptionsFor(line, nullptr)),
                        writeUnpackPlanJson, writeUnpackPlanText, &states);
      }
      // Only a real extraction records its commit progress, in the states handed to readOptionsFor
      // and to the failure report.
      return reported(unpackArchive(road.io, line.archivePath, line.destinationPath, line.overwrite,
                                    readOptionsFor(line, &states)),
                      writeUnpackReportJson, writeUnpackReportText, &states);
  }
  // Reached only if command holds a value outside the four enumerators.
  return endedWith(road.finishCompleted({}));
}

// The order of the checks matters. "--version" counts only as the sole argument, a missing command
// word prints the usage as a success, and help words are handled before any command.
RoadEnd runCommand(const std::vector<std::string_view>& args, const SystemIo& io, ByteWriter& out, ByteWriter& err) {
  if (args.size() == 2 && args[1] == "--version") return endedWith(writeVersionLine(out));
  if (args.size() < 2) return endedWith(writeUsage(out));
  std::string_view word = args[1];
  if (word == "help" || word == "-h" || word == "--help") return endedWith(writeUsage(out));
  // The arguments after the command word; every parser and check below sees only these.
  std::vector<std::string_view> rest(args.begin() + 2, args.end());

  if (word == "objectives") {
    if (rest.empty()) return endedWith(writeObjectivesText(out));
    if (rest.size() == 1 && rest[0] == "--json") return endedWith(writeObjectivesJson(out));
    // The refusal's error is returned unreported to the road's caller, so runCommandLine produces
    // the argument failure report.
    return refuse(err, ErrorCode::InvalidArgument, {"objectives accepts only --json"});
  }
  // "pack -h" or "pack --help" is handled here only as the sole argument; mixed with other
  // arguments it goes to the pack parser.
  if (word == "pack" && rest.size() == 1 && (rest[0] == "-h" || rest[0] == "--help")) {
    return endedWith(writePackUsage(out));
  }
  if (word == "capabilities") {
    for (std::string_view argument : rest) {
      if (argument != "--json") return refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", argument});
    }
    // Every argument has been checked to be "--json", so any argument at all, even "--json
    // --json", selects JSON.
    return endedWith(writeCapabilities(out, currentBuildFacts(), !rest.empty()));
  }

  // The arena must outlive the parsed command line, whose string views may point into it.
  CommandArena arena;
  Road road{io, out, err, {}, {}};
  if (word == "pack") return runPack(rest, arena, road);
  if (word == "list") return runReading(ReadCommand::List, word, rest, arena, road);
  if (word == "inspect") return runReading(ReadCommand::Inspect, word, rest, arena, road);
  if (word == "test") return runReading(ReadCommand::Test, word, rest, arena, road);
  if (word == "unpack") return runReading(ReadCommand::Unpack, word, rest, arena, road);

  // An unknown word prints its diagnostic and the full usage on standard error, then ends as an
  // argument error.
  VEX_TRY(reportUnknownCommand(err, word));
  VEX_TRY(writeUsage(err));
  return ErrorCode::InvalidArgument;
}

}  // namespace

// Only arguments after the command word are scanned, and "--" ends the scan. For example,
// ["vex","list","--","--json"] gives false.
bool argumentsRequestJson(const std::vector<std::string_view>& args) {
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--") return false;
    if (args[i] == "--json") return true;
  }
  return false;
}

// Turns the road's end into the exit status. Errors still unreported are reported here as well.
int runCommandLine(const std::vector<std::string_view>& args, const SystemIo& io, ByteWriter& out, ByteWriter& err) {
  RoadEnd ended = runCommand(args, io, out, err);
  if (!ended) {
    // Only InvalidArgument gets the argument failure report; any other error goes to
    // reportUnhandledFailure.
    if (ended.error() != ErrorCode::InvalidArgument) return reportUnhandledFailure(out, err, ended.error());
    // The command word, or an empty one when no word was given, names the failed command; JSON
    // follows argumentsRequestJson.
    return reportFailure(out, err, argumentsRequestJson(args), args.size() > 1 ? args[1] : std::string_view(),
                         ErrorCode::InvalidArgument, nullptr);
  }
  // A nonzero status was already reported by the road and is returned as it is.
  if (*ended != 0) return *ended;
  // A report that never reached its reader is a failure, not a success.
  Status flushedErr = err.flush();
  // Both writers are flushed even when the first flush fails.
  Status flushedOut = out.flush();
  if (!flushedErr.ok() || !flushedOut.ok()) {
    // Cancellation on either writer takes precedence over WriteFailed.
    const bool cancelled = flushedErr.error() == ErrorCode::Cancelled || flushedOut.error() == ErrorCode::Cancelled;
    return reportUnhandledFailure(out, err, cancelled ? ErrorCode::Cancelled : ErrorCode::WriteFailed);
  }
  return 0;
}


}  // namespace vex
