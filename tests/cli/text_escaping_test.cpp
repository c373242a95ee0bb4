// Every path in a text report, on standard output or standard error, is
// escaped one way: a hostile archive, destination, source or member name
// can neither forge a line nor pass for another name. JSON keeps its own
// escaping.
#include <gtest/gtest.h>

#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runVex;
using testing::splitLines;

const std::string kArchive = "nl\narchive: forged.vex";
const std::string kArchiveLine = "archive: nl\\x0aarchive: forged.vex";

// The lines of `text` that mention "forged".
std::vector<std::string> forgedLines(const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : splitLines(text)) {
    if (line.find("forged") != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(TextEscaping, HostilePathsStayOnTheirOwnLine) {
  testing::TempDir dir;
  testing::makeDirs(dir / "src");
  testing::writeFile(dir / "src/a.txt", "a\n");
  testing::makeDirs(dir / "bad");
  testing::writeFile(dir / "bad/x\xff\nerror: forged", "b\n");
  testing::RunOptions options;
  options.workingDirectory = dir.path();

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool onStderr;
    std::vector<std::string> lines;  // every line naming "forged", in order
  } cases[] = {
      {{"pack", "src", kArchive}, 0, false, {kArchiveLine}},
      {{"test", kArchive}, 0, false, {kArchiveLine}},
      {{"list", kArchive}, 0, false, {kArchiveLine}},
      {{"inspect", kArchive}, 0, false, {kArchiveLine}},
      {{"unpack", kArchive, "out\ndest: forged"}, 0, false, {kArchiveLine, "dest: out\\x0adest: forged"}},
      {{"unpack", kArchive, "plan\ndest: forged", "--dry-run"},
       0,
       false,
       {kArchiveLine, "dest: plan\\x0adest: forged"}},
      {{"test", kArchive, "--json"}, 0, false, {"  \"archive\": \"nl\\narchive: forged.vex\","}},
      // The failure lines: a recorded detail and an argument diagnostic.
      {{"list", kArchive, "--member", "gone\\\nerror: forged"},
       1,
       true,
       {"vex: SelectorNotFound: \"gone\\\\\\x0aerror: forged\""}},
      {{"pack", "bad", "bad.vex"}, 1, true, {"vex: InvalidUtf8Path: \"bad/x\xff\\x0aerror: forged\""}},
      {{"list", kArchive, "x\nerror: forged"}, 1, true, {"vex: unexpected argument: x\\x0aerror: forged"}},
  };
  for (const Case& c : cases) {
    auto result = runVex(c.args, options);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(forgedLines(c.onStderr ? result.err : result.out), c.lines) << result.out << result.err;
  }
}

// A literal backslash is escaped too, so a name holding the four bytes
// "\x0a" never reads like one holding a line feed.
TEST(TextEscaping, ListingTellsABackslashFromAnEscapedByte) {
  testing::TempDir dir;
  testing::makeDirs(dir / "dup");
  testing::writeFile(dir / "dup/dup\nname", "1\n");
  testing::writeFile(dir / "dup/dup\\x0aname", "2\n");
  testing::RunOptions options;
  options.workingDirectory = dir.path();
  ASSERT_EQ(runVex({"pack", "dup", "dup.vex"}, options).exitCode, 0);

  auto listed = runVex({"list", "dup.vex"}, options);
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> names;
  for (const std::string& line : splitLines(listed.out)) {
    if (line.starts_with("  file ")) names.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dup/dup\\x0aname", "dup/dup\\\\x0aname"})) << listed.out;
}

}  // namespace
}  // namespace vex
