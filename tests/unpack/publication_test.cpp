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

TEST(Publication, RenameNeverReplaces) {
  TempDir dir;
  writeFile(dir / "new", "new");
  writeFile(dir / "old", "old");
  testing::makeDirs(dir / "full/inside");
  EXPECT_EQ(renameNoReplace(AT_FDCWD, dir / "new", AT_FDCWD, dir / "old").error(), ErrorCode::PathAlreadyExists);
  EXPECT_EQ(renameNoReplace(AT_FDCWD, dir / "new", AT_FDCWD, dir / "full").error(), ErrorCode::PathAlreadyExists);
  EXPECT_EQ(readFile(dir / "old"), "old");
  EXPECT_EQ(renameNoReplace(AT_FDCWD, dir / "new\0x"s, AT_FDCWD, dir / "other").error(), ErrorCode::WriteFailed);
  EXPECT_EQ(renameNoReplace(AT_FDCWD, dir / "missing", AT_FDCWD, dir / "other").error(), ErrorCode::WriteFailed);
  EXPECT_EQ(renameNoReplace(AT_FDCWD, dir / "full", AT_FDCWD, dir / "full/inside/x").error(),
            ErrorCode::AtomicPublicationUnsupported)
      << "EINVAL: a directory into itself";
  ASSERT_TRUE(publishPath(AT_FDCWD, dir / "new", AT_FDCWD, dir / "placed").ok());
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"full", "old", "placed"}));
}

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
  EXPECT_TRUE(syncParentDirectory(io, dir / "anything"));
  EXPECT_TRUE(syncParentDirectory(io, "/x"));
  EXPECT_TRUE(syncParentDirectory(io, "tree"));
  EXPECT_FALSE(syncParentDirectory(io, ""));
  EXPECT_FALSE(syncParentDirectory(io, "a\0b"s));
  EXPECT_FALSE(syncParentDirectory(io, dir / "missing/x"));
}

TEST(Publication, PrivateNames) {
  EXPECT_EQ(formatTempName("a.txt", "0123456789abcdef"), ".a.txt.vex-tmp-0123456789abcdef");
  SystemIo io = SystemIo::posix();
  auto suffix = drawNameSuffix(io);
  ASSERT_TRUE(suffix.ok());
  EXPECT_EQ(suffix->size(), 16u);
  EXPECT_EQ(suffix->find_first_not_of("0123456789abcdef"), std::string::npos);

  int attempts = 0;
  auto exhausted = createUnderPrivateName(
      io, [](std::string_view drawn) { return std::string(drawn); },
      [&](std::string_view) -> Status {
        ++attempts;
        return ErrorCode::PathAlreadyExists;
      });
  EXPECT_EQ(exhausted.error(), ErrorCode::TemporaryPathExhausted);
  EXPECT_EQ(attempts, kPrivateNameAttempts);
  auto refused = createUnderPrivateName(
      io, [](std::string_view drawn) { return std::string(drawn); },
      [](std::string_view) -> Status { return ErrorCode::AccessDenied; });
  EXPECT_EQ(refused.error(), ErrorCode::AccessDenied);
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
  discardTempOutputFile(file, io);
  EXPECT_TRUE(listDir(dir.path()).empty());
  EXPECT_FALSE(file.parentOwned);

  writeFile(dir / "kept", "moved already");
  TempOutputFile moved;
  moved.tempName = "kept";
  moved.moved = true;
  moved.closed = true;
  discardTempOutputFile(moved, io);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vex
