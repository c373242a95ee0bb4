// Archives whose solid payload only the helper "mcm" decodes, read by a copy
// of vex with a stand-in helper beside it: list, test, inspect and unpack
// with a working helper, without one, with helpers that misbehave, and
// helpers that do not let go when vex is interrupted.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <poll.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/stand_in_mcm.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::TempDir;

// The "error: Name" line of a failure.
std::string errorLine(const std::string& err) {
  for (const std::string& line : testing::splitLines(err)) {
    if (line.rfind("error: ", 0) == 0) return line;
  }
  return err;
}

// The process group of each process of the system that has not ended yet.
bool groupHasLiveProcess(const std::string& group) {
  DIR* proc = opendir("/proc");
  bool live = false;
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat;
    try {
      stat = testing::readFile(std::string("/proc/") + entry->d_name + "/stat");
    } catch (...) {
      continue;  // gone meanwhile
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    // After the name: state, parent, process group.
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, pgrp;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") live = true;
  }
  closedir(proc);
  return live;
}

class ExternalDecoderRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vex = testing::installVexBeside(dir.path());
    testing::makeDirs(dir / "spool");
    testing::makeDirs(source + "/docs");
    testing::writeFile(source + "/docs/readme.txt", testing::wordText(30000, 1));
    testing::writeFile(source + "/empty", "");
    testing::writeFile(source + "/noise.bin", testing::noiseBytes(100000, 2), 0755);
  }

  void archive(SolidStreamKind kind, testing::SolidManifestForm form = testing::SolidManifestForm::Json) {
    testing::SolidArchiveOptions options;
    options.standInMcm = true;
    options.stream = kind;
    options.manifest = form;
    ASSERT_TRUE(testing::writeSolidArchive(source, path, options).ok());
  }

  RunResult run(std::vector<std::string> args, testing::RunOptions options = {}) {
    args.insert(args.begin(), vex);
    options.environment.push_back("VEX_SPOOL_DIR=" + (dir / "spool"));
    RunResult result = testing::runProgram(args, options);
    EXPECT_TRUE(testing::listDir(dir / "spool").empty()) << "left in the spool base";
    return result;
  }

  TempDir dir;
  std::string vex;
  std::string source = dir / "src";
  std::string path = dir / "a.vex";
};

TEST_F(ExternalDecoderRoadsTest, EveryReadingCommandDecodesThroughTheHelper) {
  testing::installMcmHelper(vex, testing::standInMcmScript());
  for (auto kind : {SolidStreamKind::Entries, SolidStreamKind::Data}) {
    for (auto form : {testing::SolidManifestForm::Json, testing::SolidManifestForm::Binary}) {
      archive(kind, form);
      const std::string label = testing::streamName(kind) + std::string(" ") +
                                (form == testing::SolidManifestForm::Json ? "json" : "binary");
      RunResult listed = run({"list", path});
      EXPECT_EQ(listed.exitCode, 0) << label << listed.err;
      EXPECT_NE(listed.out.find("docs/readme.txt"), std::string::npos) << label << listed.out;
      RunResult tested = run({"test", path});
      EXPECT_EQ(tested.exitCode, 0) << label << tested.err;
      RunResult inspected = run({"inspect", path, "--json"});
      EXPECT_EQ(inspected.exitCode, 0) << label << inspected.err;
      EXPECT_NE(inspected.out.find(R"("decoder_requirements": [{"available": true, "decoder": "mcm", "source": "bundled"}])"),
                std::string::npos)
          << inspected.out;
      EXPECT_NE(inspected.out.find(R"("decoder_ready": true)"), std::string::npos);
      std::filesystem::remove_all(dir / "out");
      RunResult unpacked = run({"unpack", path, dir / "out"});
      ASSERT_EQ(unpacked.exitCode, 0) << label << unpacked.err;
      EXPECT_EQ(testing::readFile(dir / "out/src/docs/readme.txt"), testing::readFile(source + "/docs/readme.txt"));
      EXPECT_EQ(testing::readFile(dir / "out/src/noise.bin"), testing::readFile(source + "/noise.bin"));
    }
  }
}

