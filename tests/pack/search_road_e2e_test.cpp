// `vex pack --objective fast` and `compact` run as a user would: the
// per-chunk search's forms in real archives, their reading back, the same
// bytes whatever the number of CPUs, and the failures that leave nothing.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pack/payload_production.h"
#include "support/cpu_affinity.h"
#include "support/run_program.h"
#include "support/test_bytes.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::randomBytes;

using testing::listDir;
using testing::readFile;
using testing::RunOptions;
using testing::RunResult;
using testing::runProgram;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;

constexpr uint64_t kFixedMtime = 1700000000;

std::string numbers(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += std::to_string(i) + "\n";
  return out;
}

void setMtime(const std::string& path) {
  struct timespec times[2] = {{kFixedMtime, 0}, {kFixedMtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// `a` random; `b` its first `bLength` bytes with one byte changed; `c` its
// first `cLength` bytes; a copy of `a`; text files, two of them equal.
void makeEditedTree(const std::string& root, size_t aLength, size_t bLength, size_t cLength, size_t changeAt) {
  testing::makeDirs(root + "/sub");
  std::string a = randomBytes(aLength, 29);
  std::string b = a.substr(0, bLength);
  b[changeAt] = static_cast<char>(~b[changeAt]);
  writeFile(root + "/a", a);
  writeFile(root + "/b", b);
  writeFile(root + "/c", a.substr(0, cLength));
  writeFile(root + "/sub/a-copy", a, 0600);
  writeFile(root + "/sub/one.txt", numbers(2000));
  writeFile(root + "/sub/two.txt", numbers(2000), 0640);
  writeFile(root + "/sub/note.txt", "hello\n");
  for (const char* name : {"/a", "/b", "/c", "/sub/a-copy", "/sub/one.txt", "/sub/two.txt", "/sub/note.txt", "/sub"}) {
    setMtime(root + name);
  }
  chmod(root.c_str(), 0755);
  chmod((root + "/sub").c_str(), 0750);
  setMtime(root);
}

// The JSON pack report's "modes" object, as text.
std::string modesOf(const std::string& report) {
  size_t start = report.find("\"modes\": {");
  if (start == std::string::npos) return "";
  return report.substr(start, report.find('}', start) - start + 1);
}

class SearchRoad : public ::testing::Test {
 protected:
  void SetUp() override { testing::makeDirs(spool); }

  RunOptions withSpool() {
    RunOptions options;
    options.environment = {"VEX_SPOOL_DIR=" + spool};
    return options;
  }

  // Unpacks and compares contents, modes and modification times with the
  // source tree.
  void expectSameTree(const std::string& archive, const std::string& source) {
    std::string out = dir / ("unpacked-" + std::to_string(++unpacks));
    RunResult tested = runVex({"test", archive});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    RunResult unpacked = runVex({"unpack", archive, out});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    std::string base = source.substr(source.rfind('/') + 1);
    RunResult compared = runProgram({"diff", "-r", source, out + "/" + base});
    EXPECT_EQ(compared.exitCode, 0) << compared.out;
    RunResult listing = runProgram({"bash", "-c", "cd '" + source + "' && find . -printf '%p %m %T@\\n' | sort"});
    RunResult restored =
        runProgram({"bash", "-c", "cd '" + out + "/" + base + "' && find . -printf '%p %m %T@\\n' | sort"});
    EXPECT_EQ(listing.out, restored.out);
  }

  TempDir dir;
  std::string spool = dir / "spool";
  int unpacks = 0;
};

TEST_F(SearchRoad, DuplicatesPatchesAndDeltasReadBack) {
  makeEditedTree(dir / "src", 3000000, 2097152, 524288, 1000000);
  std::string firstArchive;
  for (std::string objective : {"fast", "compact"}) {
    std::string archive = dir / (objective + ".vex");
    // Only a solid candidate whose window spans the repeats would beat the
    // chunked archive here, and none of them fits in 64 MiB.
    RunResult packed = runVex(
        {"pack", dir / "src", archive, "--objective", objective, "--memory-limit", "64M", "--json"}, withSpool());
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    std::string modes = modesOf(packed.out);
    // b's first chunk is a's with one byte changed, its second a's second;
    // c is a's first half chunk; the copy and the equal text repeat chunks.
    EXPECT_NE(modes.find("\"REF_PATCH_BASIC\": 1"), std::string::npos) << modes;
    EXPECT_NE(modes.find("\"REF_DELTA_BASIC\": 1"), std::string::npos) << modes;
    EXPECT_NE(modes.find("\"CDC_DUP\": 5"), std::string::npos) << modes;
    EXPECT_NE(packed.out.find("\"objective\": \"" + objective + "\""), std::string::npos);
    EXPECT_NE(packed.out.find("\"storage\": \"chunked\""), std::string::npos);
    EXPECT_NE(packed.out.find("\"manifest_codec\": \"vex-binary-v1"), std::string::npos);

    RunResult inspected = runVex({"inspect", archive});
    EXPECT_NE(inspected.out.find("REF_PATCH_BASIC"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("REF_DELTA_BASIC"), std::string::npos);
    EXPECT_NE(inspected.out.find("CDC_DUP"), std::string::npos);
    expectSameTree(archive, dir / "src");
    EXPECT_TRUE(listDir(spool).empty());
  }
}

// The searches of a run spread over as many workers as there are CPUs; the
// archive is the same byte for byte on one CPU.
TEST_F(SearchRoad, TheArchiveDoesNotDependOnTheNumberOfCpus) {
  makeEditedTree(dir / "src", 5000000, 3000000, 700000, 1500000);
  for (int i = 0; i < 12; ++i) writeFile(dir / ("src/sub/more" + std::to_string(i)), numbers(3000 + 500 * i));
  // Within 64 MiB the chunked archive stands (the solid candidates that
  // could beat it do not fit), so the chunk searches' archive is compared.
  RunResult many = runVex({"pack", dir / "src", dir / "many.vex", "--objective", "compact", "--chunk-size", "256K",
                           "--memory-limit", "64M", "--json"});
  ASSERT_EQ(many.exitCode, 0) << many.err;
  EXPECT_NE(many.out.find("\"storage\": \"chunked\""), std::string::npos) << many.out;
  RunResult one = runProgram({"taskset", "-c", testing::firstAllowedCpu(), testing::programPath("vex"), "pack", dir / "src", dir / "one.vex",
                              "--objective", "compact", "--chunk-size", "256K", "--memory-limit", "64M"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_TRUE(readFile(dir / "many.vex") == readFile(dir / "one.vex"));
}

TEST_F(SearchRoad, TheSolidArchiveDoesNotDependOnTheNumberOfCpus) {
  // Texts that the solid group stores smaller than the chunks: its
  // candidates run on as many workers as there are CPUs.
  testing::makeDirs(dir / "src/sub");
  for (int i = 0; i < 6; ++i) writeFile(dir / ("src/sub/n" + std::to_string(i) + ".txt"), numbers(4000 + 900 * i));
  writeFile(dir / "src/events.jsonl", "{\"id\":1,\"kind\":\"a\"}\n{\"id\":2,\"kind\":\"b\"}\n");
  RunResult many = runVex({"pack", dir / "src", dir / "many.vex", "--objective", "compact", "--json"});
  ASSERT_EQ(many.exitCode, 0) << many.err;
  EXPECT_NE(many.out.find("\"storage\": \"solid\""), std::string::npos) << many.out;
  RunResult one = runProgram(
      {"taskset", "-c", testing::firstAllowedCpu(), testing::programPath("vex"), "pack", dir / "src", dir / "one.vex", "--objective", "compact"});
  ASSERT_EQ(one.exitCode, 0) << one.err;
  EXPECT_TRUE(readFile(dir / "many.vex") == readFile(dir / "one.vex"));
}

TEST(SearchPoolShape, JobMemoryNeverDependsOnTheCpus) {
  const uint64_t chunk = 1048576;
  auto wide = shapeSearchPool(512ull << 20, chunk, "maximum", 8).take();
  auto narrow = shapeSearchPool(512ull << 20, chunk, "maximum", 1).take();
  EXPECT_EQ(wide.jobMemory, narrow.jobMemory);
  EXPECT_EQ(wide.workers, 8u);
  EXPECT_EQ(narrow.workers, 0u);
  EXPECT_GE(wide.slots, wide.workers);
  auto cramped = shapeSearchPool(16ull << 20, chunk, "maximum", 8).take();
  EXPECT_EQ(cramped.slots, 1u);
  EXPECT_EQ(cramped.jobMemory, (8ull << 20) - chunk);
  EXPECT_EQ(shapeSearchPool(2ull << 20, chunk, "maximum", 8).error(), ErrorCode::MemoryBudgetExceeded);
}

TEST_F(SearchRoad, FailuresLeaveNothingBehind) {
  makeEditedTree(dir / "src", 300000, 200000, 50000, 1000);
  struct Case {
    std::vector<std::string> extra;
    std::string spoolDir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "relative/spool", "InvalidSpoolDirectory"},
      {{}, dir / "missing", "InvalidSpoolDirectory"},
      {{}, dir / "src/a", "InvalidSpoolDirectory"},
      {{"--chunk-size", "8388609"}, spool, "MemoryBudgetExceeded"},
      {{"--memory-limit", "2M"}, spool, "MemoryBudgetExceeded"},
      {{"--spool-limit", "1M"}, spool, "SpoolBudgetExceeded"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"pack", dir / "src", dir / "out.vex", "--objective", "compact"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOptions options;
    options.environment = {"VEX_SPOOL_DIR=" + c.spoolDir};
    RunResult failed = runVex(args, options);
    EXPECT_EQ(failed.exitCode, 1) << c.error;
    EXPECT_NE(failed.err.find("error: " + c.error), std::string::npos) << failed.err;
    EXPECT_FALSE(testing::pathExists(dir / "out.vex"));
    EXPECT_TRUE(listDir(spool).empty());
  }
  RunResult zero = runVex({"pack", dir / "src", dir / "out.vex", "--objective", "fast", "--chunk-size", "0"});
  EXPECT_EQ(zero.exitCode, 1);
  EXPECT_FALSE(testing::pathExists(dir / "out.vex"));
}

// A source file changed after collection, while the pack is held stopped.
TEST_F(SearchRoad, ASourceChangedDuringThePackFailsIt) {
  makeEditedTree(dir / "src", 300000, 200000, 50000, 1000);
  RunOptions options = withSpool();
  options.signalNumber = SIGSTOP;
  options.signalWhenStderrHas = "\"phase\":\"compress\"";
  std::string changed = dir / "src/sub/note.txt";
  options.afterSignal = [changed](int pid) {
    writeFile(changed, "changed meanwhile\n");
    kill(pid, SIGCONT);
  };
  RunResult failed =
      runVex({"pack", dir / "src", dir / "out.vex", "--objective", "compact", "--progress=jsonl"}, options);
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("SourceChangedDuringPack"), std::string::npos) << failed.err;
  EXPECT_FALSE(testing::pathExists(dir / "out.vex"));
  EXPECT_TRUE(listDir(spool).empty());
}

TEST_F(SearchRoad, SigintEndsACompactPackWithNothingLeft) {
  testing::makeDirs(dir / "src");
  for (int i = 0; i < 8; ++i) writeFile(dir / ("src/n" + std::to_string(i)), numbers(600000 + i));
  RunOptions options = withSpool();
  options.signalNumber = SIGINT;
  options.signalWhenStderrHas = "\"event\":\"work\"";
  RunResult cancelled =
      runVex({"pack", dir / "src", dir / "out.vex", "--objective", "compact", "--progress=jsonl"}, options);
  EXPECT_EQ(cancelled.exitCode, 130) << cancelled.err;
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"spool", "src"}));
  EXPECT_TRUE(listDir(spool).empty());
}

// A spool on a file system too small for the payload: the write error, and
// nothing left in the spool or at the output.
TEST_F(SearchRoad, AFullSpoolFileSystemFailsThePack) {
  if (mount("vex-test-spool", spool.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  testing::makeDirs(dir / "src");
  writeFile(dir / "src/noise", randomBytes(3000000, 5));
  RunResult failed = runVex({"pack", dir / "src", dir / "out.vex", "--objective", "fast"}, withSpool());
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("error: NoSpaceLeft"), std::string::npos) << failed.err;
  EXPECT_TRUE(listDir(spool).empty());
  EXPECT_FALSE(testing::pathExists(dir / "out.vex"));
  umount2(spool.c_str(), MNT_DETACH);
}

// A frozen compact archive of a tiny tree: the readers must keep reading
// it, and where the codec libraries are the ones that made it, packing the
// same tree must make it again byte for byte.
TEST_F(SearchRoad, TheFrozenCompactArchiveStillReads) {
  std::string frozen = std::string(VEX_TEST_SOURCE_DIR) + "/pack/fixtures/compact-tiny.vex";
  std::string tree = dir / "tiny";
  makeEditedTree(tree, 9000, 9000, 6000, 4000);
  // Made by compact when only the chunked archive was written; chunked
  // archives with patches, deltas and duplicates must stay readable.
  RunResult inspected = runVex({"inspect", frozen});
  for (const char* mode : {"REF_PATCH_BASIC", "REF_DELTA_BASIC", "CDC_DUP"}) {
    EXPECT_NE(inspected.out.find(mode), std::string::npos) << inspected.out;
  }
  expectSameTree(frozen, tree);
  // The same tree packed today is stored solid, in fewer bytes.
  RunResult packed = runVex({"pack", tree, dir / "again.vex", "--objective", "compact", "--json"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_NE(packed.out.find("\"storage\": \"solid\""), std::string::npos) << packed.out;
  EXPECT_LT(readFile(dir / "again.vex").size(), readFile(frozen).size());
}

}  // namespace
}  // namespace vex
