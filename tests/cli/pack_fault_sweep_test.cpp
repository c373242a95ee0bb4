// `pack` with each of its system calls failing in turn: it either makes the
// archive the clean run made, or fails with a named error, reports the
// publication states of the point where it stopped, and leaves no staging
// or spool file behind and the sources as they were.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "sweep_archives.h"
#include "support/run_program.h"
#include "support/time_limits.h"

namespace vex {
namespace {

using testing::CommandRun;
using testing::describeTree;
using testing::FaultInjector;
using testing::IoCall;
using testing::IoOp;
using testing::jsonField;
using testing::listDir;
using testing::makeSmallTree;
using testing::readFile;
using testing::SweepSpec;
using testing::TempDir;
using testing::writeFile;
using Strings = std::vector<std::string>;

class PackFaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDirs(spool);
    testing::makeDirs(work);
    setenv("VEX_SPOOL_DIR", spool.c_str(), 1);
  }
  void TearDown() override { unsetenv("VEX_SPOOL_DIR"); }

  // Sweeps `pack` of `source` into `output` with `options`; `existing`, when
  // not empty, lies at the output before every run (and --overwrite is given).
  void sweep(const std::vector<std::string>& options, const std::string& existing,
             const std::vector<testing::FaultPass>& passes, uint32_t cpuCount = 1) {
    const std::string output = work + "/out.vex";
    std::vector<std::string> args = {"vex", "pack", source, output, "--json"};
    args.insert(args.end(), options.begin(), options.end());
    if (!existing.empty()) args.push_back("--overwrite");
    const std::string sourceTree = describeTree(source);
    std::string cleanArchive;

    SweepSpec spec;
    spec.args = args;
    spec.cpuCount = cpuCount;
    spec.prepare = [&] {
      unlink(output.c_str());
      if (!existing.empty()) writeFile(output, existing);
    };
    spec.checkClean = [&](const CommandRun& run) {
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_EQ(jsonField(run.out, "publication_state"), "committed");
      cleanArchive = readFile(output);
    };
    spec.checkFaulted = [&](uint64_t, const CommandRun& run, const FaultInjector& injector) {
      EXPECT_EQ(describeTree(source), sourceTree);
      // A spool file whose deletion failed stays (nothing reports it): only
      // a machine that goes on failing leaves one.
      if (injector.persistent()) testing::emptyDirectory(spool);
      EXPECT_TRUE(listDir(spool).empty()) << listDir(spool).front();
      const bool published = testing::pathExists(output) && readFile(output) != existing;
      const std::string publication = jsonField(run.out, "publication_state");
      const std::string cleanup = jsonField(run.out, "cleanup_state");
      std::vector<std::string> left = listDir(work);
      // A deletion the machine refused leaves its file, and says so.
      const bool deletionRefused = injector.persistent() || injector.firstFailedOp() == testing::IoOp::UnlinkAt;
      if (cleanup == "incomplete") {
        // The staging file the failed deletion left (with --overwrite, the
        // archive it swapped out), and nothing else.
        EXPECT_TRUE(deletionRefused);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.front().rfind(".out.vex.vex-stage-", 0), 0u) << left.front();
        // The cleanup warning names it.
        EXPECT_NE(run.err.find("ResidualPrivateData"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(work + "/" + left.front()), std::string::npos) << run.err;
        ASSERT_EQ(unlink((work + "/" + left.front()).c_str()), 0);
        left.erase(left.begin());
      }
      std::vector<std::string> expected = {};
      if (published || !existing.empty()) expected.push_back("out.vex");
      EXPECT_EQ(left, expected);
      if (run.status == 0) {
        EXPECT_EQ(publication, "committed");
        EXPECT_TRUE(cleanup == "complete" || (cleanup == "incomplete" && deletionRefused)) << cleanup;
        EXPECT_NE(jsonField(run.out, "durability_state"), "not_promised");
        EXPECT_TRUE(published && readFile(output) == cleanArchive) << "a different archive";
        return;
      }
      testing::expectNamedFailure(run);
      EXPECT_EQ(jsonField(run.out, "durability_state"), "not_promised");
      if (publication == "committed") {
        // An exchange that went through and whose displaced archive could
        // be neither looked at nor put back: the new archive stands, the old
        // one stays under its private name.
        EXPECT_TRUE(injector.persistent());
        EXPECT_TRUE(published && readFile(output) == cleanArchive) << "a different archive";
        EXPECT_EQ(cleanup, "incomplete");
        return;
      }
      if (publication == "unknown") {
        // An exchange that went through and could be neither confirmed nor
        // undone: the output is the old archive or the new one, nothing else.
        EXPECT_TRUE(injector.persistent());
        EXPECT_TRUE(!published || readFile(output) == cleanArchive) << "a third archive";
        return;
      }
      if (publication == "not_started") {
        EXPECT_EQ(cleanup, "not_applicable");
      } else {
        EXPECT_EQ(publication, "not_committed") << run.out;
        EXPECT_NE(cleanup, "not_applicable");
      }
      EXPECT_FALSE(published) << "a failed pack changed its output";
    };
    testing::runSweeps(spec, passes,
                       "pack " + options[1] + (existing.empty() ? "" : " over an archive") + ", " +
                           std::to_string(cpuCount) + " CPU");
  }

