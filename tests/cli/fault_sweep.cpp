/*
 * Helpers for fault sweeps. `runInProcess` runs one command line in this process with captured
 * streams and fresh failure state. `runSweep` first runs the command cleanly through the injector,
 * recording every call, to count the calls; then, for each point from `sweepPoints`, it resets the
 * world with `prepare`, arms `failCall` and hands the run to the spec's checks. `runSweeps`
 * repeats that once per fault pass with a single injector. `describeTree` snapshots a directory as
 * sorted lines so runs can be compared, `jsonField` reads a value from pretty JSON text, and
 * `emptyDirectory` clears leftovers between passes.
 */
#include "fault_sweep.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "cli/run_command_line.h"
#include "core/byte_writer.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "support/archive_maker.h"
#include "support/run_program.h"

namespace vex::testing {

CommandRun runInProcess(const std::vector<std::string>& args, const SystemIo& io) {
  // Each run is a command of its own: no detail or signal of an earlier one.
  clearFailureDetailForTesting();
  resetReceivedSignalForTesting();
  // The views point into `args`, which outlives the run.
  std::vector<std::string_view> views(args.begin(), args.end());
  StringWriter out;
  StringWriter err;
  CommandRun run;
  run.status = runCommandLine(views, io, out, err);
  (void)out.flush();
  (void)err.flush();
  // `take` moves the captured text out after the flushes, so nothing still buffered is lost.
  run.out = out.take();
  run.err = err.take();
  return run;
}

namespace {

// The nftw callback takes no user pointer, so `describeTree` passes its state through these
// globals; only one walk may run at a time.
std::vector<std::string>* gLines = nullptr;
size_t gRootLength = 0;
bool gDirectoryTimes = true;

int describeEntry(const char* path, const struct stat* st, int, struct FTW* walk) {
  // Cutting the root's length makes each line relative; the root itself becomes an empty path.
  std::string line = std::string(path).substr(gRootLength);
  line += ' ' + std::to_string(st->st_mode);
  // The root's own time is left out, and directory times only when asked for.
  if (walk->level > 0 && (gDirectoryTimes || !S_ISDIR(st->st_mode))) {
    line += ' ' + std::to_string(st->st_mtim.tv_sec) + '.' + std::to_string(st->st_mtim.tv_nsec);
  }
  if (S_ISREG(st->st_mode)) {
    // Regular files are described by a SHA-256 of their content, so any change in bytes changes
    // the line.
    line += ' ' + toHex(referenceSha256(readFile(path)));
  } else if (S_ISLNK(st->st_mode)) {
    char target[4096];
    // readlink does not add a terminator, so only `length` bytes are used; a failed call (-1)
    // gives an empty target.
    ssize_t length = ::readlink(path, target, sizeof(target));
    line += " -> " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
  }
  gLines->push_back(std::move(line));
  return 0;
}

}  // namespace

std::string describeTree(const std::string& root, bool directoryTimes) {
  struct stat st {};
  // A missing root gives an empty description rather than an error.
  if (::lstat(root.c_str(), &st) != 0) return "";
  std::vector<std::string> lines;
  gLines = &lines;
  gDirectoryTimes = directoryTimes;
  // FTW_PHYS walks links as links rather than following them, matching the readlink branch; 16 is
  // the most descriptors nftw may hold open.
  gRootLength = root.size();
  ::nftw(root.c_str(), describeEntry, 16, FTW_PHYS);
  gLines = nullptr;
  // Sorting makes the text independent of the order in which nftw visits entries.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  return text;
}

std::string jsonField(const std::string& document, std::string_view key) {
  // Only the pretty form with a space after the colon is matched; the first occurrence of the key
  // anywhere in the document wins.
  const std::string quoted = "\"" + std::string(key) + "\": ";
  size_t at = document.find(quoted);
  if (at == std::string::npos) return "";
  at += quoted.size();
  // A string value runs to the next quote, with its surrounding quotes dropped.
  if (document[at] == '"') {
    size_t end = document.find('"', at + 1);
    return document.substr(at + 1, end - at - 1);
  }
  // A bare value runs to the first comma, line feed or brace; for example `"ok": false,` gives
  // `false`.
  return document.substr(at, document.find_first_of(",\n}", at) - at);
}

std::vector<uint64_t> sweepPoints(uint64_t calls, uint64_t every, uint64_t samples) {
  std::vector<uint64_t> points;
  // Few enough calls: every call is failed in turn.
  if (calls <= every) {
    for (uint64_t n = 1; n <= calls; ++n) points.push_back(n);
    return points;
  }
  // The publication and clean-up steps come last: those calls are all tried.
  const uint64_t tail = std::min<uint64_t>(samples / 4, calls);
  const uint64_t spread = samples - tail;
  // Example: 5000 calls with 1000 samples gives a tail of 250 and a spread of 750, so the points
  // are 1, 7, … 4744 (1 + 749·4750/750), then 4751 to 5000.
  for (uint64_t i = 0; i < spread; ++i) points.push_back(1 + i * (calls - tail) / spread);
  for (uint64_t n = calls - tail + 1; n <= calls; ++n) points.push_back(n);
  // When calls minus tail is smaller than the spread, neighbouring points repeat; the list is
  // ascending, so `unique` removes them all.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

void expectNamedFailure(const CommandRun& run) {
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string marker = "error: ";
  // The last `error:` line names the failure, since earlier text may hold details.
  size_t at = run.err.rfind(marker);
  ASSERT_NE(at, std::string::npos) << run.err;
  std::string name = run.err.substr(at + marker.size());
  name = name.substr(0, name.find('\n'));
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "Unexpected") << run.err;
}

SweepTally runSweep(const SweepSpec& spec, FaultInjector& injector) {
  SweepTally tally;
  // The world is reset and the injector cleared before the clean run, so its count starts from
  // zero.
  spec.prepare();
  injector.reset();
  // The clean run's calls, to tell which call an N is (SWEEP_TRACE=1 prints
  // them) and what a clean run that failed was doing.
  std::mutex tracing;
  std::string trace;
  // The rule records each call and returns no value; the lock keeps appends from different worker
  // threads from mixing when `cpuCount` is above 1.
  injector.setRule([&](const IoCall& call) -> std::optional<int> {
    std::lock_guard<std::mutex> lock(tracing);
    trace += std::to_string(call.index) + ' ' + ioOpName(call.op) + ' ' + std::to_string(call.fd) + ' ' + call.path +
             ' ' + call.path2 + '\n';
    return std::nullopt;
  });
  CommandRun clean = runInProcess(spec.args, injector.io());
  // The clean run's count bounds the points to fail; it must have seen no injected failure.
  tally.cleanCalls = injector.calls();
  EXPECT_EQ(injector.failures(), 0u);
  injector.reset();
  if (getenv("SWEEP_TRACE") != nullptr) std::fputs(trace.c_str(), stderr);
  {
    SCOPED_TRACE("the clean run's calls:\n" + trace);
    spec.checkClean(clean);
  }
  // Without a good clean run there is nothing to compare faulted runs with.
  if (::testing::Test::HasFatalFailure()) return tally;
  for (uint64_t n : sweepPoints(tally.cleanCalls, spec.every, spec.samples)) {
    SCOPED_TRACE(std::string(spec.persistent ? "failing every call from " : "failing call ") + std::to_string(n) +
                 " with errno " + std::to_string(spec.error));
    // Each faulted run starts from the same world as the clean run, so call N is the same call
    // when there is one worker.
    spec.prepare();
    injector.failCall(n, spec.error, spec.persistent);
    CommandRun run = runInProcess(spec.args, injector.io());
    ++tally.runs;
    // A non-zero status counts as failed; the spec's checks decide whether that is allowed.
    if (run.status != 0) ++tally.failedRuns;
    {
      SCOPED_TRACE(injector.firstFailedOp() ? std::string(ioOpName(*injector.firstFailedOp())) + " " +
                                                  injector.firstFailedPath()
                                            : std::string("no call failed"));
      spec.checkFaulted(n, run, injector);
    }
    // One broken run tells the story; a thousand copies of it do not.
    if (::testing::Test::HasFailure()) break;
  }
  // The injector is left cleared for the next pass.
  injector.reset();
  return tally;
}

void runSweeps(SweepSpec spec, const std::vector<FaultPass>& passes, const std::string& label) {
  // One injector serves every pass; `spec` is a copy, so setting each pass's errno and mode does
  // not touch the caller's spec.
  FaultInjector injector(spec.cpuCount);
  for (const FaultPass& pass : passes) {
    spec.error = pass.error;
    spec.persistent = pass.persistent;
    SweepTally tally = runSweep(spec, injector);
    std::printf("%s, errno %d%s: %llu calls, %llu runs, %llu failed\n", label.c_str(), pass.error,
                pass.persistent ? " from N on" : " at N", static_cast<unsigned long long>(tally.cleanCalls),
                static_cast<unsigned long long>(tally.runs), static_cast<unsigned long long>(tally.failedRuns));
    // Later passes are skipped once a pass has failed, so the first failure is the one reported.
    if (::testing::Test::HasFailure()) return;
  }
}

void emptyDirectory(const std::string& directory) {
  for (const std::string& name : listDir(directory)) {
    // `rm -rf` takes away whole subtrees; the assertion stops at the first entry it cannot remove.
    ASSERT_EQ(runProgram({"rm", "-rf", directory + "/" + name}).exitCode, 0);
  }
}

}  // namespace vex::testing
