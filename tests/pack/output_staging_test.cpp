/*
 * Checks how the staging file for an output is created and where, and how the output path is
 * checked against the sources. Each staging test pins the output's directory with OutputPlace::pin
 * and then calls createStagingFile on that place, so naming, retry limits and the removal of
 * directories made on failed runs are all seen through that pair. The place is also asked later
 * whether the path still reaches the directory it pinned. The last tests call
 * canonicalExistingPath and checkOutsideSources directly on trees built with links.
 */
#include "core/output_staging.h"
#include "core/output_place.h"
#include "pack/source_output_conflict.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "core/system_fd.h"
#include "source_fixture.h"
#include "support/fault_injector.h"

namespace vex {
namespace {

using testing::InjectedIo;
using testing::listDir;
using Strings = std::vector<std::string>;

// True only for "." + base + ".vex-stage-" followed by exactly 16 lowercase hex digits; for base
// "a.vex" the prefix is ".a.vex.vex-stage-".
bool isStageNameFor(std::string_view name, std::string_view base) {
  std::string prefix = "." + std::string(base) + ".vex-stage-";
  // The length test comes first, so the prefix compare and the digit loop only see names of the
  // right size.
  if (name.size() != prefix.size() + 16 || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::strchr("0123456789abcdef", c)) return false;
  }
  return true;
}

// Both members must be set in order: a failed pin returns before `place` is touched.
class Staging : public testing::SourceTest {
 protected:
  // The place goes to `place`, which the caller declares after the io it
  // was made with, so that its handles close through a live io.
  Result<StagingFile> stage(std::unique_ptr<OutputPlace>& place, const SystemIo& io, std::string_view output) {
    // VEX_TRY returns pin's error at once, so createStagingFile is only reached with a pinned
    // place.
    place = std::make_unique<OutputPlace>(VEX_TRY(OutputPlace::pin(io, output)));
    return createStagingFile(io, *place);
  }
};

TEST_F(Staging, CreatesMissingDirectoriesAndAPrivateNameBesideTheOutput) {
  std::unique_ptr<OutputPlace> place;
  // Neither "out" nor "out/new" exists yet; both are made on the way.
  auto staged = stage(place, io_, path("out/new/archive.vex"));
  ASSERT_TRUE(staged.ok()) << errorName(staged.error());
  // Takes ownership of the descriptor so it is closed through io_ when the test ends.
  SystemFd fd(io_, staged->fd);
  EXPECT_FALSE(staged->closed);
  Strings names = listDir(path("out/new"));
  // Only the staging file was made; the output name itself is not created.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(isStageNameFor(names[0], "archive.vex")) << names[0];
  EXPECT_EQ(staged->name, names[0]);
  EXPECT_EQ(staged->path, path("out/new/" + names[0]));
  struct stat st {};
  ASSERT_EQ(::stat(staged->path.c_str(), &st), 0);
  // umask can only be read by setting it, so the old mask is put back on the next line.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file is created with 0666 less the process umask; with umask 022 that gives 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_TRUE(io_.writeAll(fd.get(), "VEX0").ok());
}

TEST_F(Staging, SixteenTakenNamesExhaustTheAttemptsAndLeaveNothing) {
  InjectedIo injected;
  const SystemIo io = injected.io();
  std::unique_ptr<OutputPlace> place;
  int draws = 0;
  // Every draw fills the buffer with the same byte, so every attempt proposes the same name, the
  // one made taken below.
  injected.randomBytes = [&draws](void* buffer, size_t length) -> Status {
    ++draws;
    std::memset(buffer, 0xab, length);
    return {};
  };
  file(".a.vex.vex-stage-abababababababab", "taken");
  EXPECT_EQ(stage(place, io, path("a.vex")).error(), ErrorCode::TemporaryPathExhausted);
  // The name is tried 16 times and no more before TemporaryPathExhausted is returned.
  EXPECT_EQ(draws, 16);
  // The failed run leaves only the file that was already there.
  EXPECT_EQ(listDir(dir_.path()), Strings{".a.vex.vex-stage-abababababababab"});
}

TEST_F(Staging, OtherFailuresAreReturnedAtOnce) {
  testing::FaultInjector injected;
  const SystemIo io = injected.io();
  std::unique_ptr<OutputPlace> place;
  // Every file creation fails; the walk's opens go through.
  injected.setRule([](const testing::IoCall& call) -> std::optional<int> {
    // Only opens that create fail, so the directory walk still succeeds and the failure comes from
    // the file creation.
    if (call.op == testing::IoOp::OpenAt && call.options->create) return EACCES;
    return std::nullopt;
  });
  // EACCES from the creation comes back as AccessDenied, with no further attempts.
  EXPECT_EQ(stage(place, io, path("a.vex")).error(), ErrorCode::AccessDenied);
  // Directories made on the way are taken back; one that already held something stays.
  mkdir("kept");
  // "kept" exists, "new" and "deeper" are made by this run before the creation fails.
  EXPECT_EQ(stage(place, io, path("kept/new/deeper/a.vex")).error(), ErrorCode::AccessDenied);
  // Both made directories are removed again, and "kept", which existed before, stays.
  EXPECT_EQ(listDir(path("kept")), Strings{});
  file("plain");
  // A regular file where a directory is needed gives NotDir; this call uses io_, not the failing
  // one.
  EXPECT_EQ(stage(place, io_, path("plain/a.vex")).error(), ErrorCode::NotDir);
}

TEST_F(Staging, TheOutputsDirectoryIsResolvedAsAnyPathIs) {
  mkdir("real");
  symlink("real", "alias");
  struct Case {
    const char* output;
    const char* directory;  // where the staging file is made
  } cases[] = {
      {"alias/a.vex", "real"},
      {"alias/new/a.vex", "real/new"},
      // ".." goes up from where a link led: "alias/.." is the test's directory.
      {"alias/../beside/a.vex", "beside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::unique_ptr<OutputPlace> place;
    // The staging file is made in the directory the output path resolves to, not beside the link.
    auto staged = stage(place, io_, path(c.output));
    ASSERT_TRUE(staged.ok()) << errorName(staged.error());
    SystemFd fd(io_, staged->fd);
    EXPECT_EQ(listDir(path(c.directory)), Strings{staged->name});
    // Nothing changed after pinning, so the path still reaches the held directory.
    EXPECT_TRUE(place->checkStillReached().ok());
    // Removed so the next case's listing of the same directory sees only its own staging file.
    ASSERT_EQ(::unlink(path(std::string(c.directory) + "/" + staged->name).c_str()), 0);
  }
  // A path that leads elsewhere by the time of publication no longer reaches the directory held.
  std::unique_ptr<OutputPlace> place;
  auto late = stage(place, io_, path("alias/late.vex"));
  ASSERT_TRUE(late.ok()) << errorName(late.error());
  SystemFd lateFd(io_, late->fd);
  mkdir("other");
  // "alias" is pointed at "other" after the place was pinned on "real".
  ASSERT_EQ(::unlink(path("alias").c_str()), 0);
  symlink("other", "alias");
  EXPECT_EQ(place->checkStillReached().error(), ErrorCode::DestinationChanged);
}

TEST_F(Staging, CanonicalPathIsTheNearestExistingDirectoryWithoutLinks) {
  mkdir("real");
  symlink("real", "alias");
  // "missing/deeper" does not exist, so the result is "alias" with its link resolved, which is
  // "real".
  auto canonical = canonicalExistingPath(io_, path("alias/missing/deeper"));
  ASSERT_TRUE(canonical.ok());
  char resolved[4096];
  // Compared with realpath so that links in the temporary directory's own path are resolved too.
  ASSERT_NE(::realpath(path("real").c_str(), resolved), nullptr);
  EXPECT_EQ(*canonical, resolved);
  // The root is its own canonical path.
  EXPECT_EQ(*canonicalExistingPath(io_, "/"), "/");
}

class OutsideSources : public testing::SourceTest {
 protected:
  Status positional(std::string_view target, std::string_view source) {
    // A positional source: the source path itself, with no selectors.
    return checkOutsideSources(io_, target, source, SourceSelection{source, {}, false});
  }
  Status base(std::string_view target, std::string_view base, std::vector<std::string_view> selectors) {
    // A base with selectors; the output is tested against what the selectors pick below the base.
    return checkOutsideSources(io_, target, base, SourceSelection{base, std::move(selectors), true});
  }
};

TEST_F(OutsideSources, TargetsInsideASourceDirectoryAreRefused) {
  mkdir("data");
  mkdir("data/src");
  mkdir("data/src/sub");
  mkdir("data/src2");
  file("data/file");
  symlink("src", "data/via-link");
  struct Case {
    std::string target;
    std::string source;
    ErrorCode expected;
  } cases[] = {
      {path("data/src/sub/a.vex"), path("data/src"), ErrorCode::SourceOutputConflict},
      {path("data/src/a.vex"), path("data/src"), ErrorCode::SourceOutputConflict},
      {path("data/src/new/dir/a.vex"), path("data/src"), ErrorCode::SourceOutputConflict},
      {path("data/via-link/sub/a.vex"), path("data/src"), ErrorCode::SourceOutputConflict},
      {path("data/src2/a.vex"), path("data/src"), ErrorCode::None},
      {path("data/a.vex"), path("data/src"), ErrorCode::None},
      {path("data/a.vex"), path("data/file"), ErrorCode::None},
      {path("data/a.vex"), path("data/missing"), ErrorCode::None},
  };
  // "via-link" resolves to "src", so it conflicts; "src2" shares a prefix with "src" but is a
  // sibling, and a file or missing source holds no tree.
  for (const Case& c : cases) EXPECT_EQ(positional(c.target, c.source).error(), c.expected) << c.target;
}

TEST_F(OutsideSources, SelectorsBelowTheBase) {
  mkdir("base");
  mkdir("base/dir");
  file("base/file");
  symlink("dir", "base/link");
  // The "dir" selector is a directory that holds the output.
  EXPECT_EQ(base(path("base/dir/a.vex"), path("base"), {"file", "dir"}).error(), ErrorCode::SourceOutputConflict);
  // "." selects the base itself, so any output below the base conflicts.
  EXPECT_EQ(base(path("base/a.vex"), path("base"), {"."}).error(), ErrorCode::SourceOutputConflict);
  // A selector naming a file or a link is never a conflict.
  EXPECT_TRUE(base(path("base/a.vex"), path("base"), {"file", "link"}).ok());
  EXPECT_TRUE(base(path("base/dir/a.vex"), path("base"), {"file", "link"}).ok());
}

TEST_F(OutsideSources, ALinkedBaseAndTheRootStillHoldTheirTrees) {
  mkdir("real");
  symlink("real", "base");
  // The base is a link; the tree it leads to is the one checked, so "real/a.vex" is inside it.
  EXPECT_EQ(base(path("real/a.vex"), path("base"), {"."}).error(), ErrorCode::SourceOutputConflict);
  // With the root as base and ".", every path is inside the sources.
  EXPECT_EQ(base(path("a.vex"), "/", {"."}).error(), ErrorCode::SourceOutputConflict);
}

}  // namespace
}  // namespace vex
