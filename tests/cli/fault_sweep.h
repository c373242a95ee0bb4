#pragma once
// Runs a command in-process once cleanly to count its system calls, then once
// for each call N failing that call, and hands every run to the sweep's own
// checks. One worker everywhere, so the calls come in the same order.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_injector.h"

namespace vex::testing {

// A command run in-process through the command line, streams captured.
struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

CommandRun runInProcess(const std::vector<std::string>& args, const SystemIo& io);

// Every entry below `root` (the root itself included), one sorted line each:
// path, kind and permission bits, modification time (not the root's, and a
// directory's only with `directoryTimes`: making and removing a private name
// in it changes it), and the content or the link target. Empty when `root`
// does not exist.
std::string describeTree(const std::string& root, bool directoryTimes = true);

// The string or number value of `key` in a JSON document ("" when absent).
std::string jsonField(const std::string& document, std::string_view key);

// The calls to fail: every one of 1..calls when there are at most `every`,
// else `samples` spread evenly over them, the last calls always included.
std::vector<uint64_t> sweepPoints(uint64_t calls, uint64_t every, uint64_t samples);

// What one sweep does around its runs.
struct SweepSpec {
  std::vector<std::string> args;
  // Puts the world back as it was before the clean run (before every run).
  std::function<void()> prepare;
  // Checks the clean run and remembers what a successful run must match.
  std::function<void(const CommandRun&)> checkClean;
  // Checks the run that failed call `n` (gtest assertions, traced with `n`).
  std::function<void(uint64_t n, const CommandRun&, const FaultInjector&)> checkFaulted;
  int error = EIO;
  // The CPUs the commands plan threads for. Above 1 the calls of a run come
  // in an order that varies, so N names a different call from run to run;
  // the checks must hold whichever it is.
  uint32_t cpuCount = 1;
  bool persistent = false;  // fail every call from N on, not only call N
  uint64_t every = 3000;
  uint64_t samples = 1000;
};

struct SweepTally {
  uint64_t cleanCalls = 0;
  uint64_t runs = 0;
  uint64_t failedRuns = 0;
};

SweepTally runSweep(const SweepSpec& spec, FaultInjector& injector);

// How the machine misbehaves in one pass of a sweep.
struct FaultPass {
  int error;
  bool persistent;
};

// EIO at one call; ENOSPC from a call on, so that clean-up fails too;
// EACCES at one call; EINTR at one call, which the blocking calls retry.
inline const std::vector<FaultPass> kAllPasses = {{EIO, false}, {ENOSPC, true}, {EACCES, false}, {EINTR, false}};

// Runs `spec` once per pass and prints what each saw, under `label`.
void runSweeps(SweepSpec spec, const std::vector<FaultPass>& passes, const std::string& label);

// Removes every entry of `directory` (after a pass that may leave some).
void emptyDirectory(const std::string& directory);

// The checks every command shares for a faulted run: a success matches the
// clean run's output where the sweep says so; a failure is a named error
// other than Unexpected with a non-zero status, and never a crash.
void expectNamedFailure(const CommandRun& run);

}  // namespace vex::testing
