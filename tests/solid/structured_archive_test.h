#pragma once
// What the end-to-end tests of structured solid archives share: the reading
// commands run as a user runs them, with a private spool directory that must
// be empty after each, and the check that list, test and inspect show a tree
// exactly as it is on disk and unpack gives it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/vex_runner.h"
#include "tree_copies.h"
#include "tree_members.h"

namespace vex::testing {

class StructuredArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  RunResult vex(const std::vector<std::string>& args) {
    RunResult result = runVex(args, environment_);
    EXPECT_TRUE(listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  // `vex list` (text and JSON), `vex test`, `vex inspect` and `vex unpack`
  // (the tree back byte for byte) of `archive_`,
  // which holds `tree` as a payload of `mode` of `payloadBytes`.
  void checkReadable(const TreeOnDisk& tree, const std::string& mode, uint64_t payloadBytes) {
    RunResult list = vex({"list", archive_});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const std::vector<std::string> lines = splitLines(list.out);
    const std::vector<std::string> head = listHead(archive_, true, tree.members().size(), tree.fileBytes());
    ASSERT_EQ(lines.size(), head.size() + tree.members().size()) << list.out;
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
    for (size_t i = 0; i < tree.members().size(); ++i) EXPECT_EQ(lines[head.size() + i], tree.members()[i].textLine());

    RunResult json = vex({"list", archive_, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    for (const Expected& member : tree.members()) {
      EXPECT_NE(json.out.find("    " + member.jsonLine()), std::string::npos) << member.jsonLine() << "\n" << json.out;
    }

    RunResult test = vex({"test", archive_, "--json"});
    ASSERT_EQ(test.exitCode, 0) << test.err;
    std::map<std::string, std::string> report = reportFields(test.out);
    EXPECT_EQ(report["ok"], "true");
    EXPECT_EQ(report["file_bytes"], std::to_string(tree.fileBytes()));

    RunResult inspect = vex({"inspect", archive_, "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    std::map<std::string, std::string> facts = reportFields(inspect.out);
    EXPECT_EQ(facts["storage"], "\"solid\"");
    EXPECT_EQ(facts["modes"], "{\"" + mode + "\": 1}");
    EXPECT_EQ(facts["decoder_ready"], "true");
    EXPECT_EQ(facts["files"], std::to_string(tree.count("file")));
    EXPECT_EQ(facts["dirs"], std::to_string(tree.count("dir")));
    EXPECT_EQ(facts["raw_bytes"], std::to_string(tree.fileBytes()));
    EXPECT_EQ(facts["stored_payload_bytes"], std::to_string(payloadBytes));

    const std::string out = dir_ / "out";
    RunResult unpack = vex({"unpack", archive_, out, "--json"});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    std::map<std::string, std::string> unpacked = reportFields(unpack.out);
    EXPECT_EQ(unpacked["files"], std::to_string(tree.count("file")));
    EXPECT_EQ(unpacked["file_bytes"], std::to_string(tree.fileBytes()));
    expectSameTree(tree.root(), out + "/" + std::filesystem::path(tree.root()).filename().string());
    EXPECT_FALSE(holdsPrivateNames(dir_.path()));
    std::filesystem::remove_all(out);
  }

  // `vex test`, `vex unpack` and `vex list` (list only when it reads that
  // far) fail with one of `errors` and leave nothing behind.
  void expectRefused(const std::string& label, const std::vector<std::string>& errors, bool listToo) {
    const std::string out = dir_ / "out";
    std::vector<std::vector<std::string>> commands = {{"test", archive_}, {"unpack", archive_, out}};
    if (listToo) commands.push_back({"list", archive_});
    for (const std::vector<std::string>& command : commands) {
      RunResult result = vex(command);
      EXPECT_EQ(result.exitCode, 1) << label << " " << command[0] << "\n" << result.out;
      bool named = false;
      for (const std::string& error : errors) named |= result.err.find("error: " + error + "\n") != std::string::npos;
      EXPECT_TRUE(named) << label << " " << command[0] << ": " << result.err;
    }
    EXPECT_FALSE(pathExists(out)) << label;
    EXPECT_FALSE(holdsPrivateNames(dir_.path())) << label;
  }

  TempDir dir_;
  TempDir spool_;
  std::string archive_ = dir_ / "tree.vex";
  RunOptions environment_;
};

}  // namespace vex::testing
