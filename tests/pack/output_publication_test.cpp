// An archive is published in the directory its output path led to when the
// run began, and only while the path still leads there; with --overwrite
// nothing but a regular file is ever replaced, whatever is put in its place
// at the last moment.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <algorithm>

#include <memory>
#include <optional>

#include "container/archive_writer.h"
#include "core/output_place.h"
#include "core/output_staging.h"
#include "core/residual_workspace.h"
#include "source_fixture.h"
#include "support/fault_injector.h"

namespace vex {
namespace {

using testing::listDir;
using testing::readFile;
using Strings = std::vector<std::string>;

// Runs a shell command in `directory`; its exit status.
int shellIn(const std::string& directory, const char* command) {
  testing::RunOptions options;
  options.workingDirectory = directory;
  return testing::runProgram({"sh", "-c", command}, options).exitCode;
}

class OutputPublication : public testing::SourceTest {
 protected:
  // A staging file for `output` holding `content`, as the pack run leaves
  // it for publication; the commit states say so.
  // The place goes to `place`, which the caller declares after the io it
  // was made with, so that its handles close through a live io.
  StagingFile staged(std::unique_ptr<OutputPlace>& place, const SystemIo& io, std::string_view output,
                     std::string_view content) {
    auto pinned = OutputPlace::pin(io, output);
    EXPECT_TRUE(pinned.ok()) << errorName(pinned.error());
    place = std::make_unique<OutputPlace>(std::move(*pinned));
    auto staging = createStagingFile(io, *place);
    EXPECT_TRUE(staging.ok()) << errorName(staging.error());
    EXPECT_TRUE(io.writeAll(staging->fd, content).ok());
    states_.publication = Publication::NotCommitted;
    return std::move(*staging);
  }
  void expectStates(Publication publication, Cleanup cleanup, Durability durability) {
    EXPECT_EQ(states_.publication, publication);
    EXPECT_EQ(states_.cleanup, cleanup);
    EXPECT_EQ(states_.durability, durability);
  }

