// A command whose external decoder left its private directory behind ends
// with the cleanup warning naming it, after its report or its failure, and
// with the status it had anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/run_command_line.h"
#include "core/byte_writer.h"
#include "support/fake_executable.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"
#include "support/stand_in_mcm.h"

namespace vex {
namespace {

// The private directory of a decode cannot be removed.
Status refusedRemoval(void* context, int dirFd, const char* path, bool directory) {
  if (directory && std::string_view(path).find("/vex-mcm-decode-") != std::string_view::npos) {
    return ErrorCode::DeviceBusy;
  }
  return posixSystemIoOps().unlinkAt(context, dirFd, path, directory);
}

class DecoderResidueTest : public testing::PrivateSpoolTest {};

TEST_F(DecoderResidueTest, TheCleanupWarningNamesTheDirectoryAndKeepsTheStatus) {
  testing::TempDir dir;
  testing::makeDirs(dir / "src/docs");
  testing::writeFile(dir / "src/docs/readme.txt", "read me\n");
  const std::string archive = dir / "a.vex";
  testing::RunResult made =
      testing::runProgram({testing::programPath("tests/make-solid-archive"), dir / "src", archive, "mcm"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testing::makeDirs(dir / "bin/helpers");
  testing::FakeExecutable exe{dir / "bin/vex"};
  exe.ops().unlinkAt = refusedRemoval;
  const std::string warning =
      "vex: ResidualPrivateData: Private temporary data may remain. Review the operation result, then remove only "
      "the recorded workspace.\nworkspace: \"" + spoolDir.path() + "/vex-mcm-decode-";

  struct Case {
    const char* label;
    std::string script;
    int status;
    std::string errBefore;  // what standard error holds before the warning
  };
  const Case cases[] = {
      {"a decode that succeeds", testing::standInMcmScript(), 0, ""},
      {"a decode that fails", "#!/bin/sh\nexit 1\n", 1, "error: CodecFailed\n"},
  };
  for (const Case& c : cases) {
    testing::writeFile(dir / "bin/helpers/mcm", c.script, 0755);
    StringWriter out;
    StringWriter err;
    EXPECT_EQ(runCommandLine({"vex", "test", archive}, exe.io(), out, err), c.status) << c.label;
    EXPECT_EQ(err.text().substr(0, c.errBefore.size() + warning.size()), c.errBefore + warning) << c.label;
    EXPECT_EQ(err.text().back(), '\n');
    EXPECT_EQ(testing::listDir(spoolDir.path()).size(), 1u) << c.label;
    std::filesystem::remove_all(spoolDir.path() + "/" + testing::listDir(spoolDir.path())[0]);
  }
}

}  // namespace
}  // namespace vex
