// The budget argument, the argument checks, the initial password frame and
// the checks made before the plug-in is loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include "reader_harness.h"

namespace foreign_test {
namespace {

using vex::testing::TempDir;

// Returns the exact stdout line of a final result record (tag R, JSON body, newline), so tests can
// compare the whole output as one string.
std::string rLine(const std::string& body) { return "R" + body + "\n"; }

// Each accepted budget is echoed unchanged as the first record, a B line. With no further
// arguments the run then ends with an "arguments" failure and status 1. The third case sits at
// every upper bound the next test rejects one above: 9223372036854775807 for the first three
// values, 200000 items, depth 64 and 4294967295 for the last.
TEST(ForeignReaderCommandLine, ValidBudgetIsEchoedFirst) {
  for (const std::string values : {"1:2:3:4:5:6", "0:0:0:0:1:0", "9223372036854775807:9223372036854775807:"
                                                                  "9223372036854775807:200000:64:4294967295"}) {
    const auto run = runReader({"--vex-budget-v1=" + values});
    EXPECT_EQ(run.out, "B{\"budget\":\"" + values + "\"}\n" + rLine(earlyFailure("unknown", "arguments")));
    EXPECT_EQ(run.exitCode, 1);
  }
}

TEST(ForeignReaderCommandLine, MalformedBudgetFailsWithoutEcho) {
  const char* const cases[] = {
      "01:2:3:4:5:6",                 // leading zero
      "1:2:3:4:5",                    // a value missing
      "1:2:3:4:5:6:7",                // a seventh value
      "1:2:3:4:0:6",                  // path depth 0
      "1:2:3:4:65:6",                 // path depth 65
      "1:2:3:200001:5:6",             // too many items
      "18446744073709551616:2:3:4:5:6",  // beyond 64 bits
      "9223372036854775808:2:3:4:5:6",   // beyond the accepted range
      "1:2:3:4:5:4294967296",
      "1::3:4:5:6",
      "1:2:3:4:5:6:",
      "1:2:3:4:5:+6",
      "",
  };
  for (const char* values : cases) {
    // The remaining arguments would be valid: the budget is judged first.
    const auto run = runReader({std::string("--vex-budget-v1=") + values, kPlugin, "zip", "concat", "list", "x.zip"});
    // The container field stays "unknown" even though "zip" follows, so a bad budget is rejected
    // before the container argument is read, and no B line is written for it.
    EXPECT_EQ(run.out, rLine(earlyFailure("unknown", "invalid_archive_budget"))) << values;
    EXPECT_EQ(run.exitCode, 1);
  }
}

// Every defect ends in "arguments" with status 1. The container field is "unknown" until a
// container argument is present; after that it carries the given name, even a rejected one such as
// "tar". The cases show that --zip-encoding is refused for 7z and for values other than cp437, and
// that the option does not count as a part.
TEST(ForeignReaderCommandLine, ArgumentDefectsAfterTheFrame) {
  TempDir dir;
  const std::string part = dir / "a.zip";
  // The part exists but its contents do not matter, because each case fails on its arguments
  // before any part is read.
  vex::testing::writeFile(part, "not read");
  struct Case {
    std::vector<std::string> args;
    std::string container;
  };
  std::vector<std::string> tooManyParts{kPlugin, "zip", "concat", "list"};
  // Adds 129 copies of the same part after the four fixed arguments; that many parts is rejected
  // as an argument defect.
  tooManyParts.insert(tooManyParts.end(), 129, part);
  const Case cases[] = {
      {{}, "unknown"},
      {{kPlugin}, "unknown"},
      {{kPlugin, "tar"}, "tar"},
      {{kPlugin, "tar", "concat", "list", part}, "tar"},
      {{kPlugin, "zip", "stream", "list", part}, "zip"},
      {{kPlugin, "zip", "concat", "test", part}, "zip"},
      {{kPlugin, "zip", "concat", "list"}, "zip"},
      {{kPlugin, "zip", "concat", "list", "--zip-encoding=cp437"}, "zip"},
      {{kPlugin, "7z", "concat", "list", "--zip-encoding=cp437", part}, "7z"},
      {{kPlugin, "zip", "concat", "list", "--zip-encoding=utf8", part}, "zip"},
      {{kPlugin, "zip", "concat", "list", "--zip-encoding=cp1252x", part}, "zip"},
      {tooManyParts, "zip"},
  };
  for (const Case& c : cases) {
    const auto run = runReader(c.args);
    EXPECT_EQ(run.out, rLine(earlyFailure(c.container, "arguments"))) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.exitCode, 1);
  }
}

// A frame is a 4-byte big-endian length followed by that many bytes. "\0\0\0\5abc" declares 5
// bytes but holds 3, and "\0\0\0\3abcd" carries one byte too many, so both fail. The input after a
// no-password frame must end there, while an ask-later frame may be followed by anything. NUL
// bytes and malformed UTF-8 inside a password are rejected.
TEST(ForeignReaderCommandLine, InitialPasswordFrames) {
  const std::string fourByteCharacter = "\xF0\x9F\x98\x80";
  std::string longest;
  // 1024 four-byte characters make 4096 bytes and pass, while 1025 one-byte characters fail. So
  // the password is limited to 1024 characters and also to 4096 bytes.
  for (int i = 0; i < 1024; ++i) longest += fourByteCharacter;
  struct Case {
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"\xFF\xFF\xFF", false},
      {noPassword(), true},
      {noPassword() + "x", false},
      {askLater() + "anything may follow", true},
      {std::string(4, '\0'), true},  // the empty password
      {std::string("\0\0\0\5abc", 7), false},
      {std::string("\0\0\0\3abcd", 8), false},
      {passwordFrame(std::string(1024, 'a')), true},
      {passwordFrame(std::string(1025, 'a')), false},
      {passwordFrame(longest), true},
      {passwordFrame(std::string(4097, 'a')), false},
      {passwordFrame(std::string("a\0b", 3)), false},
      {passwordFrame("\xC3\x28"), false},
      {passwordFrame("\xED\xA0\x80"), false},
      {passwordFrame("\xE2\x82"), false},
  };
  for (const Case& c : cases) {
    // No other arguments: a frame that passes ends in "arguments".
    const auto run = runReader({}, c.input);
    EXPECT_EQ(run.out, rLine(earlyFailure("unknown", c.valid ? "arguments" : "invalid_password_input")))
        << ::testing::PrintToString(c.input.substr(0, 16)) << " of " << c.input.size() << " bytes";
  }
}

