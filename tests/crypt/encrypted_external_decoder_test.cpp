// An encrypted archive whose inner payload only the helper "mcm" decodes:
// the helper's private directory, with the payload it reads, lies inside
// the decrypting command's private workspace, never in the spool base.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_fixture.h"
#include "support/stand_in_mcm.h"

namespace vex {
namespace {

using testing::RunResult;

TEST(EncryptedExternalDecoder, TheHelpersDirectoryIsMadeInThePrivateWorkspace) {
  testing::TempDir dir;
  // vex is the program run in every case below.
  const std::string vex = testing::installVexBeside(dir.path());
  const std::string where = dir / "where";
  // The helper says where it runs and leaves a file there.
  testing::installMcmHelper(vex, testing::standInMcmScript("pwd >> " + where + "; echo x > left"));
  testing::makeDirs(dir / "src/docs");
  testing::writeFile(dir / "src/docs/readme.txt", testing::wordText(2000, 3));
  // Builds an inner solid archive that needs mcm to decode, then seals it in an envelope with the
  // fixture password.
  RunResult made = testing::runProgram(
      {testing::programPath("tests/make-solid-archive"), dir / "src", dir / "inner.vex", "mcm"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string sealed = dir / "sealed.vexe";
  testing::writeFile(sealed, testing::makeEnvelope(testing::kEnvelopePassword, testing::readFile(dir / "inner.vex")));
  for (const char* name : {"tmp", "spool", "out"}) testing::makeDirs(dir / name);

  struct Case {
    std::vector<std::string> args;
    std::string workspaceBase;  // where the workspace is made
  };
  // The workspace goes under TMPDIR for list, test and a dry run, but beside the destination for a
  // real unpack.
  const Case cases[] = {
      {{"list", sealed}, dir / "tmp"},
      {{"test", sealed}, dir / "tmp"},
      {{"unpack", sealed, dir / "out/planned", "--dry-run"}, dir / "tmp"},
      {{"unpack", sealed, dir / "out/restored"}, dir / "out"},
  };
  for (const Case& c : cases) {
    // Removes the previous case's log so each case checks only its own helper runs.
    std::filesystem::remove(where);
    std::vector<std::string> argv = {vex};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--password-stdin");
    testing::RunOptions options;
    // TMPDIR and the spool base are separate directories, so a workspace or helper directory left
    // in either one shows up.
    options.environment = {"TMPDIR=" + (dir / "tmp"), "VEX_SPOOL_DIR=" + (dir / "spool")};
    options.stdinData = std::string(testing::kEnvelopePassword);
    RunResult result = testing::runProgram(argv, options);
    ASSERT_EQ(result.exitCode, 0) << c.args[0] << " " << result.err;
    ASSERT_TRUE(testing::pathExists(where)) << c.args[0] << ": the helper ran";
    for (const std::string& line : testing::splitLines(testing::readFile(where))) {
      // Each line pwd wrote must be a helper directory inside a .vex-enc- workspace under the
      // expected base.
      EXPECT_EQ(line.rfind(c.workspaceBase + "/.vex-enc-", 0), 0u) << c.args[0] << " ran in " << line;
      EXPECT_NE(line.find("/vex-mcm-decode-"), std::string::npos) << c.args[0] << " ran in " << line;
    }
    EXPECT_TRUE(testing::listDir(dir / "spool").empty()) << c.args[0];
    EXPECT_TRUE(testing::listDir(dir / "tmp").empty()) << c.args[0];
  }
  // The dry run creates nothing under out, and the real unpack leaves only its destination.
  EXPECT_EQ(testing::listDir(dir / "out"), std::vector<std::string>{"restored"});
  EXPECT_EQ(testing::readFile(dir / "out/restored/src/docs/readme.txt"), testing::wordText(2000, 3));
}

}  // namespace
}  // namespace vex