  CommitStates states_;
};

TEST_F(OutputPublication, APathThatNoLongerLeadsToTheDirectoryPublishesNothing) {
  const char* changes[] = {
      "mv out moved && mkdir out",                         // moved away, another directory in its place
      "mkdir other && mv out moved && ln -s other out",    // moved away, a link elsewhere in its place
  };
  for (const char* change : changes) {
    SCOPED_TRACE(change);
    testing::TempDir run;
    states_ = CommitStates{};
    std::unique_ptr<OutputPlace> place;
    StagingFile staging = staged(place, io_, run / "out/a.vex", "archive");
    ASSERT_EQ(shellIn(run.path(), change), 0);
    EXPECT_EQ(publishArchive(io_, staging, false, states_).error(), ErrorCode::DestinationChanged);
    discardTemporaryOutput(io_, staging, states_);
    expectStates(Publication::NotCommitted, Cleanup::Complete, Durability::NotPromised);
    // The staging file went from the directory it was made in, wherever
    // that is now, and nothing reached the path.
    EXPECT_EQ(listDir(run / "moved"), Strings{});
    EXPECT_FALSE(testing::pathExists(run / "out/a.vex"));
  }
}

TEST_F(OutputPublication, APathThatStillLeadsToTheDirectoryThroughALinkPublishes) {
  std::unique_ptr<OutputPlace> place;
  StagingFile staging = staged(place, io_, path("out/a.vex"), "archive");
  ASSERT_EQ(shellIn(dir_.path(), "mv out moved && ln -s moved out"), 0);
  ASSERT_TRUE(publishArchive(io_, staging, false, states_).ok());
  expectStates(Publication::Committed, Cleanup::Complete, Durability::Synchronized);
  EXPECT_EQ(readFile(path("moved/a.vex")), "archive");
}

// Just before the swap, whatever `command` puts there takes the output's
// place: the look before it saw the regular file that stood there.
void replacedBeforeTheSwap(testing::FaultInjector& injected, std::string directory, std::string command) {
  injected.setRule([directory, command, done = false](const testing::IoCall& call) mutable -> std::optional<int> {
    if (call.op != testing::IoOp::RenameExchange || done) return std::nullopt;
    done = true;
    EXPECT_EQ(shellIn(directory, ("rm a.vex && " + command).c_str()), 0);
    return std::nullopt;
  });
}

TEST_F(OutputPublication, OverwriteReplacesOnlyTheRegularFileItSwapsOut) {
  struct Case {
    const char* putInPlace;  // what stands at the output when the swap comes
    ErrorCode expected;
  };
  const Case cases[] = {
      {"echo newer > a.vex", ErrorCode::None},
      {"ln -s elsewhere/target a.vex", ErrorCode::UnsafeDestination},
      {"mkdir a.vex", ErrorCode::OutputPathConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.putInPlace);
    testing::TempDir run;
    testing::makeDirs(run / "elsewhere");
    testing::writeFile(run / "elsewhere/target", "not to be touched");
    testing::writeFile(run / "a.vex", "old");
    testing::FaultInjector injected;
    const SystemIo io = injected.io();
    replacedBeforeTheSwap(injected, run.path(), c.putInPlace);
    states_ = CommitStates{};
    std::unique_ptr<OutputPlace> place;
    StagingFile staging = staged(place, io, run / "a.vex", "new archive");
    auto published = publishArchive(io, staging, true, states_);
    if (c.expected == ErrorCode::None) {
      ASSERT_TRUE(published.ok()) << errorName(published.error());
      EXPECT_EQ(readFile(run / "a.vex"), "new archive");
      expectStates(Publication::Committed, Cleanup::Complete, Durability::Synchronized);
    } else {
      EXPECT_EQ(published.error(), c.expected);
      discardTemporaryOutput(io, staging, states_);
      expectStates(Publication::NotCommitted, Cleanup::Complete, Durability::NotPromised);
      // What was swapped in is back at the output, untouched.
      struct stat back {};
      ASSERT_EQ(::lstat((run / "a.vex").c_str(), &back), 0);
      EXPECT_EQ(S_ISLNK(back.st_mode), c.expected == ErrorCode::UnsafeDestination);
    }
    EXPECT_EQ(readFile(run / "elsewhere/target"), "not to be touched");
    EXPECT_EQ(listDir(run.path()), (Strings{"a.vex", "elsewhere"}));
  }
}

// The cleanup warning's record of what stays under a private name; empty when none.
std::string takeNotedResidue() {
  ResidualWorkspace residual;
  takeNotedResidualPrivateData(residual);
  return residual.present ? residual.path : std::string();
}

TEST_F(OutputPublication, AStrangerThatCannotBeSwappedBackIsLeftAloneAndNamed) {
  testing::FaultInjector injected;
  const SystemIo io = injected.io();
  file("a.vex", "old");
  int exchanges = 0;
  const std::string directory = dir_.path();
  injected.setRule([&exchanges, directory](const testing::IoCall& call) -> std::optional<int> {
    if (call.op != testing::IoOp::RenameExchange) return std::nullopt;
    if (++exchanges == 1) {
      EXPECT_EQ(shellIn(directory, "rm a.vex && ln -s elsewhere a.vex"), 0);
    }
    if (exchanges == 2) return EIO;
    return std::nullopt;
  });
  std::unique_ptr<OutputPlace> place;
  StagingFile staging = staged(place, io, path("a.vex"), "new archive");
  (void)takeNotedResidue();
  EXPECT_EQ(publishArchive(io, staging, true, states_).error(), ErrorCode::UnsafeDestination);
  discardTemporaryOutput(io, staging, states_);
  // The archive stands at the output; the link under the private name was
  // not removed, and the cleanup warning names it.
  expectStates(Publication::Committed, Cleanup::Incomplete, Durability::NotPromised);
  EXPECT_EQ(readFile(path("a.vex")), "new archive");
  char target[64] = {};
  EXPECT_GT(::readlink(path(staging.name).c_str(), target, sizeof(target) - 1), 0);
  EXPECT_STREQ(target, "elsewhere");
  EXPECT_EQ(takeNotedResidue(), staging.path);
}

// When the private name cannot be looked at, what came out of the output
// goes back; the report gives the failed look, not a change by another
// process, and the archive that cannot be told apart stays, named.
TEST_F(OutputPublication, APrivateNameThatCannotBeLookedAtGivesTheOldFileBack) {
  testing::FaultInjector injected;
  const SystemIo io = injected.io();
  file("a.vex", "old");
  std::unique_ptr<OutputPlace> place;
  StagingFile staging = staged(place, io, path("a.vex"), "new archive");
  const std::string privateName = staging.name;
  injected.setRule([&privateName](const testing::IoCall& call) -> std::optional<int> {
    if (call.op == testing::IoOp::StatAt && call.path == privateName) return EIO;
    return std::nullopt;
  });
  (void)takeNotedResidue();
  EXPECT_EQ(publishArchive(io, staging, true, states_).error(), ErrorCode::InputOutput);
  discardTemporaryOutput(io, staging, states_);
  expectStates(Publication::NotCommitted, Cleanup::Incomplete, Durability::NotPromised);
  EXPECT_EQ(readFile(path("a.vex")), "old");
  EXPECT_EQ(readFile(path(privateName)), "new archive");
  EXPECT_EQ(takeNotedResidue(), staging.path);
}

// Another process keeps exchanging the output with a FIFO beside it while
// --overwrite publishes: at every pair of moments one exchange may come.
// Whatever the moments, the reported state is what stands on disk, and
// nothing the user had is hidden under a private name without being named.
TEST_F(OutputPublication, ExchangesByAnotherProcessNeverMakeTheReportUntrue) {
  constexpr int kMoments = 16;
  std::vector<std::vector<int>> schedules;
  for (int first = 1; first <= kMoments; ++first) {
    schedules.push_back({first});
    for (int second = first + 1; second <= kMoments; ++second) schedules.push_back({first, second});
  }
  for (const std::vector<int>& schedule : schedules) {
    SCOPED_TRACE(::testing::PrintToString(schedule));
    testing::TempDir run;
    testing::writeFile(run / "out.vex", "old");
    ASSERT_EQ(::mkfifo((run / "alt").c_str(), 0600), 0);
    testing::FaultInjector injected;
    const SystemIo io = injected.io();
    states_ = CommitStates{};
    std::unique_ptr<OutputPlace> place;
    StagingFile staging = staged(place, io, run / "out.vex", "new archive");
    (void)takeNotedResidue();
    int moment = 0;
    const std::string output = run / "out.vex";
    const std::string alt = run / "alt";
    injected.setRule([&](const testing::IoCall&) -> std::optional<int> {
      ++moment;
      if (std::find(schedule.begin(), schedule.end(), moment) != schedule.end()) {
        EXPECT_EQ(::syscall(SYS_renameat2, AT_FDCWD, output.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE), 0);
      }
      return std::nullopt;
    });
    if (!publishArchive(io, staging, true, states_)) discardTemporaryOutput(io, staging, states_);
    injected.setRule(nullptr);
    const std::string named = takeNotedResidue();

    // Where each of the three entries stands now.
    std::string archiveAt, oldAt, fifoAt;
    for (const std::string& name : listDir(run.path())) {
      struct stat st {};
      ASSERT_EQ(::lstat((run / name).c_str(), &st), 0);
      std::string& slot = S_ISFIFO(st.st_mode) ? fifoAt : readFile(run / name) == "old" ? oldAt : archiveAt;
      EXPECT_TRUE(slot.empty()) << name;
      slot = name;
      if (name != "out.vex" && name != "alt") {
        EXPECT_EQ(name, staging.name);
        EXPECT_EQ(named, run / name) << "left under a private name without being named";
        EXPECT_EQ(states_.cleanup, Cleanup::Incomplete);
      }
    }
    const bool archiveVisible = archiveAt == "out.vex" || archiveAt == "alt";
    switch (states_.publication) {
      case Publication::Committed: EXPECT_TRUE(archiveVisible) << archiveAt; break;
      case Publication::NotCommitted: EXPECT_FALSE(archiveVisible) << archiveAt; break;
      case Publication::Unknown: break;
      case Publication::NotStarted: ADD_FAILURE() << "publication not started"; break;
    }
    EXPECT_FALSE(fifoAt.empty());
    // The old file goes only when the new archive took its place.
    if (oldAt.empty()) {
      EXPECT_EQ(states_.publication, Publication::Committed);
    }
    if (named.empty()) {
      EXPECT_EQ(states_.cleanup, Cleanup::Complete);
    }
  }
}

}  // namespace
}  // namespace vex
