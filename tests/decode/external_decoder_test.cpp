// The external decoder run: its private directory, the helper's protocol,
// the limits on what it writes and how it ends.
#include "decode/external_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/cancel.h"
#include "core/residual_workspace.h"
#include "support/fake_executable.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"

namespace vex {
namespace {

// Tests of runExternalDecoder, which runs a shell script installed as the helper mcm beside a fake
// executable. The fixture's decode wrapper returns the decoded bytes or "error <name>". After
// every run it also checks that the spool directory is empty, that RunningDecoderPid is 0, and
// that only the output's capacity stays charged. Further tests cover the protocol the helper sees,
// the output and diagnostic limits, exit statuses, failures to start, and the checks made before
// the start. The last ones cover a private directory whose removal is refused and
// ExternalDecoderPlacement, which moves the run into a workspace.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// spoolDir, the spool base the checks below inspect, comes from PrivateSpoolTest.
class ExternalDecoderTest : public testing::PrivateSpoolTest {
 protected:
  void SetUp() override {
    PrivateSpoolTest::SetUp();
    testing::makeDirs(dir / "bin/helpers");
  }

  // The helper "mcm" as a shell script with this body.
  void helper(const std::string& body, unsigned mode = 0755) {
    // Rewrites the helper on each call, so one test can try several bodies. A mode without execute
    // bits makes the file unrunnable.
    testing::writeFile(dir / "bin/helpers/mcm", "#!/bin/sh\n" + body + "\n", mode);
  }

  // The decoded bytes, or "error <name>".
  std::string decode(std::string_view stored, uint64_t cap, BudgetAllocator* budget = nullptr) {
    // A fresh allocator when none is given, so the usage check after the run starts from zero.
    BudgetAllocator own(kGiB, kGiB);
    if (budget == nullptr) budget = &own;
    BudgetBuffer decoded(budget);
    Status ran = runExternalDecoder(budget, exe.io(), stored, cap, decoded);
    // However it went: nothing of the run is left.
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << "private directory left behind";
    EXPECT_EQ(RunningDecoderPid.load(), 0);
    EXPECT_EQ(budget->memoryUsed(), decoded.capacity()) << "only the output stays charged";
    // A failed Status converts to false, and its error name becomes the result.
    if (!ran) return "error " + std::string(errorName(ran.error()));
    return std::string(decoded.view());
  }

