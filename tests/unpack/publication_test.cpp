// The publication primitives: private names, rename without replacement and
// the parent directory flush.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/run_program.h"
#include "core/publication.h"

namespace vex {
namespace {

using namespace std::string_literals;
using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A file target and a non-empty directory target are both refused, and the old file keeps its
// content. An embedded NUL or a missing source gives WriteFailed. Moving a directory into its own
// subtree gives AtomicPublicationUnsupported. publishPath then moves "new" to "placed", so the
// listing no longer shows "new".
TEST(Publication, RenameNeverReplaces) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  writeFile(dir / "new", "new");
  writeFile(dir / "old", "old");
  testing::makeDirs(dir / "full/inside");
  EXPECT_EQ(renameNoReplace(io, AT_FDCWD, dir / "new", AT_FDCWD, dir / "old").error(), ErrorCode::PathAlreadyExists);
  EXPECT_EQ(renameNoReplace(io, AT_FDCWD, dir / "new", AT_FDCWD, dir / "full").error(), ErrorCode::PathAlreadyExists);
  EXPECT_EQ(readFile(dir / "old"), "old");
  // The s suffix makes a std::string, so the NUL and the "x" after it reach the function.
  EXPECT_EQ(renameNoReplace(io, AT_FDCWD, dir / "new\0x"s, AT_FDCWD, dir / "other").error(), ErrorCode::WriteFailed);
  EXPECT_EQ(renameNoReplace(io, AT_FDCWD, dir / "missing", AT_FDCWD, dir / "other").error(), ErrorCode::WriteFailed);
  EXPECT_EQ(renameNoReplace(io, AT_FDCWD, dir / "full", AT_FDCWD, dir / "full/inside/x").error(),
            ErrorCode::AtomicPublicationUnsupported)
      << "EINVAL: a directory into itself";
  ASSERT_TRUE(publishPath(io, AT_FDCWD, dir / "new", AT_FDCWD, dir / "placed").ok());
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"full", "old", "placed"}));
}

// A bare name's parent is ".", doubled and trailing slashes are dropped, and "//x" gives "/".
TEST(Publication, ParentDirectories) {
  struct Case {
    std::string path;
    std::string parent;
  };
  for (const Case& c : std::vector<Case>{{"tree", "."}, {"/x", "/"}, {"a/b", "a"}, {"a//b", "a"}, {"a/b/", "a"},
                                         {"/a/b/c", "/a/b"}, {"//x", "/"}, {"x/", "."}}) {
    EXPECT_EQ(parentDirectoryOf(c.path), c.parent) << c.path;
  }
  SystemIo io = SystemIo::posix();
  TempDir dir;
  // Existing parents pass, including "." for "tree" and "/" for "/x". An empty path, a NUL and a
  // missing parent fail.
  EXPECT_TRUE(syncParentDirectory(io, dir / "anything"));
  EXPECT_TRUE(syncParentDirectory(io, "/x"));
  EXPECT_TRUE(syncParentDirectory(io, "tree"));
  EXPECT_FALSE(syncParentDirectory(io, ""));
  EXPECT_FALSE(syncParentDirectory(io, "a\0b"s));
  EXPECT_FALSE(syncParentDirectory(io, dir / "missing/x"));
}