  TempDir dir;
  std::string spool = dir / "spool";
  std::string work = dir / "work";
  std::string source = dir / "src";
};

TEST_F(PackFaultSweep, UltrafastIntoANewArchive) {
  makeSmallTree(source, 200000);
  sweep({"--objective", "ultrafast", "--workers", "1", "--chunk-size", "64k"}, "", testing::kAllPasses);
}

TEST_F(PackFaultSweep, UltrafastOverAnExistingArchive) {
  makeSmallTree(source, 200000);
  sweep({"--objective", "ultrafast", "--workers", "1", "--chunk-size", "64k"}, "an older archive", testing::kAllPasses);
}

// Chunks read and compressed by two workers: whichever call N is, the
// checks hold.
TEST_F(PackFaultSweep, UltrafastOnTwoWorkers) {
  if (availableCpuCount() < 2) GTEST_SKIP() << "one CPU: no second worker";
  makeSmallTree(source, 600000);
  sweep({"--objective", "ultrafast", "--workers", "2", "--chunk-size", "64k"}, "", {{EIO, false}, {ENOSPC, true}}, 2);
}

TEST_F(PackFaultSweep, FastIntoANewArchive) {
  makeSmallTree(source, 70000);
  sweep({"--objective", "fast", "--chunk-size", "64k"}, "", {{EIO, false}});
}

TEST_F(PackFaultSweep, FastOnAMachineThatKeepsFailing) {
  makeSmallTree(source, 70000);
  sweep({"--objective", "fast", "--chunk-size", "64k"}, "", {{ENOSPC, true}});
}

// One call of a run: what it did and to which name (for an fstat, the name
// looked at just before it: the handle it asks about is that entry's).
struct SeenCall {
  IoOp op;
  std::string name;
};

// The directories the output of the tests below needs, outermost first, as
// far as `depth`.
Strings madeDirectories(size_t depth) {
  const Strings all = {"new", "new/a", "new/a/b"};
  return Strings(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(depth));
}

// How deep the output's directory named `name` lies: 1 for "new", 0 for a
// name that is none of them.
size_t depthOf(std::string_view name) {
  const std::string_view names[] = {"new", "a", "b"};
  for (size_t i = 0; i < 3; ++i) {
    if (name == names[i]) return i + 1;
  }
  return 0;
}

bool isStagingName(std::string_view name) { return name.rfind(".out.vex.vex-stage-", 0) == 0; }

// A pack whose output lies below three directories that do not exist yet.
class PackBelowMissingDirectories : public PackFaultSweep {
 protected:
  Strings args(const Strings& options) const {
    Strings all = {"vex", "pack", source, output, "--json", "--chunk-size", "64k"};
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }

  // Runs the pack with only the failures `fail` picks, noting every call.
  CommandRun runNoting(const Strings& args, FaultInjector& injector, std::vector<SeenCall>& seen,
                       testing::IoRule fail = nullptr) {
    clear();
    seen.clear();
    injector.reset();
    std::mutex noting;
    injector.setRule([&](const IoCall& call) -> std::optional<int> {
      {
        std::lock_guard<std::mutex> lock(noting);
        seen.push_back({call.op, call.op == IoOp::Fstat && !seen.empty() ? seen.back().name : call.path});
      }
      return fail ? fail(call) : std::nullopt;
    });
    CommandRun run = testing::runInProcess(args, injector.io());
    injector.reset();
    return run;
  }

  // Back to the state before a run: no output directories, no spool file.
  void clear() {
    std::filesystem::remove_all(work + "/new");
    testing::emptyDirectory(spool);
  }

