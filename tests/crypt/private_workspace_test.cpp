/*
 * Tests the private workspace that encrypted reads decrypt into. The workspace's base comes from
 * TMPDIR. The workspace itself is a 0700 directory named ".vex-enc-" plus six characters, removed
 * together with its contents. It is refused when the base is missing or the umask strips the
 * owner's bits. A failed removal is recorded in a ResidualWorkspace rather than failing the
 * caller. ScopedTmpdir redirects the base, and undeletableIo supplies a SystemIo whose unlinkat
 * calls fail. The file also checks the inner-entry limit on a packed archive, and that an
 * encrypted listing reports its leftover workspace.
 */
#include "crypt/private_workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "crypt/encrypted_roads.h"
#include "encrypted_fixture.h"
#include "support/fault_injector.h"

namespace vex {
namespace {

using testing::TempDir;

// Sets TMPDIR (or unsets it, for nullptr) for one scope.
class ScopedTmpdir {
 public:
  // saved_ stays empty when TMPDIR was unset, so the destructor unsets it rather than setting an
  // empty value.
  explicit ScopedTmpdir(const char* value) {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    if (value) setenv("TMPDIR", value, 1); else unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() {
    if (saved_) setenv("TMPDIR", saved_->c_str(), 1); else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

// A SystemIo whose deletions all fail, so no workspace can be removed.
SystemIo undeletableIo() {
  // The injector is static, so it lives for the whole process, beyond every SystemIo this function
  // returns.
  static testing::FaultInjector injector;
  injector.failOp(testing::IoOp::UnlinkAt, 1, EACCES, true);
  return injector.io();
}

TEST(PrivateWorkspace, BaseComesFromTmpdir) {
  {
    ScopedTmpdir unset(nullptr);
    // An unset TMPDIR and an empty TMPDIR both fall back to /tmp. A relative value is returned as
    // it stands, without being resolved.
    EXPECT_EQ(privateTempBase(), "/tmp");
  }
  {
    ScopedTmpdir empty("");
    EXPECT_EQ(privateTempBase(), "/tmp");
  }
  ScopedTmpdir relative("scratch/dir");
  EXPECT_EQ(privateTempBase(), "scratch/dir");
}

TEST(PrivateWorkspace, IsAPrivateDirectoryRemovedWithEverythingInIt) {
  TempDir dir;
  SystemIo io = SystemIo::posix();
  Result<PrivateWorkspace> workspace = createPrivateWorkspace(io, dir.path());
  ASSERT_TRUE(workspace.ok()) << errorName(workspace.error());
  const std::string path = workspace->path();
  EXPECT_EQ(path.rfind(dir / ".vex-enc-", 0), 0u) << path;
  EXPECT_EQ(path.size(), (dir / ".vex-enc-").size() + 6);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A nested directory and a file show that removal is recursive.
  testing::makeDirs(path + "/stage/deep");
  testing::writeFile(joinWorkspacePath(*workspace, "inner.plain"), "plain", 0600);

  // A successful removal records that an attempt was made, with nothing incomplete and nothing
  // left present.
  ResidualWorkspace residual;
  removePrivateWorkspace(*workspace, residual);
  EXPECT_FALSE(testing::pathExists(path));
  EXPECT_TRUE(residual.cleanupAttempted);
  EXPECT_FALSE(residual.cleanupIncomplete);
  EXPECT_FALSE(residual.present);
  EXPECT_FALSE(workspace->exists());
}

TEST(PrivateWorkspace, UnusableBasesAndModes) {
  TempDir dir;
  SystemIo io = SystemIo::posix();
  Result<PrivateWorkspace> missing = createPrivateWorkspace(io, dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(errorName(missing.error()), "PrivateWorkspaceUnavailable");

  // An umask that takes the owner's bits leaves a directory that is not 0700.
  mode_t saved = umask(0700);
  // The umask is restored before any ASSERT, so a failure cannot leave the process with umask
  // 0700.
  Result<PrivateWorkspace> masked = createPrivateWorkspace(io, dir.path());
  umask(saved);
  ASSERT_FALSE(masked.ok());
  EXPECT_EQ(errorName(masked.error()), "PrivateWorkspaceUnavailable");
  // The refused attempt leaves no directory behind in the base.
  EXPECT_EQ(testing::listDir(dir.path()), std::vector<std::string>{});
}

TEST(PrivateWorkspace, AFailedRemovalMovesThePathToTheResidualRecord) {
  TempDir dir;
  SystemIo io = undeletableIo();
  Result<PrivateWorkspace> workspace = createPrivateWorkspace(io, dir.path());
  ASSERT_TRUE(workspace.ok());
  const std::string path = workspace->path();
  // removeTree reports failure but still marks that removal was attempted. removePrivateWorkspace
  // then copies the path into the residual record, and the directory stays on disk.
  EXPECT_FALSE(workspace->removeTree());
  EXPECT_TRUE(workspace->removalAttempted());
  ResidualWorkspace residual;
  removePrivateWorkspace(*workspace, residual);
  EXPECT_TRUE(residual.present);
  EXPECT_TRUE(residual.cleanupAttempted);
  EXPECT_TRUE(residual.cleanupIncomplete);
  EXPECT_EQ(residual.path, path);
  EXPECT_TRUE(testing::pathExists(path));
}

TEST(InnerEntryLimit, FilesAndDirectoriesCountLinksDoNot) {
  TempDir dir;
  testing::makeDirs(dir / "src/d");
  testing::writeFile(dir / "src/d/a", "a");
  testing::writeFile(dir / "src/d/b", "b");
  ASSERT_EQ(symlink("a", (dir / "src/d/link").c_str()), 0);
  auto packed = testing::runVex({"pack", dir / "src/d", dir / "d.vex"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  SystemIo io = SystemIo::posix();
  // "d", "d/a", "d/b": three entries besides the link.
  EXPECT_TRUE(checkInnerEntryLimit(io, dir / "d.vex", 3, 1u << 30).ok());
  Result<InspectionReport> over = checkInnerEntryLimit(io, dir / "d.vex", 2, 1u << 30);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(errorName(over.error()), "EntryLimitExceeded");
}

// A workspace that cannot be removed does not fail the command: the report
// says so and the command line gets the path for its warning.
TEST(EncryptedListing, ResidualPrivateDataIsReported) {
  // TMPDIR points at the fixture's tmp directory, so the workspace is created there. The password
  // arrives through a pipe whose writer is already closed.
  testing::EncryptedFixture f;
  ScopedTmpdir tmp(f.tmp.c_str());
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(write(ends[1], testing::kEnvelopePassword.data(), testing::kEnvelopePassword.size()),
            static_cast<ssize_t>(testing::kEnvelopePassword.size()));
  close(ends[1]);
  ResidualWorkspace residual;
  EncryptedReadOptions options;
  options.residual = &residual;
  options.archivePath = f.envelope;
  options.password.descriptor = ends[0];
  options.password.hasDescriptor = true;
  options.password.given = true;
  StringWriter out;
  // The listing still succeeds although the workspace cannot be deleted. Its output carries the
  // cleanup lines, the residual record names the directory, and the decrypted inner file is still
  // in it.
  ASSERT_TRUE(listEncryptedArchive(undeletableIo(), out, options).ok());
  EXPECT_NE(out.text().find("\ncleanup_status: residual_private_data\ncleanup_warning: true\n"), std::string::npos)
      << out.text();
  EXPECT_TRUE(residual.present);
  EXPECT_TRUE(residual.cleanupIncomplete);
  EXPECT_EQ(residual.path.rfind(f.tmp + "/.vex-enc-", 0), 0u) << residual.path;
  EXPECT_TRUE(testing::pathExists(residual.path + "/inner.plain"));
}

}  // namespace
}  // namespace vex
