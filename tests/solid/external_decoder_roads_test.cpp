// Archives whose solid payload only the helper "mcm" decodes, read by a copy
// of vex with a stand-in helper beside it: list, test, inspect and unpack
// with a working helper, without one, with helpers that misbehave, helpers
// that do not let go when vex is interrupted, and what a helper starts when
// the decode ends or vex dies.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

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

// Whether a process that has not ended holds `entry` in its environment:
// everything of a helper's tree inherits the mark its vex was given, in
// whatever group, session or PID namespace it ended up.
bool treeHasLiveProcess(const std::string& entry) {
  DIR* proc = opendir("/proc");
  bool live = false;
  while (dirent* process = readdir(proc)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    std::string environment;
    try {
      // Empty once the process has ended, a zombie included.
      environment = std::string(1, '\0') + testing::readFile(std::string("/proc/") + process->d_name + "/environ");
    } catch (...) {
      continue;  // gone meanwhile
    }
    if (environment.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos) live = true;
  }
  closedir(proc);
  return live;
}

// Waits up to `ms` for the condition to hold, looking every 10 ms.
template <typename Condition>
bool holdsWithin(int ms, Condition condition) {
  const long long deadline = testing::monotonicMs() + ms;
  while (!condition()) {
    if (testing::monotonicMs() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

// Shell lines of a helper: a grandchild in a session of its own that keeps
// writing in the helper's working directory, and a wait for a file to exist.
const std::string kWritingGrandchild =
    "setsid sh -c 'while :; do echo x >> junk; sleep 0.01; done' </dev/null >/dev/null 2>&1 & ";
std::string untilExists(const std::string& name) { return "until [ -e " + name + " ]; do sleep 0.01; done"; }

// Who runs vex: root, where the helper's keeper takes a PID namespace of its
// own, and an unprivileged user, where it holds the tree as a subreaper.
struct Identity {
  const char* name;
  std::vector<std::string> dropPrivileges;
};
const Identity kIdentities[] = {
    {"root", {}},
    {"nobody", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}},
};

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
    options.environment.push_back(treeMark);
    RunResult result = testing::runProgram(args, options);
    EXPECT_TRUE(testing::listDir(dir / "spool").empty()) << "left in the spool base";
    return result;
  }

  // Nothing of the helper's tree runs any more, at the latest 2 s after
  // vex ended.
  bool treeGone() const {
    return holdsWithin(2000, [&] { return !treeHasLiveProcess(treeMark); });
  }

  // Lets the unprivileged user reach the archive, the spool base and the
  // marks folder.
  void openToEveryone() {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "spool").c_str(), 0777), 0);
    testing::makeDirs(marks);
    ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
  }

  TempDir dir;
  std::string vex;
  std::string source = dir / "src";
  std::string path = dir / "a.vex";
  std::string marks = dir / "marks";
  std::string treeMark = "VEX_TEST_HELPER_TREE=" + dir.path();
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

TEST_F(ExternalDecoderRoadsTest, AnInterruptedRunEndsTheHelpersWholeTree) {
  archive(SolidStreamKind::Entries);
  const std::string marker = dir / "started";
  const std::string announce = "touch " + marker;
  struct Case {
    const char* label;
    std::string before;
  };
  const Case cases[] = {
      {"ignores SIGTERM", "trap '' TERM; " + announce + "; exec sleep 1000"},
      {"a grandchild holds the pipes", "(trap '' TERM; exec sleep 1000) & " + announce + "; wait"},
      {"closes its pipes and ignores SIGTERM", "trap '' TERM; exec >&- 2>&-; " + announce + "; exec sleep 1000"},
      {"a grandchild in a session of its own",
       "setsid sh -c \"trap '' TERM; " + announce + "; exec sleep 1000\" </dev/null >/dev/null 2>&1 & wait"},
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
      EXPECT_TRUE(treeGone()) << c.label << " " << command;
      std::filesystem::remove(marker);
    }
  }
}

TEST_F(ExternalDecoderRoadsTest, WhatTheHelperStartsEndsWithTheDecode) {
  archive(SolidStreamKind::Entries);
  openToEveryone();
  struct Case {
    const char* label;
    std::string before;
  };
  // Out of the helper's process group and session, left running when it
  // ends; one of them keeps writing in the private directory. The helper
  // goes on once its grandchild is out.
  const Case cases[] = {
      {"a grandchild in a session of its own",
       "setsid sh -c 'touch out; exec sleep 1000' </dev/null >/dev/null 2>&1 & " + untilExists("out")},
      {"a grandchild writing in its working directory", kWritingGrandchild + untilExists("junk")},
  };
  for (const Identity& identity : kIdentities) {
    for (const Case& c : cases) {
      testing::installMcmHelper(vex, testing::standInMcmScript(c.before));
      testing::RunOptions options;
      options.dropPrivileges = identity.dropPrivileges;
      RunResult result = run({"test", path}, options);
      EXPECT_EQ(result.exitCode, 0) << identity.name << " " << c.label << " " << result.err;
      EXPECT_EQ(result.err, "") << identity.name << " " << c.label << ": no cleanup warning";
      EXPECT_TRUE(treeGone()) << identity.name << " " << c.label;
    }
  }
}

TEST_F(ExternalDecoderRoadsTest, AKilledVexLeavesNeitherTheHelpersTreeNorItsDirectory) {
  archive(SolidStreamKind::Entries);
  openToEveryone();
  const std::string marker = marks + "/started";
  testing::installMcmHelper(
      vex, testing::standInMcmScript(kWritingGrandchild + untilExists("junk") + "; sleep 1000 & touch " + marker +
                                     "; wait"));
  for (const Identity& identity : kIdentities) {
    std::filesystem::remove(marker);
    testing::RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    options.signalNumber = SIGKILL;
    options.signalWhenPathExists = marker;
    options.timeoutMs = 30000;
    options.environment = {"VEX_SPOOL_DIR=" + (dir / "spool"), treeMark};
    RunResult result = testing::runProgram({vex, "test", path}, options);
    EXPECT_EQ(result.termSignal, SIGKILL) << identity.name << " " << result.err;
    EXPECT_TRUE(treeGone()) << identity.name;
    EXPECT_TRUE(holdsWithin(2000, [&] { return testing::listDir(dir / "spool").empty(); }))
        << identity.name << ": the private directory is removed";
  }
}

}  // namespace
}  // namespace vex
