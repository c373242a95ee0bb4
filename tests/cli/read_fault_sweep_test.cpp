// `test` and `list` with each of their system calls failing in turn: the
// clean run's report or a named error, the archive untouched, no spool file
// left behind.
#include <gtest/gtest.h>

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
    spec.checkFaulted = [&](uint64_t, const CommandRun& run, const FaultInjector& injector) {
      EXPECT_EQ(readFile(archive), archiveBytes);
      // Only a machine that goes on failing keeps a spool file from going.
      if (injector.persistent()) emptyDirectory(spool);
      EXPECT_TRUE(listDir(spool).empty()) << listDir(spool).front();
      EXPECT_TRUE(listDir(work).empty());
      if (run.status == 0) {
        EXPECT_EQ(run.out, cleanOut);
      } else {
        expectNamedFailure(run);
      }
    };
    runSweeps(spec, kAllPasses, command[0]);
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
