// A termination signal during a long test, listing or unpack of a solid
// archive ends the command with the signal's status and leaves no spool
// file, no stage and no temporary member file.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::leb128;
using testing::TempDir;

TEST(SolidCancellation, SignalsEndTheCommandWithTheirStatusAndNoSpoolFile) {
  TempDir dir;
  TempDir spool;
  // A stream long to decode and long to walk: one large file and many small
  // ones, written out directly rather than through a tree on disk.
  testing::SolidStreamOfTree tree;
  tree.sourceName = "src";
  const uint64_t smallFiles = 200000;
  const std::string large = testing::wordText(96 << 20, 11);
  tree.stream = "VSOL2" + leb128(smallFiles + 2);
  tree.stream += std::string(1, '\0') + leb128(3) + "src" + leb128(0755) + leb128(1);
  tree.stream += std::string(1, '\1') + leb128(9) + "src/large" + leb128(0644) + leb128(1) + leb128(large.size()) + large;
  for (uint64_t i = 0; i < smallFiles; ++i) {
    const std::string path = "src/small-" + std::to_string(i);
    const std::string content = "content " + std::to_string(i);
    tree.stream += std::string(1, '\1') + leb128(path.size()) + path + leb128(0644) + leb128(1) +
                   leb128(content.size()) + content;
    tree.contentBytes += content.size();
  }
  tree.contentBytes += large.size();
  tree.files = smallFiles + 1;
  tree.directories = 1;
  testing::SolidArchiveOptions options;
  options.zstdLevel = 1;
  ASSERT_TRUE(testing::storeSolidArchive(tree, dir / "long.vex", options).ok());

  struct Case {
    std::vector<std::string> command;
    std::string phase;
    int signal;
    int status;
  } cases[] = {
      {{"test", dir / "long.vex"}, "\"phase\":\"decode\"", SIGINT, 130},
      {{"test", dir / "long.vex"}, "\"phase\":\"verify\"", SIGINT, 130},
      {{"test", dir / "long.vex"}, "\"phase\":\"decode\"", SIGTERM, 143},
      {{"list", dir / "long.vex"}, "\"phase\":\"scan\"", SIGINT, 130},
      {{"unpack", dir / "long.vex", dir / "out"}, "\"phase\":\"decode\"", SIGINT, 130},
      {{"unpack", dir / "long.vex", dir / "out"}, "\"phase\":\"verify\"", SIGTERM, 143},
      {{"unpack", dir / "long.vex", dir / "out"}, "\"phase\":\"materialize\"", SIGINT, 130},
      {{"unpack", dir / "long.vex", dir / "existing"}, "\"phase\":\"materialize\"", SIGTERM, 143},
  };
  testing::makeDirs(dir / "existing");
  for (const Case& c : cases) {
    testing::RunOptions options;
    options.environment = {"VEX_SPOOL_DIR=" + spool.path()};
    options.signalNumber = c.signal;
    options.signalWhenStderrHas = c.phase;
    std::vector<std::string> args = c.command;
    args.push_back("--progress=jsonl");
    auto result = testing::runVex(args, options);
    EXPECT_EQ(result.exitCode, c.status) << c.command[0] << " " << c.phase << " " << result.err.substr(0, 2000);
    EXPECT_NE(result.err.find("\"status\":\"cancelled\""), std::string::npos) << result.err.substr(0, 2000);
    EXPECT_TRUE(testing::listDir(spool.path()).empty()) << c.command[0] << " " << c.phase;
    // Nothing of a new destination stays, and no private name anywhere.
    EXPECT_FALSE(testing::pathExists(dir / "out")) << c.phase;
    const auto found = testing::runProgram({"find", dir.path(), "-name", "*.vex-stage-*", "-o", "-name", "*.vex-tmp-*"});
    EXPECT_EQ(found.out, "") << c.command[0] << " " << c.phase;
  }
}

}  // namespace
}  // namespace vex
