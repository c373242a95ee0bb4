// `unpack` of an encrypted archive with its system calls failing in turn.
// Every run derives the key (a second or two), so the calls are sampled:
// either the clean run's tree appears, or a named error and nothing at the
// destination; the private workspace goes on every road, or the residual
// warning names it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "support/run_program.h"
#include "sweep_archives.h"

namespace vex::testing {
namespace {

constexpr int kPasswordFd = 47;
constexpr std::string_view kPassword = "sweep password";

class EncryptedFaultSweep : public ArchiveSweepTest {};

// The name the failure lines give ("vex: <Name>" before "error: OperationFailed").
std::string publicFailureName(const std::string& err) {
  size_t at = err.find("vex: ");
  if (at == std::string::npos) return "";
  at += 5;
  return err.substr(at, err.find_first_of(":\n", at) - at);
}

TEST_F(EncryptedFaultSweep, UnpackIntoANewDestination) {
  makeArchive(SweepArchive::Chunked);
  const std::string sealed = dir / "sealed.vexe";
  const std::string passwordFile = dir / "password";
  RunOptions withPassword;
  withPassword.stdinData = std::string(kPassword);
  RunResult made = runProgram({programPath("tests/make-envelope"), archive, sealed}, withPassword);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  writeFile(passwordFile, kPassword);
  const std::string sealedBytes = readFile(sealed);
  const std::string dest = work + "/dest";
  std::string cleanTree;

  SweepSpec spec;
  spec.args = {"vex", "unpack", sealed, dest, "--password-fd", std::to_string(kPasswordFd)};
  spec.prepare = [&] {
    if (pathExists(dest)) {
      ASSERT_EQ(runProgram({"rm", "-rf", dest}).exitCode, 0);
    }
    int fd = open(passwordFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, kPasswordFd), kPasswordFd);
    close(fd);
  };
  spec.checkClean = [&](const CommandRun& run) {
    ASSERT_EQ(run.status, 0) << run.err;
    cleanTree = describeTree(dest);
    ASSERT_FALSE(cleanTree.empty());
  };
  spec.checkFaulted = [&](uint64_t, const CommandRun& run, const FaultInjector&) {
    EXPECT_EQ(readFile(sealed), sealedBytes);
    EXPECT_TRUE(listDir(spool).empty()) << listDir(spool).front();
    std::vector<std::string> left = listDir(work);
    const std::string name = publicFailureName(run.err);
    const bool published = run.status == 0 || name == "CommitDurabilityUncertain";
    if (published) {
      EXPECT_EQ(describeTree(dest), cleanTree) << run.err;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("error: OperationFailed\n"), std::string::npos) << run.err;
      EXPECT_FALSE(name.empty()) << run.err;
      EXPECT_NE(name, "Unexpected") << run.err;
      EXPECT_FALSE(pathExists(dest)) << "a failed unpack left its destination";
    }
    // A workspace that could not be removed is named by the warning, and
    // only then left; the sweep takes it away for the next run.
    for (const std::string& entry : left) {
      if (entry == "dest") continue;
      ASSERT_EQ(entry.rfind(".vex-enc-", 0), 0u) << entry;
      EXPECT_NE(run.err.find("ResidualPrivateData"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(work + "/" + entry), std::string::npos) << run.err;
      ASSERT_EQ(runProgram({"rm", "-rf", work + "/" + entry}).exitCode, 0);
    }
  };
  spec.samples = 10;
  spec.every = 0;
  FaultInjector injector;
  SweepTally tally = runSweep(spec, injector);
  close(kPasswordFd);
  std::printf("encrypted unpack: %llu calls, %llu runs, %llu failed\n",
              static_cast<unsigned long long>(tally.cleanCalls), static_cast<unsigned long long>(tally.runs),
              static_cast<unsigned long long>(tally.failedRuns));
}

}  // namespace
}  // namespace vex::testing
