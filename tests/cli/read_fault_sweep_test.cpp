// `test` and `list` with each of their system calls failing in turn: the
// clean run's report or a named error, the archive untouched, no spool file
// left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "sweep_archives.h"

namespace vex::testing {
namespace {

class ReadFaultSweep : public ArchiveSweepTest {
 protected:
  void sweep(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"vex"};
    args.insert(args.end(), command.begin(), command.end());
    std::string cleanOut;
    SweepSpec spec;
    spec.args = args;
    spec.prepare = [] {};
    spec.checkClean = [&](const CommandRun& run) {
      ASSERT_EQ(run.status, 0) << run.err;
      cleanOut = run.out;
    };
    spec.checkFaulted = [&](uint64_t, const CommandRun& run, const FaultInjector&) {
      EXPECT_EQ(readFile(archive), archiveBytes);
      EXPECT_TRUE(listDir(spool).empty()) << listDir(spool).front();
      EXPECT_TRUE(listDir(work).empty());
      if (run.status == 0) {
        EXPECT_EQ(run.out, cleanOut);
      } else {
        expectNamedFailure(run);
      }
    };
    FaultInjector injector;
    SweepTally tally = runSweep(spec, injector);
    std::printf("%s: %llu calls, %llu runs, %llu failed\n", command[0].c_str(),
                static_cast<unsigned long long>(tally.cleanCalls), static_cast<unsigned long long>(tally.runs),
                static_cast<unsigned long long>(tally.failedRuns));
  }
};

TEST_F(ReadFaultSweep, TestAndListAChunkedArchive) {
  makeArchive(SweepArchive::Chunked);
  sweep({"test", archive, "--json", "--workers", "1"});
  sweep({"list", archive, "--json"});
}

TEST_F(ReadFaultSweep, TestAndListASolidArchive) {
  makeArchive(SweepArchive::ZstdSolid);
  sweep({"test", archive, "--json", "--workers", "1"});
  sweep({"list", archive, "--json"});
}

}  // namespace
}  // namespace vex::testing
