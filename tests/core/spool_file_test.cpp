/*
 * Tests creation of spool files: where the base directory comes from (VEX_SPOOL_DIR, else /tmp),
 * that a created file has no name left in that base, its mode and close-on-exec flag, the named
 * fallback used when unnamed files are refused, and how spool space is charged to and returned
 * from a BudgetAllocator. planSpoolBytes is checked separately as pure arithmetic. To force the
 * fallback, fixed random names or creation errors, tests swap in SystemIo operations, either
 * through a fault injector or through a copied operations table.
 */
#include "core/spool_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "support/fault_injector.h"
#include "support/run_program.h"

namespace vex {
namespace {

using vex::testing::TempDir;

// kMiB is 1 << 20; kGiB shifts that by 10 more.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;

// Sets VEX_SPOOL_DIR (or clears it) for one test.
class SpoolDirectory {
 public:
  explicit SpoolDirectory(const char* value) {
    // Keeps any previous value so the destructor puts back exactly what the test found; a null
    // value unsets the variable instead of setting it.
    if (const char* old = std::getenv("VEX_SPOOL_DIR")) saved_ = old;
    if (value) setenv("VEX_SPOOL_DIR", value, 1);
    else unsetenv("VEX_SPOOL_DIR");
  }
  ~SpoolDirectory() {
    if (saved_) setenv("VEX_SPOOL_DIR", saved_->c_str(), 1);
    else unsetenv("VEX_SPOOL_DIR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(PlanSpoolBytes, MultipliersAndLimits) {
  uint64_t input = 10 * kGiB;
  // Expected overhead: 4096 bytes for each of the 1,000 in the second argument, plus a fixed 64
  // MiB; the first argument is scaled by a request-dependent factor of 1, 12 or 3.
  uint64_t extra = 1000 * 4096 + 64 * kMiB;
  EXPECT_EQ(*planSpoolBytes(input, 1000, SpoolRequest{true, true, false}), input + extra);
  EXPECT_EQ(*planSpoolBytes(input, 1000, SpoolRequest{false, true, false}), 12 * input + extra);
  EXPECT_EQ(*planSpoolBytes(input, 1000, SpoolRequest{false, true, true}), 3 * input + extra);
  EXPECT_EQ(*planSpoolBytes(input, 1000, SpoolRequest{false, false, false}), 3 * input + extra);
  // Even with nothing to spool, the plan still holds the fixed 64 MiB.
  EXPECT_EQ(*planSpoolBytes(0, 0, SpoolRequest{}), 64 * kMiB);

  // 2^52 × 4096 = 2^64 overflows, while 2^40 × 4096 = 2^52 fits; 2^52 - 1 gives 2^64 - 4096, which
  // the 64 MiB addition pushes past the limit.
  EXPECT_EQ(planSpoolBytes(0, uint64_t{1} << 52, SpoolRequest{}).error(), ErrorCode::SpoolBudgetExceeded);
  EXPECT_EQ(*planSpoolBytes(0, uint64_t{1} << 40, SpoolRequest{}), (uint64_t{1} << 52) + 64 * kMiB);
  EXPECT_EQ(planSpoolBytes(0, (uint64_t{1} << 52) - 1, SpoolRequest{}).error(), ErrorCode::SpoolBudgetExceeded);
  // Three times UINT64_MAX / 3 + 1 overflows; UINT64_MAX - 64 MiB + 1 plus only the 64 MiB
  // overhead is already one past UINT64_MAX.
  EXPECT_EQ(planSpoolBytes(UINT64_MAX / 3 + 1, 0, SpoolRequest{}).error(), ErrorCode::SpoolBudgetExceeded);
  EXPECT_EQ(planSpoolBytes(UINT64_MAX - 64 * kMiB + 1, 0, SpoolRequest{true}).error(),
            ErrorCode::SpoolBudgetExceeded);
}

TEST(SpoolFile, RefusesBadBaseDirectories) {
  TempDir dir;
  vex::testing::writeFile(dir / "file", "x");
  vex::testing::makeDirs(dir / "real");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  SystemIo io = SystemIo::posix();
  // An empty setting, a relative path, a regular file, a symlink to a directory and a missing path
  // are each refused.
  for (std::string value : {std::string(), std::string("relative/dir"), dir / "file", dir / "link", dir / "absent"}) {
    SpoolDirectory spool(value.c_str());
    EXPECT_EQ(createSpoolFile(io, "chunk-raw").error(), ErrorCode::InvalidSpoolDirectory) << value;
  }
  // With the variable unset, the base falls back to /tmp.
  SpoolDirectory unset(nullptr);
  Result<std::string> base = spoolBaseDirectory(io);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(*base, "/tmp");
}

// The real operations, except that the file system offers no unnamed files.
Result<int> openWithoutUnnamedFiles(void* context, int dirFd, const char* path, const OpenOptions& options) {
  // Refuses only opens that ask for an unnamed file; all others go to the real POSIX operation.
  if (options.unnamed) return ErrorCode::UnsupportedOperation;
  return posixSystemIoOps().openAt(context, dirFd, path, options);
}

// The same through the fault injector.
void refuseUnnamedFiles(vex::testing::FaultInjector& injector) {
  injector.setRule([](const vex::testing::IoCall& call) -> std::optional<int> {
    // Opens that ask for an unnamed file fail with EOPNOTSUPP; returning nullopt leaves every
    // other call to the injector.
    if (call.options != nullptr && call.options->unnamed) return EOPNOTSUPP;
    return std::nullopt;
  });
}

// What the descriptor's link in /proc names: the file's former path.
std::string procTarget(int fd) {
  char target[4096];
  // readlink adds no terminator, so the returned length bounds the string; a failed lookup gives
  // an empty string.
  ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

TEST(SpoolFile, NothingOfItHasANameInTheBase) {
  TempDir dir;
  SpoolDirectory spool(dir.path().c_str());
  vex::testing::FaultInjector noUnnamed;
  refuseUnnamedFiles(noUnnamed);
  // Runs once with the real operations and once with unnamed files refused, so both the unnamed
  // path and the named-then-removed fallback are checked.
  for (SystemIo io : {SystemIo::posix(), noUnnamed.io()}) {
    // Setting umask(0) around the first creation shows that the 0600 mode comes from the code, not
    // from the process mask.
    mode_t oldMask = umask(0);
    Result<SpoolFile> first = createSpoolFile(io, "chunk-payloads");
    umask(oldMask);
    ASSERT_TRUE(first.ok()) << errorName(first.error());
    Result<SpoolFile> second = createSpoolFile(io, "chunk-payloads");
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(vex::testing::listDir(dir.path()).empty()) << "no name while the files are open";

    struct stat st {};
    ASSERT_EQ(fstat(first->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "even with no umask";
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(procTarget(first->fd()).rfind(dir.path() + "/", 0), 0u) << "made in the spool base";
    ASSERT_TRUE(io.writeAll(first->fd(), "spooled").ok());
    EXPECT_EQ(vex::testing::readFile(first->path()), "spooled") << "opened again through its path";
    ASSERT_TRUE(io.writeAll(second->fd(), "other").ok());
    EXPECT_EQ(vex::testing::readFile(second->path()), "other");

    // The second argument caps spool at 100 here: 60 fits, and a further 41 would make 101.
    BudgetAllocator budget(kGiB, 100);
    ASSERT_TRUE(first->reserveSpool(&budget, 60).ok());
    EXPECT_EQ(first->reserveSpool(&budget, 41).error(), ErrorCode::SpoolBudgetExceeded);
    int firstFd = first->fd();
    // Release closes the descriptor and gives its 60 bytes back, leaving the peak at 60.
    releaseSpoolFile(*first);
    EXPECT_EQ(fcntl(firstFd, F_GETFD), -1) << "closed";
    EXPECT_EQ(budget.spoolUsed(), 0u);
    EXPECT_EQ(budget.spoolPeak(), 60u);
    releaseSpoolFile(*first);  // a second release does nothing

    ASSERT_TRUE(second->reserveSpool(&budget, 10).ok());
    // Unlike release, this closes and removes the file without returning its 10-byte charge.
    closeAndDeleteSpoolFile(*second);
    EXPECT_EQ(budget.spoolUsed(), 10u) << "the charge stays with whoever accounts for it";
  }
}

TEST(SpoolFile, NamedFallbackUsesPrivateRandomNames) {
  TempDir dir;
  SpoolDirectory spool(dir.path().c_str());
  vex::testing::FaultInjector noUnnamed;
  refuseUnnamedFiles(noUnnamed);
  SystemIo io = noUnnamed.io();
  Result<SpoolFile> first = createSpoolFile(io, "chunk-raw");
  Result<SpoolFile> second = createSpoolFile(io, "chunk-raw");
  ASSERT_TRUE(first.ok() && second.ok());
  // Escapes regex metacharacters in the temporary path, then expects vex-<purpose>-<32 hex
  // digits>.bin with the " (deleted)" suffix Linux shows for an unlinked file.
  std::regex shape(std::regex_replace(dir.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                   "/vex-chunk-raw-[0-9a-f]{32}\\.bin \\(deleted\\)");
  EXPECT_TRUE(std::regex_match(procTarget(first->fd()), shape)) << procTarget(first->fd());
  EXPECT_NE(procTarget(first->fd()), procTarget(second->fd()));
}

// A generator that always gives the same bytes, so every name collides.
Status constantRandom(void*, void* buffer, size_t length) {
  // Every call fills the buffer with 0xAB, so each name's hex part is "ab" repeated, which matches
  // the file written below.
  std::memset(buffer, 0xAB, length);
  return {};
}

TEST(SpoolFile, ExistingNamesAreNeverOpened) {
  TempDir dir;
  SpoolDirectory spool(dir.path().c_str());
  // The copy keeps the real operations except for random bytes and opens; io is given its address.
  static SystemIoOps ops = posixSystemIoOps();
  ops.randomBytes = constantRandom;
  ops.openAt = openWithoutUnnamedFiles;
  SystemIo io(&ops, nullptr, 1, kMiB);
  const std::string taken = dir.path() + "/vex-zstd-solid-abababababababababababababababab.bin";
  vex::testing::writeFile(taken, "keep me");
  // Every attempt picks the same taken name, so creation gives up with TemporaryPathExhausted
  // instead of using the existing file.
  EXPECT_EQ(createSpoolFile(io, "zstd-solid").error(), ErrorCode::TemporaryPathExhausted);
  EXPECT_EQ(vex::testing::readFile(taken), "keep me") << "not truncated";
}

TEST(SpoolFile, CreationErrorsComeBackUnchanged) {
  // Root is needed so the child can drop to an unprivileged user and then be denied.
  if (geteuid() != 0) GTEST_SKIP() << "needs to drop privileges";
  TempDir dir;
  vex::testing::makeDirs(dir / "closed");
  chmod((dir / "closed").c_str(), 0755);
  // Both directories are 0755 and owned by root: the child can look the spool base up but cannot
  // create files in it.
  chmod(dir.path().c_str(), 0755);
  SpoolDirectory spool((dir / "closed").c_str());
  // Forking leaves the test process's own privileges unchanged.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 2 means dropping privileges failed, 1 means a wrong result and 0 means creation failed
    // with AccessDenied; _exit skips the test framework's exit handling in the child.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    Result<SpoolFile> file = createSpoolFile(SystemIo::posix(), "chunk-raw");
    _exit(!file.ok() && file.error() == ErrorCode::AccessDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vex