  // Everything below the work directory, relative to it.
  Strings left() const {
    Strings paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(work)) {
      paths.push_back(std::filesystem::relative(entry.path(), work).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // What a failed run left is `directories` and, with `staging`, the
  // staging file in the innermost one, which the cleanup warning names.
  void expectLeft(const Strings& directories, bool staging, const CommandRun& run) const {
    Strings found = left();
    if (staging) {
      auto file = std::find_if(found.begin(), found.end(), [](const std::string& path) {
        return path.rfind("new/a/b/", 0) == 0 && isStagingName(path.substr(8));
      });
      ASSERT_NE(file, found.end()) << ::testing::PrintToString(found);
      EXPECT_NE(run.err.find(work + "/" + *file), std::string::npos) << run.err;
      found.erase(file);
    }
    EXPECT_EQ(found, directories);
  }

  const std::string output = work + "/new/a/b/out.vex";
};

// The index (1-based) of the last call of `op` to `name` ("" for any name); 0 when none.
uint64_t lastCall(const std::vector<SeenCall>& calls, IoOp op, std::string_view name) {
  for (size_t i = calls.size(); i > 0; --i) {
    if (calls[i - 1].op == op && (name.empty() || calls[i - 1].name == name)) return i;
  }
  return 0;
}

// The calls from `first` on that a sweep of `clean` fails: every one, but
// in the stretch where the sources are read again and their chunks written
// (from the first call naming a source to the last) a call that names a
// source or nothing is failed only when it is the first of its kind there
// or the stretch's last: the sweeps above fail each of those calls.
std::vector<uint64_t> callsToFail(const std::vector<SeenCall>& clean, uint64_t first, const std::string& source) {
  auto namesSource = [&](const SeenCall& call) {
    return call.name == source || call.name.rfind(source + "/", 0) == 0;
  };
  uint64_t stretchBegin = 0;
  uint64_t stretchEnd = 0;
  for (uint64_t n = first; n <= clean.size(); ++n) {
    if (!namesSource(clean[n - 1])) continue;
    if (stretchBegin == 0) stretchBegin = n;
    stretchEnd = n;
  }
  std::vector<uint64_t> calls;
  std::set<IoOp> kindsFailed;
  for (uint64_t n = first; n <= clean.size(); ++n) {
    const SeenCall& call = clean[n - 1];
    const bool sampled = n >= stretchBegin && n <= stretchEnd && (namesSource(call) || call.name.empty());
    if (!sampled || kindsFailed.insert(call.op).second || n == stretchEnd) calls.push_back(n);
  }
  return calls;
}

// One step of writing the archive, named by its last call.
struct Step {
  IoOp op;
  const char* name;  // "" for any
};

struct Road {
  Strings options;
  // Under a sanitizer, the steps whose last calls alone are failed (every
  // call when empty).
  std::vector<Step> instrumentedSteps;
};

// The calls from the making of the first directory on failing in turn (of
// the bulk of reading and writing between, a sample), on both roads to the
// archive: once, which the clean-up outlives, so nothing stays; or from then
// on, clean-up included, so exactly what was made before the machine broke
// stays.
TEST_F(PackBelowMissingDirectories, AFailedRunTakesBackTheDirectoriesItMade) {
  makeSmallTree(source, 3000);
  // Under a sanitizer a fast run takes seconds, most of them spent marking
  // and clearing the shadow of its xz encoders' memory. There a failure of
  // any call takes the fast road out of writing the archive the same way,
  // and the output's own directory and staging code is swept call by call
  // on the ultrafast road, so the fast road fails one call of each step:
  // making the innermost directory, writing the staging file, publishing it.
  const Road roads[] = {
      {{"--objective", "ultrafast", "--workers", "1"}, {}},
      {{"--objective", "fast"}, {{IoOp::MkdirAt, "b"}, {IoOp::Write, ""}, {IoOp::RenameNoReplace, ""}}},
  };
  const bool instrumented = testing::kInstrumentedSlowdown > 1;
  const testing::FaultPass passes[] = {{EIO, false}, {ENOSPC, true}};
  FaultInjector injector;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.options[1]);
    std::vector<SeenCall> clean;
    CommandRun cleanRun = runNoting(args(road.options), injector, clean);
    ASSERT_EQ(cleanRun.status, 0) << cleanRun.err;
    const std::string archive = readFile(output);
    const uint64_t firstMade = lastCall(clean, IoOp::MkdirAt, "new");
    ASSERT_NE(firstMade, 0u);
    std::vector<uint64_t> calls;
    if (instrumented && !road.instrumentedSteps.empty()) {
      for (const Step& step : road.instrumentedSteps) {
        calls.push_back(lastCall(clean, step.op, step.name));
        ASSERT_GE(calls.back(), firstMade) << testing::ioOpName(step.op) << " " << step.name;
      }
    } else {
      calls = callsToFail(clean, firstMade, source);
    }
    std::printf("pack %s below missing directories: %zu of the %llu calls from the first mkdir on failed\n",
                road.options[1].c_str(), calls.size(), static_cast<unsigned long long>(clean.size() - firstMade + 1));
    for (const testing::FaultPass& pass : passes) {
      for (uint64_t n : calls) {
        SCOPED_TRACE("errno " + std::to_string(pass.error) + (pass.persistent ? " from call " : " at call ") +
                     std::to_string(n) + ": " + testing::ioOpName(clean[n - 1].op) + " " + clean[n - 1].name);
        clear();
        injector.failCall(n, pass.error, pass.persistent);
        CommandRun run = testing::runInProcess(args(road.options), injector.io());
        if (run.status == 0) {
          EXPECT_EQ(left(), (Strings{"new", "new/a", "new/a/b", "new/a/b/out.vex"}));
          EXPECT_EQ(readFile(output), archive) << "a different archive";
        } else {
          testing::expectNamedFailure(run);
          size_t made = 0;
          bool staged = false;
          for (uint64_t i = 1; pass.persistent && i < n; ++i) {
            if (clean[i - 1].op == IoOp::MkdirAt) made = std::max(made, depthOf(clean[i - 1].name));
            staged = staged || (clean[i - 1].op == IoOp::OpenAt && isStagingName(clean[i - 1].name));
          }
          expectLeft(madeDirectories(made), staged, run);
        }
        if (HasFailure()) return;
      }
    }
    injector.reset();
  }
}