TEST_F(ExternalDecoderRoadsTest, AMissingOrUnusableHelperFailsAndInspectSaysSo) {
  archive(SolidStreamKind::Entries);
  struct Case {
    const char* label;
    unsigned mode;  // 0: no helper at all
    std::string error;
  };
  const Case cases[] = {
      {"missing", 0, "error: FileNotFound"},
      {"not executable", 0644, "error: AccessDenied"},
  };
  for (const Case& c : cases) {
    if (c.mode != 0) testing::installMcmHelper(vex, testing::standInMcmScript(), c.mode);
    for (std::string command : {"list", "test", "unpack"}) {
      std::vector<std::string> args = {command, path};
      if (command == "unpack") args.push_back(dir / "out");
      RunResult result = run(args);
      EXPECT_NE(result.exitCode, 0) << c.label << " " << command;
      EXPECT_EQ(errorLine(result.err), c.error) << c.label << " " << command;
    }
    EXPECT_FALSE(testing::pathExists(dir / "out"));
    RunResult inspected = run({"inspect", path});
    EXPECT_EQ(inspected.exitCode, 0) << c.label << inspected.err;
    EXPECT_NE(inspected.out.find("decoder_ready: false\n"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find(R"(decoder_requirements: [{"decoder":"mcm","source":"bundled","available":false}])"),
              std::string::npos)
        << inspected.out;
  }
}

TEST_F(ExternalDecoderRoadsTest, MisbehavingHelpersGiveTheirErrors) {
  archive(SolidStreamKind::Entries);
  const std::string mib = std::to_string(1 << 20);
  struct Case {
    const char* label;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"exit 66", "#!/bin/sh\nexit 66\n", "error: StreamTooLong"},
      {"exit 1", "#!/bin/sh\nexit 1\n", "error: CodecFailed"},
      {"killed by a signal", "#!/bin/sh\nkill -KILL $$\n", "error: CodecFailed"},
      {"one byte past the declared size", "#!/bin/sh\ntail -c +5 o; printf x\n", "error: StreamTooLong"},
      {"more than 1 MiB of complaints", testing::standInMcmScript("head -c " + mib + " /dev/zero >&2; echo >&2"),
       "error: StreamTooLong"},
      {"a stream other than the one described", "#!/bin/sh\nprintf garbage\n", "error: SolidStreamSizeMismatch"},
  };
  for (const Case& c : cases) {
    testing::installMcmHelper(vex, c.script);
    for (std::string command : {"test", "list"}) {
      RunResult result = run({command, path});
      EXPECT_NE(result.exitCode, 0) << c.label << " " << command;
      EXPECT_EQ(errorLine(result.err), c.error) << c.label << " " << command;
    }
  }
}

TEST_F(ExternalDecoderRoadsTest, AnInterruptedRunEndsTheHelpersWholeGroup) {
  archive(SolidStreamKind::Entries);
  const std::string marker = dir / "group";
  // The helper's id is its group's: it leads one of its own.
  const std::string announce = "echo $$ > " + marker + ".tmp && mv " + marker + ".tmp " + marker;
  struct Case {
    const char* label;
    std::string before;
  };
  const Case cases[] = {
      {"ignores SIGTERM", "trap '' TERM; " + announce + "; exec sleep 1000"},
      {"a grandchild holds the pipes", "(trap '' TERM; exec sleep 1000) & " + announce + "; wait"},
      {"closes its pipes and ignores SIGTERM", "trap '' TERM; exec >&- 2>&-; " + announce + "; exec sleep 1000"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(marker);
    testing::installMcmHelper(vex, testing::standInMcmScript(c.before));
    for (std::string command : {"test", "unpack"}) {
      std::vector<std::string> args = {command, path};
      if (command == "unpack") args.push_back(dir / "out");
      testing::RunOptions options;
      options.signalNumber = SIGINT;
      options.signalWhenPathExists = marker;
      options.timeoutMs = 30000;
      RunResult result = run(args, options);
      EXPECT_FALSE(result.timedOut) << c.label << " " << command;
      EXPECT_EQ(result.exitCode, 130) << c.label << " " << command << " " << result.err;
      EXPECT_EQ(errorLine(result.err), "error: Cancelled") << c.label << " " << command;
      EXPECT_FALSE(testing::pathExists(dir / "out"));
      // Killed before vex ended; the kernel may take a moment to finish them.
      const std::string group = testing::readFile(marker).substr(0, testing::readFile(marker).find('\n'));
      const long long deadline = testing::monotonicMs() + 10000;
      while (groupHasLiveProcess(group) && testing::monotonicMs() < deadline) poll(nullptr, 0, 10);
      EXPECT_FALSE(groupHasLiveProcess(group)) << c.label << " " << command;
      std::filesystem::remove(marker);
    }
  }
}

}  // namespace
}  // namespace vex
