/*
 * Checks the JSON-lines progress stream at two levels. formatProgressEvent is called directly to
 * check field order, quoted counts, null fields, droppable flags and message cutting.
 * ProgressReporter is exercised through captureStream, which points standard error at a pipe, runs
 * setUpOperation, the body and finishProgress in that order, then reads back every line written.
 * The last test runs the built program to check the stream still reaches standard error when
 * standard input starts closed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "cli/progress_event.h"
#include "cli/progress_reporter.h"
#include "core/cancel.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

// Zero-initialized counters with op set to 32 'a' characters, so whole expected lines can be
// spelled out exactly.
ProgressCounters freshCounters() {
  ProgressCounters counters{};
  std::fill(std::begin(counters.op), std::end(counters.op), 'a');
  return counters;
}

TEST(ProgressEvent, FieldsInOrderAndCountsQuoted) {
  ProgressCounters counters = freshCounters();
  counters.doneBytes = 5;
  counters.totalMembers = 7;
  // With no status and no message, both fields print null, and this work event is droppable while
  // the final event below is not.
  ProgressSlot slot = formatProgressEvent(counters, "work", std::nullopt, std::nullopt);
  EXPECT_TRUE(slot.droppable);
  // The seq of 1 here and 2 below shows each formatting call advances counters.seq; counts print
  // as quoted decimal strings, and total_bytes, left at zero, prints null.
  EXPECT_EQ(slot.line(), "{\"schema\":\"vex.progress.v1\",\"op\":\"" + std::string(32, 'a') +
                             "\",\"seq\":1,\"event\":\"work\",\"phase\":\"scan\",\"done_bytes\":\"5\","
                             "\"total_bytes\":null,\"done_members\":\"0\",\"total_members\":\"7\",\"status\":null,"
                             "\"message\":null}\n");
  counters.phase = ProgressPhase::Commit;
  slot = formatProgressEvent(counters, "final", ProgressStatus::Cancelled, "Cancelled");
  EXPECT_FALSE(slot.droppable);
  EXPECT_NE(slot.line().find("\"seq\":2,\"event\":\"final\",\"phase\":\"commit\",\"done_bytes\":null,"), std::string::npos);
  EXPECT_NE(slot.line().find("\"status\":\"cancelled\",\"message\":\"Cancelled\"}\n"), std::string::npos);
}

TEST(ProgressEvent, LongMessagesAreCutToFitTheLine) {
  ProgressCounters counters = freshCounters();
  std::string letters(300, 'm');
  ProgressSlot ordinary = formatProgressEvent(counters, "final", ProgressStatus::Failed, letters);
  // A 300-character message on an otherwise short line is cut to its first 200 characters.
  EXPECT_NE(ordinary.line().find("\"message\":\"" + std::string(200, 'm') + "\"}\n"), std::string::npos);

  // Every count at its maximum, seq one below it and a long phase name leave less room, so the
  // message must shrink below 200 characters to keep the line within 505 to 512 bytes.
  counters.doneBytes = counters.doneMembers = ~0ull;
  counters.totalBytes = counters.totalMembers = ~0ull;
  counters.seq = ~0ull - 1;
  counters.phase = ProgressPhase::Materialize;
  ProgressSlot full = formatProgressEvent(counters, "final", ProgressStatus::Cancelled, letters);
  EXPECT_GE(full.length, 505u);
  EXPECT_LE(full.length, 512u);
  EXPECT_EQ(full.line().substr(full.length - 3), "\"}\n");
  EXPECT_EQ(full.line().find(std::string(200, 'm')), std::string::npos);

  ProgressCounters again = freshCounters();
  std::string split = std::string(199, 'x') + "\xc3\xa9";
  ProgressSlot escaped = formatProgressEvent(again, "final", ProgressStatus::Failed, split);
  EXPECT_NE(escaped.line().find(std::string(199, 'x') + "\\udcc3\"}"), std::string::npos);
}

// Runs the reporter with standard error redirected into a pipe.
std::string captureStream(const std::function<void(ProgressReporter&)>& body) {
  int pipeFds[2];
  EXPECT_EQ(pipe(pipeFds), 0);
  int savedErr = dup(2);
  dup2(pipeFds[1], 2);
  close(pipeFds[1]);
  {
    // The reporter lives in an inner scope so it is destroyed before standard error is restored by
    // the dup2 below.
    ProgressReporter reporter;
    ResidualWorkspace residual;
    EXPECT_TRUE(setUpOperation(reporter, SystemIo::posix(), true, residual).ok());
    EXPECT_TRUE(residual.progressJson);
    EXPECT_EQ(currentProgressReporter(), &reporter);
    body(reporter);
    finishProgress(reporter, ProgressStatus::Completed, std::nullopt);
    clearCurrentProgressReporter();
  }
  dup2(savedErr, 2);
  close(savedErr);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes only once every write end of the pipe is closed; the
  // test's own copies go at the close and the restoring dup2 above.
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  return text;
}

TEST(ProgressReporter, EventsArriveInOrderBeforeTheFinalLine) {
  std::string stream = captureStream([](ProgressReporter&) {
    setProgressPhase(ProgressPhase::Compress);
    setProgressTotals(0, false, 3, true);
    addProgress(10, 1);  // within 100 ms of the totals: only pending
    addProgress(10, 1);
    // The expected last sequence of 2 + 300 + 1 counts one number for each of these 300 calls,
    // though the phase never changes.
    for (int i = 0; i < 300; ++i) setProgressPhase(ProgressPhase::Verify);
  });
  auto lines = testing::splitLines(stream);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"seq\":1,\"event\":\"phase\",\"phase\":\"compress\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"seq\":2,\"event\":\"work\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"total_members\":\"3\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"event\":\"final\""), std::string::npos);
  EXPECT_NE(lines.back().find("\"status\":\"completed\",\"message\":null"), std::string::npos);
  std::regex seq("\"seq\":([0-9]+)");
  uint64_t previous = 0;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, seq));
    uint64_t number = std::stoull(match[1]);
    // Strictly increasing but not necessarily consecutive, so dropped droppable events do not fail
    // the check.
    EXPECT_GT(number, previous);
    previous = number;
  }
  // The two additions were folded into pending and sent once before the end.
  EXPECT_EQ(previous, 2u + 300u + 1u);
}

TEST(ProgressReporter, WithoutTheOptionNothingRuns) {
  ProgressReporter reporter;
  ResidualWorkspace residual;
  EXPECT_TRUE(setUpOperation(reporter, SystemIo::posix(), false, residual).ok());
  EXPECT_FALSE(reporter.running());
  EXPECT_EQ(currentProgressReporter(), nullptr);
  addProgress(1, 1);
  finishProgress(reporter, ProgressStatus::Completed, std::nullopt);
}

// The reporter set up by captureStream already holds standard error, so a second setup fails with
// ProgressOutputBusy.
TEST(ProgressReporter, SecondClaimIsBusy) {
  captureStream([](ProgressReporter&) {
    ProgressReporter second;
    ResidualWorkspace residual;
    EXPECT_EQ(setUpOperation(second, SystemIo::posix(), true, residual).error(), ErrorCode::ProgressOutputBusy);
  });
}

TEST(ProgressReporter, DuplicateNeverTakesAClosedStandardDescriptor) {
  // Started with standard input closed, the lowest free descriptor is 0; the
  // stream must still reach standard error.
  testing::TempDir dir;
  // This eight-byte header makes pack refuse the target, forcing the failure path that must still
  // emit a final event.
  testing::writeFile(dir / "locked.vex", std::string("VEXE\r\n\x1a\n", 8));
  testing::RunOptions options;
  options.stdinClosed = true;
  auto result = testing::runVex({"pack", dir.path(), dir / "locked.vex", "--progress=jsonl"}, options);
  EXPECT_NE(result.err.find("\"event\":\"final\""), std::string::npos) << result.err;
}

}  // namespace
}  // namespace vex