// With a container but nothing after it, a closed stdin gives invalid_password_input rather than
// "arguments". This shows the password frame is read before the argument count is judged, but
// after the container name is taken.
TEST(ForeignReaderCommandLine, ClosedStandardInputIsInvalidPasswordInput) {
  vex::testing::RunOptions options;
  options.stdinClosed = true;
  const auto run = vex::testing::runProgram({vex::testing::programPath("foreign-reader"), kPlugin, "zip"}, options);
  EXPECT_EQ(run.out, rLine(earlyFailure("zip", "invalid_password_input")));
  EXPECT_EQ(run.exitCode, 1);
}

// A missing part, a symlink and a directory each give resource_limit, although the plug-in path
// does not exist, so parts are checked before loading. The first budget value limits the total
// size of all parts. Two 100-byte parts exceed 199 and fail with resource_limit. At 200 they pass
// that check, and the run reaches the bogus plug-in, which gives reader_unavailable.
TEST(ForeignReaderCommandLine, PartsAreCheckedBeforeThePlugin) {
  TempDir dir;
  vex::testing::writeFile(dir / "a.zip", std::string(100, 'a'));
  vex::testing::writeFile(dir / "b.zip", std::string(100, 'b'));
  // The link points at a valid part, yet it is still rejected.
  ASSERT_EQ(symlink((dir / "a.zip").c_str(), (dir / "link.zip").c_str()), 0);
  vex::testing::makeDirs(dir / "sub.zip");
  // The plug-in path is bogus: a defect in the parts is found first.
  const std::vector<std::vector<std::string>> cases = {
      {"zip", "concat", "list", dir / "a.zip", dir / "missing.zip"},
      {"zip", "concat", "list", dir / "link.zip"},
      {"zip", "volumes", "list", dir / "a.zip", dir / "sub.zip"},
  };
  for (const auto& tail : cases) {
    std::vector<std::string> args{dir / "no-plugin.so"};
    args.insert(args.end(), tail.begin(), tail.end());
    EXPECT_EQ(runReader(args).out, rLine(earlyFailure("zip", "resource_limit"))) << tail.back();
  }
  // 200 bytes in all against a limit of 199, then of 200.
  const std::vector<std::string> parts{dir / "no-plugin.so", "zip", "concat", "list", dir / "a.zip", dir / "b.zip"};
  auto withBudget = [&](const std::string& inputLimit) {
    std::vector<std::string> args{"--vex-budget-v1=" + inputLimit + ":1:1:1:1:1"};
    args.insert(args.end(), parts.begin(), parts.end());
    return runReader(args).out;
  };
  EXPECT_EQ(withBudget("199"), "B{\"budget\":\"199:1:1:1:1:1\"}\n" + rLine(earlyFailure("zip", "resource_limit")));
  EXPECT_EQ(withBudget("200"), "B{\"budget\":\"200:1:1:1:1:1\"}\n" + rLine(earlyFailure("zip", "reader_unavailable")));
}

// A missing file, a file that is not a library and a shared library that is not the plug-in all
// give reader_unavailable. Only the real plug-in gets far enough to fail on the input itself.
TEST(ForeignReaderCommandLine, PluginThatCannotServe) {
  TempDir dir;
  vex::testing::writeFile(dir / "a.zip", "not an archive at all");
  const std::vector<std::string> plugins = {dir / "missing.so", dir / "a.zip", "/lib/x86_64-linux-gnu/libc.so.6"};
  for (const std::string& plugin : plugins) {
    EXPECT_EQ(runReader({plugin, "zip", "concat", "list", dir / "a.zip"}).out,
              rLine(earlyFailure("zip", "reader_unavailable")))
        << plugin;
  }
  // The real plug-in, but no archive in the input.
  EXPECT_EQ(runReader({kPlugin, "zip", "concat", "list", dir / "a.zip"}).out,
            rLine(earlyFailure("zip", "backend_decode_failed")));
}

// stdout is a pipe whose reader has closed, so the first write fails. The run must exit with
// status 1 and must not be killed by a signal, both with and without a B line to write.
TEST(ForeignReaderCommandLine, OutputThatCannotBeWrittenEndsWithStatusOne) {
  vex::testing::RunOptions options;
  options.stdinData = noPassword();
  options.stdoutClosedPipe = true;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--vex-budget-v1=1:2:3:4:5:6"}, std::vector<std::string>{}}) {
    std::vector<std::string> argv{vex::testing::programPath("foreign-reader")};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto run = vex::testing::runProgram(argv, options);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_EQ(run.exitCode, 1);
  }
}

}  // namespace
}  // namespace foreign_test
