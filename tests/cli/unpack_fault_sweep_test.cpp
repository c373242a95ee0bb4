// `unpack` with each of its system calls failing in turn, into a new
// destination, into an existing one and with --overwrite: the clean run's
// tree or a named error with the publication states of the point where it
// stopped; no stage, temporary or spool entry left behind; an existing
// destination untouched unless the run says it committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_sweep.h"
#include "support/run_program.h"
#include "sweep_archives.h"

namespace vex::testing {
namespace {

enum class Destination { New, Existing, Overwrite };

class UnpackFaultSweep : public ArchiveSweepTest, public ::testing::WithParamInterface<SweepArchive> {
 protected:
  void sweep(Destination destination, uint32_t cpuCount = 1) {
    const std::string dest = work + "/dest";
    // What lies in an existing destination: an unrelated file, and for
    // --overwrite an older copy of a member and a directory the archive has.
    auto prepare = [&] {
      removeTree(dest);
      if (destination == Destination::New) return;
      makeDirs(dest);
      writeFile(dest + "/kept.txt", "not from the archive\n");
      if (destination == Destination::Overwrite) {
        makeDirs(dest + "/src/docs");
        writeFile(dest + "/src/docs/readme.txt", "an older readme\n");
        writeFile(dest + "/src/events.jsonl", "{}\n");
        writeFile(dest + "/src/big.log", "short\n");
      }
      // The same times at every run, so only a change shows.
      for (const char* name : {"/kept.txt", "/src/docs/readme.txt", "/src/events.jsonl", "/src/big.log"}) {
        if (pathExists(dest + name)) setModificationTime(dest + name, 1500000000123456789ull);
      }
    };
    prepare();
    const std::string before = describeTree(dest, false);
    std::vector<std::string> args = {"vex", "unpack", archive, dest, "--json"};
    if (destination == Destination::Overwrite) args.push_back("--overwrite");
    std::string cleanTree;
    // Directories that were there before keep the times their changes give them.
    const bool directoryTimes = destination == Destination::New;

    SweepSpec spec;
    spec.args = args;
    spec.cpuCount = cpuCount;
    spec.prepare = prepare;
    spec.checkClean = [&](const CommandRun& run) {
      ASSERT_EQ(run.status, 0) << run.err << run.out;
      cleanTree = describeTree(dest, directoryTimes);
    };
    spec.checkFaulted = [&](uint64_t, const CommandRun& run, const FaultInjector& injector) {
      EXPECT_EQ(readFile(archive), archiveBytes);
      const std::string publication = jsonField(run.out, "publication_state");
      const std::string cleanup = jsonField(run.out, "cleanup_state");
      const std::string durability = jsonField(run.out, "durability_state");
      if (injector.persistent()) {
        // Spool files and temporary members whose deletion failed stay;
        // nothing reports them, and only a machine that goes on failing
        // leaves them.
        emptyDirectory(spool);
        if (pathExists(dest)) runProgram({"find", dest, "-name", ".*.vex-tmp-*", "-delete"});
      }
      EXPECT_TRUE(listDir(spool).empty()) << listDir(spool).front();
      std::vector<std::string> left = listDir(work);
      if (cleanup == "incomplete") {
        // The stage whose removal failed, and nothing else.
        EXPECT_TRUE(injector.persistent());
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.front().rfind(".dest.vex-stage-", 0), 0u) << left.front();
        emptyDirectory(work);
        left.clear();
      }
      const std::string after = describeTree(dest);
      EXPECT_EQ(after.find(".vex-tmp-"), std::string::npos) << after;
      EXPECT_EQ(left, after.empty() ? std::vector<std::string>{} : std::vector<std::string>{"dest"});
      if (run.status == 0) {
        EXPECT_EQ(publication, "committed");
        EXPECT_EQ(cleanup, "complete");
        EXPECT_EQ(describeTree(dest, directoryTimes), cleanTree) << "a different tree";
        EXPECT_EQ(durability == "not_promised", destination != Destination::New) << durability;
        return;
      }
      expectNamedFailure(run);
      EXPECT_EQ(durability, "not_promised");
      if (publication == "committed") {
        EXPECT_NE(destination, Destination::New) << "a new destination fails only before it is published";
        EXPECT_EQ(cleanup, "not_applicable");
        return;
      }
      EXPECT_EQ(describeTree(dest, false), before) << "changed without a commit";
      if (publication == "not_started") {
        EXPECT_EQ(cleanup, "not_applicable");
      } else {
        EXPECT_EQ(publication, "not_committed") << run.out;
        if (destination == Destination::New) {
          EXPECT_NE(cleanup, "not_applicable");
        } else {
          EXPECT_EQ(cleanup, "not_applicable");
        }
      }
    };
    const char* where = destination == Destination::New        ? "new"
                        : destination == Destination::Existing ? "existing"
                                                               : "overwritten";
    const bool everyPass = destination == Destination::New && cpuCount == 1;
    runSweeps(spec, everyPass ? kAllPasses : std::vector<FaultPass>{{EIO, false}, {ENOSPC, true}},
              std::string("unpack ") + sweepArchiveName(GetParam()) + ", " + where + " destination, " +
                  std::to_string(cpuCount) + " CPU");
  }

  static void removeTree(const std::string& path) {
    if (pathExists(path)) {
      ASSERT_EQ(runProgram({"rm", "-rf", path}).exitCode, 0);
    }
  }
};

TEST_P(UnpackFaultSweep, IntoANewDestination) {
  makeArchive(GetParam());
  sweep(Destination::New);
}

// Members written by several threads: whichever call N is, the checks hold.
TEST_P(UnpackFaultSweep, IntoANewDestinationOnFourThreads) {
  makeArchive(GetParam());
  sweep(Destination::New, 4);
}

TEST_P(UnpackFaultSweep, IntoAnExistingDestination) {
  makeArchive(GetParam());
  sweep(Destination::Existing);
}

TEST_P(UnpackFaultSweep, OverwritingAnExistingDestination) {
  makeArchive(GetParam());
  sweep(Destination::Overwrite);
}

INSTANTIATE_TEST_SUITE_P(Archives, UnpackFaultSweep,
                         ::testing::Values(SweepArchive::Chunked, SweepArchive::ZstdSolid,
                                           SweepArchive::JsonLinesSolid),
                         [](const ::testing::TestParamInfo<SweepArchive>& info) {
                           switch (info.param) {
                             case SweepArchive::Chunked: return std::string("Chunked");
                             case SweepArchive::ZstdSolid: return std::string("ZstdSolid");
                             case SweepArchive::JsonLinesSolid: return std::string("JsonLinesSolid");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace vex::testing