  testing::TempDir dir;
  testing::FakeExecutable exe{dir / "bin/vex"};
};

TEST_F(ExternalDecoderTest, TheHelperDecodesThePayloadFileInItsPrivateDirectory) {
  // It finds the payload as "o" in its working directory, a fresh private
  // directory of the spool base, with the arguments of the protocol.
  helper(R"sh(case "$(pwd)" in ")sh" + spoolDir.path() + R"sh(/vex-mcm-decode-"*) ;; *) exit 9 ;; esac
[ "$#" = 2 ] && [ "$1" = --vex-payload-v1 ] && [ "$2" = "$CAP" ] || exit 8
[ "$(stat -c %a .)" = 700 ] && [ "$(stat -c %a o)" = 600 ] || exit 7
read line && exit 6
tr a-z A-Z < o)sh");
  // CAP is the value the script expects as its second argument. Exit codes 9, 8 and 7 mark a wrong
  // directory, wrong arguments or wrong modes. Exit 6 means a line could be read from standard
  // input.
  setenv("CAP", "5", 1);
  EXPECT_EQ(decode("hello", 5), "HELLO");
  setenv("CAP", "536870912", 1);
  EXPECT_EQ(decode("abc", 536870912), "ABC");
  EXPECT_EQ(decode("", 536870912), "") << "an empty payload";
  unsetenv("CAP");
}

TEST_F(ExternalDecoderTest, LimitsAndEndingsGiveTheirErrors) {
  struct Case {
    const char* label;
    std::string body;
    uint64_t cap;
    std::string expected;
  };
  const std::string mib = std::to_string(kMiB);
  // The cap bounds standard output, while standard error may reach exactly 1 MiB. Exit 66 is
  // reported as StreamTooLong; exit 1 and a kill signal give CodecFailed even after output was
  // written. A background sleep holding the pipes open still lets the run finish with "ok".
  const Case cases[] = {
      {"exactly the cap", "printf 12345", 5, "12345"},
      {"a byte past the cap", "printf 123456", 5, "error StreamTooLong"},
      {"far past the cap, still writing", "exec cat /dev/zero", 1000, "error StreamTooLong"},
      {"1 MiB of complaints", "head -c " + mib + " /dev/zero >&2; printf ok", 5, "ok"},
      {"a byte more of complaints", "head -c " + std::to_string(kMiB + 1) + " /dev/zero >&2; printf ok", 5,
       "error StreamTooLong"},
      {"exit status 66", "printf ok; exit 66", 5, "error StreamTooLong"},
      {"exit status 1", "printf ok; exit 1", 5, "error CodecFailed"},
      {"killed by a signal", "printf ok; kill -KILL $$", 5, "error CodecFailed"},
      {"a grandchild keeps the pipes open", "sleep 1000 & printf ok", 5, "ok"},
  };
  for (const Case& c : cases) {
    helper(c.body);
    EXPECT_EQ(decode("payload", c.cap), c.expected) << c.label;
  }
}

TEST_F(ExternalDecoderTest, RunsThatCannotStartLeaveNothingBehind) {
  // No helper at all, one that is not executable, a directory in its place.
  EXPECT_EQ(decode("x", 5), "error FileNotFound");
  helper("printf ok", 0644);
  EXPECT_EQ(decode("x", 5), "error AccessDenied");
  std::remove((dir / "bin/helpers/mcm").c_str());
  testing::makeDirs(dir / "bin/helpers/mcm");
  EXPECT_EQ(decode("x", 5), "error AccessDenied");

  // The executable's own path unreadable: the helper cannot be found.
  testing::FakeExecutable lost{""};
  BudgetBuffer unused;
  EXPECT_EQ(runExternalDecoder(nullptr, lost.io(), "x", 5, unused).error(), ErrorCode::FileNotFound);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
}

TEST_F(ExternalDecoderTest, BudgetSpoolBaseAndSignalsAreCheckedBeforeTheStart) {
  testing::writeFile(dir / "started", "");
  // The helper deletes this marker when it runs, so a marker still present proves the helper did
  // not start.
  helper("rm -f " + (dir / "started") + "; printf ok");
  // One byte short of the 256 MiB reservation taken before the start.
  BudgetAllocator tight(256 * kMiB - 1, kGiB);
  EXPECT_EQ(decode("x", 5, &tight), "error MemoryBudgetExceeded");
  EXPECT_TRUE(tight.exceeded());
  BudgetAllocator enough(257 * kMiB, kGiB);
  EXPECT_EQ(decode("x", 5, &enough), "ok");
  EXPECT_GE(enough.memoryPeak(), 256 * kMiB) << "the reservation is taken";
  // The marker is restored for the cancellation check at the end of the test.
  testing::writeFile(dir / "started", "");

  testing::makeDirs(dir / "real-spool");
  ASSERT_EQ(symlink((dir / "real-spool").c_str(), (dir / "linked-spool").c_str()), 0);
  BudgetBuffer unused;
  // A relative path, an empty value, a symbolic link and a missing directory are each refused as a
  // spool base.
  for (std::string base : {std::string("relative/spool"), std::string(), dir / "linked-spool", dir / "missing"}) {
    setenv("VEX_SPOOL_DIR", base.c_str(), 1);
    EXPECT_EQ(runExternalDecoder(nullptr, exe.io(), "x", 5, unused).error(), ErrorCode::InvalidSpoolDirectory) << base;
  }
  setenv("VEX_SPOOL_DIR", spoolDir.path().c_str(), 1);

  // Raising the termination flag first makes the next run stop as Cancelled before the helper
  // runs.
  onTerminationSignal(SIGINT);
  EXPECT_EQ(decode("x", 5), "error Cancelled");
  EXPECT_TRUE(testing::pathExists(dir / "started")) << "the helper never ran";
}

// Removal of a directory below the spool base that a test marked refuses.
Status refusedRemoval(void* context, int dirFd, const char* path, bool directory) {
  // Only directory removals whose path contains /vex-mcm-decode- are refused. The payload file and
  // everything else still go through posixSystemIoOps.
  if (directory && std::string_view(path).find("/vex-mcm-decode-") != std::string_view::npos) {
    return ErrorCode::DeviceBusy;
  }
  return posixSystemIoOps().unlinkAt(context, dirFd, path, directory);
}

TEST_F(ExternalDecoderTest, APrivateDirectoryThatStaysIsNotedForTheCleanupWarning) {
  helper("printf ok");
  exe.ops().unlinkAt = refusedRemoval;
  BudgetBuffer decoded;
  ASSERT_TRUE(runExternalDecoder(nullptr, exe.io(), "x", 5, decoded).ok()) << "the decode itself succeeds";
  EXPECT_EQ(decoded.view(), "ok");
  const std::vector<std::string> left = testing::listDir(spoolDir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("vex-mcm-decode-", 0), 0u) << left[0];
  ResidualWorkspace residual;
  // Hands out the noted directory; the second call below shows it is handed out only once.
  takeNotedResidualPrivateData(residual);
  EXPECT_TRUE(residual.present);
  EXPECT_EQ(residual.path, spoolDir.path() + "/" + left[0]);
  ResidualWorkspace again;
  takeNotedResidualPrivateData(again);
  EXPECT_FALSE(again.present) << "taken once";
}

TEST_F(ExternalDecoderTest, APlacementTakesThePrivateDirectoryOutOfTheSpoolBase) {
  // As for a decrypting command: the directory goes into its workspace,
  // whatever the spool base, and the workspace answers for what stays.
  testing::makeDirs(dir / "workspace");
  helper(R"sh(case "$(pwd)" in ")sh" + (dir / "workspace") + R"sh(/vex-mcm-decode-"*) ;; *) exit 9 ;; esac
tr a-z A-Z < o)sh");
  // A relative spool base is refused on its own, so a successful decode here shows the placement
  // ignores it.
  setenv("VEX_SPOOL_DIR", "relative/spool", 1);
  {
    ExternalDecoderPlacement placement(dir / "workspace");
    EXPECT_EQ(decode("inside", 6), "INSIDE");
    exe.ops().unlinkAt = refusedRemoval;
    BudgetBuffer decoded;
    EXPECT_TRUE(runExternalDecoder(nullptr, exe.io(), "x", 5, decoded).ok());
    EXPECT_EQ(testing::listDir(dir / "workspace").size(), 1u);
    ResidualWorkspace residual;
    takeNotedResidualPrivateData(residual);
    EXPECT_FALSE(residual.present) << "the workspace's removal answers for it";
    // Removal is restored before the placement leaves scope.
    exe.ops().unlinkAt = posixSystemIoOps().unlinkAt;
  }
  BudgetBuffer unused;
  // After the placement is gone, the relative spool base set above applies again and is refused.
  EXPECT_EQ(runExternalDecoder(nullptr, exe.io(), "x", 5, unused).error(), ErrorCode::InvalidSpoolDirectory)
      << "the spool base again once the placement is gone";
  // The valid spool base is restored for the tests that follow.
  setenv("VEX_SPOOL_DIR", spoolDir.path().c_str(), 1);
}

}  // namespace
}  // namespace vex
