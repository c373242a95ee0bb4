// Packs run as root into a directory that someone else swaps for a link
// while they run. The path leads to the directory or, through the link, to
// the decoy, and whenever the swap comes, an archive lands whole in one of
// the two or nowhere, and no staging file is left anywhere; a run either
// succeeds or refuses. The race is bounded and needs no luck to pass: a run
// that happens not to meet the swap passes as well.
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

TEST(PackOutputRaces, AParentSwappedForALinkNeverStrandsAnArchive) {
  TempDir dir;
  testing::makeDirs(dir / "src/docs");
  writeFile(dir / "src/docs/a.txt", "alpha alpha alpha beta\n");
  writeFile(dir / "src/b.bin", std::string(70000, 'b'));
  // base/a is the real directory; base/link leads to the decoy, which holds
  // an archive of the same name too, which --overwrite through the link
  // may replace, but only with a whole archive.
  testing::makeDirs(dir / "base/a");
  testing::makeDirs(dir / "base/decoy");
  writeFile(dir / "base/a/kept.vex", "an older archive");
  writeFile(dir / "base/decoy/kept.vex", "the decoy's own");
  ASSERT_EQ(::symlink("decoy", (dir / "base/link").c_str()), 0);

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
  EXPECT_EQ(listDir(dir / "base"), (Strings{"a", "decoy", "link"}));
  // What did arrive is whole, and nothing private is left beside it.
  for (const std::string& directory : {dir / "base/a", dir / "base/decoy"}) {
    for (const std::string& name : listDir(directory)) {
      EXPECT_EQ(name.find(".vex-stage-"), std::string::npos) << name;
      const std::string archive = directory + "/" + name;
      const std::string content = readFile(archive);
      if (name == "kept.vex" && (content == "an older archive" || content == "the decoy's own")) continue;
      RunResult tested = runVex({"test", archive});
      EXPECT_EQ(tested.exitCode, 0) << archive << tested.err;
    }
  }
}

}  // namespace
}  // namespace vex
