// Unpacks run as root into directories that someone else may change while
// they run. Whatever is swapped in, and whenever, nothing outside the
// destination is ever written or changed; a run either succeeds or refuses.
// The races are bounded and need no luck to pass: a run that happens not to
// meet the swap passes as well.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/path_swapper.h"
#include "unpack_e2e.h"

namespace vex {
namespace {

using namespace unpack_e2e;

using testing::expectSucceededOrRefused;
using testing::Swapper;

class HostileDestination : public UnpackCommand {};

TEST_F(HostileDestination, AnAncestorSwappedForALinkNeverRedirectsAnUnpack) {
  std::string archive = handMadeArchive(
      path("a.vex"), R"({"path":"d","type":"dir","mode":511},{"path":"d/f","type":"file","size":7,"chunks":[0]},)"
                     R"({"path":"g","type":"file","size":7,"chunks":[0]})");
  // base/a is the real directory; base/link leads to the decoy, which holds
  // a "dest" too, so a run misled through the link would find its way.
  makeDirs(path("base/a/dest"));
  makeDirs(path("base/decoy/dest"));
  ASSERT_EQ(::symlink("decoy", path("base/link").c_str()), 0);
  ASSERT_EQ(::chmod(path("base/decoy/dest").c_str(), 0700), 0);
  struct stat before = lstatOf(path("base/decoy/dest"));

  constexpr int kRuns = 25;
  {
    Swapper swapper(path("base/a"), path("base/link"));
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(i);
      expectSucceededOrRefused(runVex({"unpack", archive, path("base/a/dest"), "--overwrite"}));
      expectSucceededOrRefused(runVex({"unpack", archive, path("base/a/new" + std::to_string(i))}));
    }
  }
  ASSERT_TRUE(S_ISDIR(lstatOf(path("base/a")).st_mode));
  EXPECT_EQ(listDir(path("base/decoy")), Strings{"dest"});
  EXPECT_TRUE(listDir(path("base/decoy/dest")).empty());
  struct stat after = lstatOf(path("base/decoy/dest"));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(holdsPrivateNames(path("base")));
  // What did arrive is whole.
  for (const std::string& name : listDir(path("base/a"))) {
    if (listDir(path("base/a/" + name)).empty()) continue;
    EXPECT_EQ(listDir(path("base/a/" + name)), (Strings{"d", "g"})) << name;
    EXPECT_EQ(readFile(path("base/a/" + name + "/d/f")), "content") << name;
  }
}

TEST_F(HostileDestination, AStageSwappedForALinkByTheParentsOwnerChangesNothingOutside) {
  // The parent belongs to an unprivileged user, who renames the stage away
  // while files are being written into it and puts a link to a root-only
  // file in its place, with the unpack held stopped meanwhile. Files in one
  // directory are written without looking at the stage's path again.
  makeDirs(path("src"));
  for (int f = 0; f < 1000; ++f) writeFile(path("src/f" + std::to_string(f)), noise(2000, f));
  std::string archive = pack(path("src"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  makeDirs(path("secret"));
  ASSERT_EQ(::chmod(path("secret").c_str(), 0700), 0);
  writeFile(path("secret/victim"), "root only", 0600);
  makeDirs(path("parent"));
  ASSERT_EQ(::chown(path("parent").c_str(), 65534, 65534), 0);

  RunOptions held;
  held.signalNumber = SIGSTOP;
  held.signalWhenPathExists = path("parent/.out.vex-stage-*/src/f100");
  held.afterSignal = [&](int pid) {
    const std::string swap =
        "cd \"$1\" && for stage in .*.vex-stage-*; do [ -d \"$stage\" ] || continue; "
        "mv \"$stage\" moved && ln -s \"$2\" \"$stage\"; done";
    RunResult attack = runProgram({"sh", "-c", swap, "sh", path("parent"), path("secret/victim")}, asNobody());
    EXPECT_EQ(attack.exitCode, 0) << attack.err;
    ::kill(pid, SIGCONT);
  };
  RunResult run = runVex({"unpack", archive, path("parent/out")}, held);

  struct stat victim = lstatOf(path("secret/victim"));
  EXPECT_EQ(victim.st_mode & 07777, 0600u);
  EXPECT_EQ(victim.st_uid, 0u);
  EXPECT_EQ(readFile(path("secret/victim")), "root only");
  EXPECT_EQ(listDir(path("secret")), Strings{"victim"});
  EXPECT_EQ(listDir(dir_.path()), (Strings{"a.vex", "parent", "secret", "src"}));
  if (run.exitCode == 0) {
    // The stop came too late to meet the stage: the tree was published whole.
    EXPECT_TRUE(S_ISDIR(lstatOf(path("parent/out")).st_mode));
    EXPECT_TRUE(treesEqual(path("src"), path("parent/out/src")));
    return;
  }
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("error: DestinationChanged\n"), std::string::npos) << run.err;
  EXPECT_FALSE(pathExists(path("parent/out")));
  // The stage that was moved away was emptied through its own handle.
  if (pathExists(path("parent/moved"))) {
    EXPECT_TRUE(listDir(path("parent/moved")).empty());
  }
}

}  // namespace
}  // namespace vex