TEST(Publication, PrivateNames) {
  const std::string digits = "0123456789abcdef";
  // The long form is "." plus the name, ".vex-tmp-" and the suffix. A 229-byte name gives 1 + 229
  // + 9 + 16 = 255 bytes; at 230 bytes the name is dropped. The stage marker is two bytes longer,
  // so its cut-off is 227 bytes, and a true final argument forces the short form.
  EXPECT_EQ(formatTempName("a.txt", digits), ".a.txt.vex-tmp-" + digits);
  // The long form while it fits a directory entry, else the marker alone.
  const std::string fits(229, 'n');
  const std::string longer(230, 'n');
  EXPECT_EQ(formatTempName(fits, digits).size(), 255u);
  EXPECT_EQ(formatTempName(longer, digits), ".vex-tmp-" + digits);
  EXPECT_EQ(formatPrivateName(std::string(227, 's'), kStageMarker, digits).size(), 255u);
  EXPECT_EQ(formatPrivateName(std::string(228, 's'), kStageMarker, digits), ".vex-stage-" + digits);
  EXPECT_EQ(formatPrivateName("a", kStageMarker, digits, true), ".vex-stage-" + digits);

  SystemIo io = SystemIo::posix();
  auto suffix = drawNameSuffix(io);
  ASSERT_TRUE(suffix.ok());
  EXPECT_EQ(suffix->size(), 16u);
  EXPECT_EQ(suffix->find_first_not_of("0123456789abcdef"), std::string::npos);

  std::vector<std::string> tried;
  // Every name collides, so kPrivateNameAttempts names are tried before TemporaryPathExhausted.
  // Any other error is returned at once, on the first try.
  auto exhausted = createUnderPrivateName(io, "f", kTempMarker, [&](std::string_view name) -> Status {
    tried.emplace_back(name);
    return ErrorCode::PathAlreadyExists;
  });
  EXPECT_EQ(exhausted.error(), ErrorCode::TemporaryPathExhausted);
  EXPECT_EQ(tried.size(), size_t(kPrivateNameAttempts));
  auto refused = createUnderPrivateName(io, "f", kTempMarker,
                                        [](std::string_view) -> Status { return ErrorCode::AccessDenied; });
  EXPECT_EQ(refused.error(), ErrorCode::AccessDenied);

  // A file system with a shorter name limit refuses the long form: the short
  // one follows, and that refusal is no collision.
  tried.clear();
  // The short form is 9 + 16 = 25 bytes, and ".final.vex-tmp-" plus the suffix is 31. With a
  // 25-byte limit the long try is refused, the short one succeeds, and the name returned is the
  // one that succeeded. When every try is NameTooLong, that error is returned, not exhaustion.
  auto shortened = createUnderPrivateName(io, "final", kTempMarker, [&](std::string_view name) -> Status {
    tried.emplace_back(name);
    return name.size() > 25 ? Status(ErrorCode::NameTooLong) : Status();
  });
  ASSERT_TRUE(shortened.ok());
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0].rfind(".final.vex-tmp-", 0), 0u);
  EXPECT_EQ(*shortened, tried[1]);
  EXPECT_EQ(shortened->rfind(".vex-tmp-", 0), 0u);
  EXPECT_EQ(shortened->size(), 25u);
  auto tooLong = createUnderPrivateName(io, "final", kTempMarker,
                                        [](std::string_view) -> Status { return ErrorCode::NameTooLong; });
  EXPECT_EQ(tooLong.error(), ErrorCode::NameTooLong);
}

TEST(Publication, DiscardingATemporaryFileRemovesOnlyWhatWasNotMoved) {
  SystemIo io = SystemIo::posix();
  TempDir dir;
  int parent = open(dir.path().c_str(), O_DIRECTORY | O_RDONLY);
  ASSERT_GE(parent, 0);
  TempOutputFile file;
  file.parentFd = parent;
  file.parentOwned = true;
  file.tempName = ".a.vex-tmp-0000000000000000";
  file.fd = openat(parent, file.tempName.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(file.fd, 0);
  // The unmoved temporary name is removed from its parent, and the owned parent handle is let go,
  // so parentOwned reads false.
  discardTempOutputFile(file, io);
  EXPECT_TRUE(listDir(dir.path()).empty());
  EXPECT_FALSE(file.parentOwned);

  writeFile(dir / "kept", "moved already");
  TempOutputFile moved;
  moved.tempName = "kept";
  moved.moved = true;
  moved.closed = true;
  // A file marked moved and closed is left in place.
  discardTempOutputFile(moved, io);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vex
