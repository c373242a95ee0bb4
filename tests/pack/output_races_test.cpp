// Packs run as root into a directory that someone else swaps for a link
// while they run. Whenever the swap comes, no archive and no staging file
// ever lands anywhere but in that directory; a run either succeeds or
// refuses. The race is bounded and needs no luck to pass: a run that
// happens not to meet the swap passes as well.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/path_swapper.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::expectSucceededOrRefused;
using testing::listDir;
using testing::readFile;
using testing::RunResult;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;
using Strings = std::vector<std::string>;

TEST(PackOutputRaces, AParentSwappedForALinkNeverRedirectsAPack) {
  TempDir dir;
  testing::makeDirs(dir / "src/docs");
  writeFile(dir / "src/docs/a.txt", "alpha alpha alpha beta\n");
  writeFile(dir / "src/b.bin", std::string(70000, 'b'));
  // base/a is the real directory; base/link leads to the decoy, which holds
  // an archive of the same name too, so a run misled through the link would
  // find its way and --overwrite would replace it.
  testing::makeDirs(dir / "base/a");
  testing::makeDirs(dir / "base/decoy");
  writeFile(dir / "base/a/kept.vex", "an older archive");
  writeFile(dir / "base/decoy/kept.vex", "the decoy's own");
  ASSERT_EQ(::symlink("decoy", (dir / "base/link").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::lstat((dir / "base/decoy/kept.vex").c_str(), &before), 0);

  constexpr int kRuns = 50;
  {
    testing::Swapper swapper(dir / "base/a", dir / "base/link");
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(i);
      // Both roads publish through the same steps; a few runs take the
      // slower one's writers.
      const std::string objective = i % 10 == 5 ? "fast" : "ultrafast";
      const std::string output =
          i % 5 == 0 ? dir / "base/a/kept.vex" : dir / ("base/a/out" + std::to_string(i) + ".vex");
      expectSucceededOrRefused(runVex({"pack", dir / "src", output, "--objective", objective, "--overwrite"}));
    }
  }
  struct stat real {};
  ASSERT_EQ(::lstat((dir / "base/a").c_str(), &real), 0);
  ASSERT_TRUE(S_ISDIR(real.st_mode));
  EXPECT_EQ(listDir(dir / "base/decoy"), Strings{"kept.vex"});
  EXPECT_EQ(readFile(dir / "base/decoy/kept.vex"), "the decoy's own");
  struct stat after {};
  ASSERT_EQ(::lstat((dir / "base/decoy/kept.vex").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(listDir(dir / "base"), (Strings{"a", "decoy", "link"}));
  // What did arrive is whole, and nothing private is left beside it.
  for (const std::string& name : listDir(dir / "base/a")) {
    EXPECT_EQ(name.find(".vex-stage-"), std::string::npos) << name;
    if (name == "kept.vex" && readFile(dir / "base/a/kept.vex") == "an older archive") continue;
    RunResult tested = runVex({"test", dir / ("base/a/" + name)});
    EXPECT_EQ(tested.exitCode, 0) << name << tested.err;
  }
}

}  // namespace
}  // namespace vex
