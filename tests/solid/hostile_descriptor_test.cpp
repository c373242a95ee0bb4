// Tiny solid archives whose descriptors claim more than the limits allow: a
// JSON-lines frame that stands for tens of GiB of text is refused up front
// as a frame of that size is, a signal ends its walk at once when the
// limits let it start, and members past --entry-limit are refused on every
// road when the descriptor leaves its counts out.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/described_solid_archive.h"
#include "support/run_program.h"
#include "support/time_limits.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::runVex;
using testing::TempDir;

// 80 GiB of text in lines of 1 MiB: past the default spool limit of 64 GiB.
constexpr uint64_t kLineBytes = uint64_t{1} << 20;
constexpr uint64_t kLines = 80 * 1024;
// What a tiny archive has to declare to make a walk take hours.
const std::string kNoDigest(64, '0');

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

bool failedWith(const RunResult& result, const std::string& error) {
  return result.exitCode == 1 && result.err.find("error: " + error + "\n") != std::string::npos;
}

std::string stagedNames(const TempDir& dir) {
  return testing::runProgram({"find", dir.path(), "-name", "*.vex-stage-*", "-o", "-name", "*.vex-tmp-*"}).out;
}

class HostileDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDirs(existing_);
    environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()};
    const testing::RepeatedLineText text = testing::repeatedLineText(kLineBytes, kLines);
    const std::string declared =
        R"(,"raw_size":)" + std::to_string(text.streamLength) + R"(,"raw_sha256":")" + kNoDigest + R"(","file_count":1)";
    testing::writeFile(jsonl_, testing::describedSolidArchive("STRUCT_JSONL", text.container, declared));
    // The same declared stream as one zstd frame (of a few bytes only).
    testing::writeFile(frame_, testing::describedSolidArchive("SOLID_ZSTD_FRAME", "VSOL2", declared));
  }

  // The commands a user reads or unpacks an archive with.
  std::vector<std::vector<std::string>> roads(const std::string& archive) const {
    return {{"list", archive},
            {"test", archive},
            {"unpack", archive, dir_ / "planned", "--dry-run"},
            {"unpack", archive, fresh_},
            {"unpack", archive, existing_}};
  }

  void expectNothingLeft(const std::string& label) {
    EXPECT_FALSE(testing::pathExists(fresh_)) << label;
    EXPECT_TRUE(testing::listDir(existing_).empty()) << label;
    EXPECT_EQ(stagedNames(dir_), "") << label;
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << label;
  }

  TempDir dir_;
  TempDir spool_;
  std::string jsonl_ = dir_ / "text.vex";
  std::string frame_ = dir_ / "frame.vex";
  std::string fresh_ = dir_ / "fresh";
  std::string existing_ = dir_ / "existing";
  testing::RunOptions environment_;
};

// The default spool limit refuses the declared stream before anything is
// decoded, with the error a frame of the same declared size gets.
TEST_F(HostileDescriptors, AHugeDeclaredTextIsRefusedUpFrontAsAFrameIs) {
  EXPECT_LT(testing::readFile(jsonl_).size(), 4096u);
  for (const std::string& archive : {jsonl_, frame_}) {
    for (const std::vector<std::string>& command : roads(archive)) {
      const std::string label = joined(command);
      RunResult result = runVex(command, environment_);
      EXPECT_TRUE(failedWith(result, "SpoolBudgetExceeded")) << label << ": " << result.err;
      expectNothingLeft(label);
    }
  }
}

// With room enough to start, the walk of the text runs for minutes; a signal
// ends it with the signal's status within half a second, on every road that
// decodes the text.
TEST_F(HostileDescriptors, ASignalEndsTheWalkOfAHugeTextAtOnce) {
  struct Case {
    std::vector<std::string> command;
    int signal;
    int status;
  } cases[] = {
      {{"test", jsonl_}, SIGINT, 130},
      {{"test", jsonl_}, SIGTERM, 143},
      {{"unpack", jsonl_, dir_ / "planned", "--dry-run"}, SIGINT, 130},
      {{"unpack", jsonl_, existing_}, SIGINT, 130},
      {{"unpack", jsonl_, fresh_}, SIGINT, 130},
  };
  for (const Case& c : cases) {
    const std::string label = joined(c.command);
    testing::RunOptions options = environment_;
    options.signalNumber = c.signal;
    // A walk that missed the signal would take hours (and fill the disk).
    options.timeoutMs = 15000;
    if (c.command.back() == fresh_) {
      // Into a new destination the text is written out: the signal goes once
      // the member's file is there, before gigabytes of it are.
      options.signalWhenPathExists = dir_ / ".fresh.vex-stage-*/big.jsonl";
    } else {
      // Once the test's walk has its member total: it decodes the text next
      // (and reports no progress while it does).
      options.signalWhenStderrHas =
          R"("phase":"verify","done_bytes":"0","total_bytes":null,"done_members":"0","total_members":"1")";
    }
    std::vector<std::string> command = c.command;
    command.insert(command.end(), {"--spool-limit", "1T", "--progress=jsonl"});
    RunResult result = runVex(command, options);
    EXPECT_EQ(result.exitCode, c.status) << label << ": " << result.err;
    ASSERT_GE(result.signalledAtMs, 0) << label << " ended before the signal: " << result.err;
    EXPECT_LE(result.endedAtMs - result.signalledAtMs, testing::scaledTimeoutMs(500)) << label;
    expectNothingLeft(label);
  }
}

// Counts left out of the descriptor: the walk counts the members itself and
// every road refuses the eleventh under --entry-limit 10, writing nothing.
TEST_F(HostileDescriptors, TheEntryLimitHoldsWhenTheCountsAreLeftOut) {
  constexpr uint64_t kDirectories = 50000;
  const std::string stream = testing::directoriesStream(kDirectories);
  const std::string described = testing::describedStream(stream);
  const struct {
    const char* mode;
    std::string decoded;
  } forms[] = {
      {"SOLID_ZSTD_FRAME", stream},
      {"STRUCT_JSONL", testing::directoriesContainer(kDirectories)},
  };
  for (const auto& form : forms) {
    const std::string archive = dir_ / (std::string(form.mode) + ".vex");
    testing::writeFile(archive, testing::describedSolidArchive(form.mode, form.decoded, described));
    // Within the default limit the archive is whole.
    RunResult whole = runVex({"test", archive}, environment_);
    EXPECT_EQ(whole.exitCode, 0) << form.mode << ": " << whole.err;
    for (std::vector<std::string> command : roads(archive)) {
      const std::string label = joined(command);
      command.insert(command.end(), {"--entry-limit", "10"});
      RunResult result = runVex(command, environment_);
      EXPECT_TRUE(failedWith(result, "EntryLimitExceeded")) << label << ": " << result.err;
      expectNothingLeft(label);
    }
  }
}

}  // namespace
}  // namespace vex