// A run that failed after making the directories (out of descriptors when
// opening one just made, or at publication), with one call of its clean-up
// failing too: a failed look at a made directory or its removal leaves that
// directory and those around it; a failed look at the staging file or its
// removal leaves the file and every directory; any other call, nothing.
TEST_F(PackBelowMissingDirectories, OnlyAFailedCleanUpCallLeavesWhatItWasTakingBack) {
  makeSmallTree(source, 3000);
  const Strings road = args({"--objective", "ultrafast", "--workers", "1"});
  FaultInjector injector;
  std::vector<SeenCall> clean;
  ASSERT_EQ(runNoting(road, injector, clean).status, 0);
  struct Trigger {
    IoOp op;
    const char* name;  // "" for any
    int error;
    const char* reported;
  };
  const Trigger triggers[] = {
      {IoOp::OpenAt, "new", EMFILE, "ProcessFdQuotaExceeded"},
      {IoOp::OpenAt, "a", ENFILE, "SystemFdQuotaExceeded"},
      {IoOp::OpenAt, "b", EMFILE, "ProcessFdQuotaExceeded"},
      {IoOp::RenameNoReplace, "", EIO, "WriteFailed"},
  };
  for (const Trigger& trigger : triggers) {
    const uint64_t at = lastCall(clean, trigger.op, trigger.name);
    SCOPED_TRACE(std::string(trigger.reported) + " at call " + std::to_string(at) + ": " +
                 testing::ioOpName(trigger.op) + " " + trigger.name);
    ASSERT_NE(at, 0u);
    auto failing = [&](uint64_t second) -> testing::IoRule {
      return [&trigger, at, second](const IoCall& call) -> std::optional<int> {
        if (call.index == at) return trigger.error;
        if (call.index == second) return EIO;
        return std::nullopt;
      };
    };
    std::vector<SeenCall> failed;
    CommandRun run = runNoting(road, injector, failed, failing(0));
    EXPECT_NE(run.err.find(std::string("error: ") + trigger.reported), std::string::npos) << run.err;
    expectLeft({}, false, run);
    for (uint64_t second = at + 1; second <= failed.size(); ++second) {
      const SeenCall& call = failed[second - 1];
      SCOPED_TRACE("and EIO at call " + std::to_string(second) + ": " + testing::ioOpName(call.op) + " " + call.name);
      std::vector<SeenCall> seen;
      run = runNoting(road, injector, seen, failing(second));
      testing::expectNamedFailure(run);
      const bool cleanUpCall = call.op == IoOp::StatAt || call.op == IoOp::Fstat || call.op == IoOp::UnlinkAt;
      const bool staging = cleanUpCall && isStagingName(call.name);
      expectLeft(madeDirectories(staging ? 3 : cleanUpCall ? depthOf(call.name) : 0), staging, run);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vex
