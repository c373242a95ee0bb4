#include "unpack/stage_directory.h"

#include <sys/stat.h>

#include "core/pinned_directory.h"
#include "unpack_fixture.h"

namespace vex {
namespace {

using testing::listDir;
using testing::pathExists;
using Strings = std::vector<std::string>;

class Stage : public testing::UnpackTest {
 protected:
  void SetUp() override {
    UnpackTest::SetUp();
    mkdir("holder");
    holder_ = pinDirectory(io_, AT_FDCWD, path("holder")).take();
  }
  SystemFd holder_;
};

TEST_F(Stage, APublishedStageTakesTheDestinationsNameOnlyWhileItIsFree) {
  StageDirectory stage(io_);
  ASSERT_TRUE(stage.create(holder_.get(), "out").ok());
  EXPECT_EQ(stage.name().rfind(".out.vex-stage-", 0), 0u) << stage.name();
  EXPECT_EQ(lstatOf("holder/" + stage.name()).st_mode & 07777, 0700u);
  ASSERT_EQ(::mkdirat(stage.fd(), "inside", 0755), 0);

  // Someone else made the destination meanwhile: it stays theirs.
  mkdir("holder/out");
  file("holder/out/theirs");
  EXPECT_EQ(stage.publish("out").error(), ErrorCode::DestinationChanged);
  EXPECT_EQ(listDir(path("holder/out")), Strings{"theirs"});
  EXPECT_TRUE(stage.remove());
  EXPECT_EQ(listDir(path("holder")), Strings{"out"});

  StageDirectory second(io_);
  ASSERT_TRUE(second.create(holder_.get(), "new").ok());
  ASSERT_TRUE(second.publish("new").ok());
  EXPECT_TRUE(S_ISDIR(lstatOf("holder/new").st_mode));
  EXPECT_EQ(listDir(path("holder")), (Strings{"new", "out"}));
}

TEST_F(Stage, AStageWhoseNameWasTakenOverIsNeitherPublishedNorRemovedByName) {
  StageDirectory stage(io_);
  ASSERT_TRUE(stage.create(holder_.get(), "out").ok());
  ASSERT_EQ(::mkdirat(stage.fd(), "inside", 0755), 0);
  ASSERT_EQ(::renameat(holder_.get(), stage.name().c_str(), holder_.get(), "moved"), 0);
  mkdir("elsewhere");
  symlink("../elsewhere", "holder/" + stage.name());

  EXPECT_EQ(stage.publish("out").error(), ErrorCode::DestinationChanged);
  EXPECT_FALSE(stage.remove());
  // The stage was emptied through its handle wherever it went; the link
  // and what it leads to are as they were.
  EXPECT_TRUE(listDir(path("holder/moved")).empty());
  EXPECT_TRUE(S_ISLNK(lstatOf("holder/" + stage.name()).st_mode));
  EXPECT_TRUE(listDir(path("elsewhere")).empty());
  EXPECT_FALSE(pathExists(path("holder/out")));
}

// A stage a thousand directories deep, with closed directories, files on
// the way and a link to a directory outside, is removed whole through a
// few handles, and nothing the link leads to is touched.
TEST_F(Stage, ADeepStageIsRemovedThroughAFewHandles) {
  mkdir("outside");
  file("outside/kept", "theirs");
  testing::DescriptorPeak peak;
  const SystemIo io = peak.io();
  StageDirectory stage(io);
  ASSERT_TRUE(stage.create(holder_.get(), "out").ok());
  const std::string top = "holder/" + stage.name();
  std::string chain = top;
  for (int i = 0; i < 1000; ++i) {
    chain += "/d";
    mkdir(chain);
    if (i % 100 == 0) file(chain + "-file", "x");
  }
  symlink(path("outside"), chain + "/link");
  mkdir(chain + "/wide");
  for (int i = 0; i < 20; ++i) file(chain + "/wide/f" + std::to_string(i));
  for (size_t end = chain.size(); end > top.size(); end -= 2) {
    ASSERT_EQ(::chmod(path(chain.substr(0, end)).c_str(), end % 4 ? 0500 : 0), 0);
  }
  const size_t before = testing::openDescriptors();
  EXPECT_TRUE(stage.remove());
  EXPECT_LT(peak.peak(), before + 8);
  EXPECT_EQ(testing::openDescriptors(), before);
  EXPECT_TRUE(listDir(path("holder")).empty());
  EXPECT_EQ(listDir(path("outside")), Strings{"kept"});
}

TEST_F(Stage, ParentsMadeForTheDestinationGoAgainWhileEmpty) {
  const std::string destination = path("holder/a/b/out");
  PinnedDestination pinned = pinDestination(io_, destination).take();
  ASSERT_EQ(pinned.missing, (std::vector<std::string_view>{"a", "b", "out"}));
  DestinationParents parents(io_);
  ASSERT_TRUE(parents.make(pinned).ok());
  EXPECT_TRUE(S_ISDIR(lstatOf("holder/a/b").st_mode));
  EXPECT_TRUE(checkStillLeadsTo(io_, path("holder/a/b"), parents.holder()).ok());
  parents.takeBack();
  EXPECT_TRUE(listDir(path("holder")).empty());

  // A parent someone else put something in stays, with those above it; a
  // link in the way of a parent refuses the destination.
  PinnedDestination again = pinDestination(io_, destination).take();
  DestinationParents kept(io_);
  ASSERT_TRUE(kept.make(again).ok());
  file("holder/a/b/theirs");
  kept.takeBack();
  EXPECT_EQ(listDir(path("holder/a/b")), Strings{"theirs"});

  // (The link appears between the walk and the making of the parent.)
  mkdir("elsewhere");
  const std::string throughLink = path("holder/y/out");
  PinnedDestination linked = pinDestination(io_, throughLink).take();
  symlink("../elsewhere", "holder/y");
  DestinationParents refused(io_);
  EXPECT_EQ(refused.make(linked).error(), ErrorCode::UnsafeDestination);
  EXPECT_TRUE(listDir(path("elsewhere")).empty());
}

}  // namespace
}  // namespace vex
