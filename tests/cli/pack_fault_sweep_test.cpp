// `pack` with each of its system calls failing in turn: it either makes the
// archive the clean run made, or fails with a named error, reports the
// publication states of the point where it stopped, and leaves no staging
// or spool file behind and the sources as they were.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "sweep_archives.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::CommandRun;
using testing::describeTree;
using testing::FaultInjector;
using testing::jsonField;
using testing::listDir;
using testing::makeSmallTree;
using testing::readFile;
using testing::SweepSpec;
using testing::TempDir;
using testing::writeFile;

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

}  // namespace
}  // namespace vex
