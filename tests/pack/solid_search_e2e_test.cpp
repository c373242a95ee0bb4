// `vex pack --objective compact` and `fast` choosing a solid archive by
// themselves when it is strictly smaller than the chunked one, read back by
// list, test and unpack; a signal during the solid search publishes nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/cpu_affinity.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::listDir;
using testing::readFile;
using testing::RunOptions;
using testing::RunResult;
using testing::runProgram;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;

// Text, JSON lines, CSV and source files that repeat across files: one
// stream sees what the chunks cannot share.
void makeMixedTree(const std::string& root, int rows) {
  testing::makeDirs(root + "/data");
  testing::makeDirs(root + "/src");
  std::string jsonl, csv, text;
  for (int i = 0; i < rows; ++i) {
    jsonl += "{\"id\":" + std::to_string(i) + ",\"name\":\"user" + std::to_string(i % 37) + "\",\"ok\":true}\n";
    csv += std::to_string(i) + ",user" + std::to_string(i % 37) + "," + std::to_string(i * 7 % 1000) + "\n";
    text += "Line " + std::to_string(i % 113) + " of a plain text that says little.\n";
  }
  writeFile(root + "/data/events.jsonl", jsonl);
  writeFile(root + "/data/table.csv", "id,name,score\n" + csv);
  writeFile(root + "/notes.txt", text);
  writeFile(root + "/src/main.cpp", "#include <cstdio>\nint main() { std::puts(\"hello\"); return 0; }\n");
  writeFile(root + "/src/util.h", "#pragma once\ninline int twice(int x) { return 2 * x; }\n");
}

std::string fieldOf(const std::string& report, const std::string& name) {
  size_t at = report.find("\"" + name + "\": ");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 4;
  return report.substr(start, report.find_first_of(",\n", start) - start);
}

// Unpacks `archive` into `out` and compares contents, modes and
// modification times with the tree.
void expectUnpacksIdentical(const std::string& archive, const std::string& tree, const std::string& out) {
  RunResult unpacked = runVex({"unpack", archive, out});
  ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  std::string copy = out + "/" + tree.substr(tree.rfind('/') + 1);
  EXPECT_EQ(runProgram({"diff", "-r", "--no-dereference", tree, copy}).exitCode, 0);
  auto listing = [](const std::string& root) {
    return runProgram({"bash", "-c", "cd '" + root + "' && find . -printf '%p %m %T@\\n' | sort"}).out;
  };
  EXPECT_EQ(listing(tree), listing(copy));
}

class SolidSearch : public ::testing::Test {
 protected:
  void SetUp() override { testing::makeDirs(spool); }
  RunOptions withSpool() {
    RunOptions options;
    options.environment = {"VEX_SPOOL_DIR=" + spool};
    return options;
  }
  TempDir dir;
  std::string spool = dir / "spool";
};

TEST_F(SolidSearch, CompactAndFastStoreAMixedTreeSolidAndItReadsBack) {
  makeMixedTree(dir / "tree", 3000);
  for (std::string objective : {"compact", "fast"}) {
    std::string archive = dir / (objective + ".vex");
    RunResult packed = runVex({"pack", dir / "tree", archive, "--objective", objective, "--json"}, withSpool());
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << packed.out;
    EXPECT_EQ(fieldOf(packed.out, "chunks"), "1");
    EXPECT_EQ(fieldOf(packed.out, "archive_size"), std::to_string(readFile(archive).size()));
    if (objective == "fast") {
      // Only xz and brotli candidates are allowed to fast.
      EXPECT_EQ(packed.out.find("SOLID_ZSTD_FRAME"), std::string::npos) << packed.out;
    }
    RunResult listed = runVex({"list", archive});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    for (const char* member : {"tree/data/events.jsonl", "tree/data/table.csv", "tree/notes.txt", "tree/src/util.h"}) {
      EXPECT_NE(listed.out.find(member), std::string::npos) << member << "\n" << listed.out;
    }
    RunResult tested = runVex({"test", archive});
    EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    expectUnpacksIdentical(archive, dir / "tree", dir / ("out-" + objective));
    EXPECT_TRUE(listDir(spool).empty());
  }
  // The ultrafast road never stores solid.
  RunResult ultrafast = runVex({"pack", dir / "tree", dir / "u.vex", "--objective", "ultrafast", "--json"});
  ASSERT_EQ(ultrafast.exitCode, 0) << ultrafast.err;
  EXPECT_EQ(fieldOf(ultrafast.out, "storage"), "\"chunked\"");
}

TEST_F(SolidSearch, SmallTreesOfEveryEntryKindRoundTrip) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
  } cases[] = {
      {"one file in its directory",
       [](const std::string& root) {
         testing::makeDirs(root);
         writeFile(root + "/only.txt", std::string(4000, 'a') + "the end\n");
       }},
      {"links, empty files and directories",
       [](const std::string& root) {
         testing::makeDirs(root + "/empty-dir");
         testing::makeDirs(root + "/sub");
         writeFile(root + "/empty", "");
         writeFile(root + "/sub/text", "some text, some text, some text\n", 0600);
         ASSERT_EQ(symlink("sub/text", (root + "/link").c_str()), 0);
         ASSERT_EQ(symlink("nowhere", (root + "/sub/dangling").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir caseDir;
    std::string tree = caseDir / "tree";
    c.make(tree);
    RunResult packed = runVex({"pack", tree, caseDir / "a.vex", "--objective", "compact", "--json"});
    ASSERT_EQ(packed.exitCode, 0) << c.name << packed.err;
    EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << c.name;
    expectUnpacksIdentical(caseDir / "a.vex", tree, caseDir / "out");
  }
}

// Trees of one kind of structured file, each small enough for the in-memory
// search, whose structured representation beats every plain stream.
void makeJsonlTree(const std::string& root) {
  testing::makeDirs(root + "/logs");
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"level\":\"" + (i % 3 ? "info" : "warn") + "\",\"user\":\"user" +
            std::to_string(i * 7 % 200) + "\",\"latency_ms\":" + std::to_string(i * 7919 % 5000) + "}\n";
  }
  writeFile(root + "/logs/events.jsonl", text);
}

void makeCsvTree(const std::string& root) {
  testing::makeDirs(root + "/tables");
  const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv"};
  std::string text = "id,name,city,score\n";
  for (int i = 0; i < 3000; ++i) {
    text += std::to_string(i) + ",user" + std::to_string(i * 13 % 200) + "," + cities[i * 7 % 4] + "," +
            std::to_string(i * 7919 % 100000) + "\n";
  }
  writeFile(root + "/tables/scores.csv", text);
}

void makeSourceTree(const std::string& root) {
  testing::makeDirs(root + "/src");
  for (int file = 0; file < 4; ++file) {
    std::string text = "#include \"demo.h\"\n\nnamespace demo {\n";
    for (int i = 0; i < 150; ++i) {
      const std::string n = std::to_string(i);
      text += "int compute_value_" + std::to_string(i * 7 + file) + "(int input_" + n + ", int scale) {\n  return input_" +
              n + " * scale + " + std::to_string(i * 13 % 97) + ";\n}\n\n";
    }
    writeFile(root + "/src/part" + std::to_string(file) + ".cpp", text + "}  // namespace demo\n");
  }
}

TEST_F(SolidSearch, CompactStoresStructuredTreesInTheirStructuredMode) {
  struct Case {
    const char* mode;
    void (*make)(const std::string& root);
  } cases[] = {
      {"STRUCT_JSONL", makeJsonlTree},
      {"STRUCT_CSV", makeCsvTree},
      {"TEXT_SOURCE", makeSourceTree},
  };
  for (const Case& c : cases) {
    TempDir caseDir;
    std::string tree = caseDir / "tree";
    std::string archive = caseDir / "a.vex";
    c.make(tree);
    RunResult packed = runVex({"pack", tree, archive, "--objective", "compact", "--json"}, withSpool());
    ASSERT_EQ(packed.exitCode, 0) << c.mode << packed.err;
    EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << c.mode;
    RunResult inspected = runVex({"inspect", "--json", archive});
    ASSERT_EQ(inspected.exitCode, 0) << inspected.err;
    EXPECT_NE(inspected.out.find("\"modes\": {\"" + std::string(c.mode) + "\": 1}"), std::string::npos)
        << c.mode << "\n" << inspected.out;
    RunResult tested = runVex({"test", archive});
    EXPECT_EQ(tested.exitCode, 0) << c.mode << tested.out << tested.err;
    expectUnpacksIdentical(archive, tree, caseDir / "out");
    EXPECT_TRUE(listDir(spool).empty());
  }
}

TEST_F(SolidSearch, FastTriesTheJsonLinesRepresentationButNotTheDelimitedOne) {
  makeJsonlTree(dir / "jsonl");
  makeCsvTree(dir / "csv");
  for (const char* tree : {"jsonl", "csv"}) {
    RunResult packed = runVex({"pack", dir / tree, dir / (std::string(tree) + ".vex"), "--objective", "fast", "--json"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << tree;
    const bool jsonl = std::string(tree) == "jsonl";
    EXPECT_EQ(packed.out.find("STRUCT_JSONL") != std::string::npos, jsonl) << packed.out;
    EXPECT_EQ(packed.out.find("STRUCT_CSV"), std::string::npos) << packed.out;
  }
  expectUnpacksIdentical(dir / "jsonl.vex", dir / "jsonl", dir / "out");
}

TEST_F(SolidSearch, TheMetadataProfileReachesTheReportOnlyForASolidArchive) {
  makeMixedTree(dir / "tree", 500);
  RunResult packed = runVex({"pack", dir / "tree", dir / "s.vex", "--objective", "compact", "--metadata-profile",
                             "seconds", "--json"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"");
  EXPECT_EQ(fieldOf(packed.out, "metadata_profile"), "\"seconds\"");
}

TEST_F(SolidSearch, ASignalDuringTheSolidSearchPublishesNothing) {
  makeMixedTree(dir / "tree", 20000);
  uint64_t total = 0;
  for (const char* file : {"/data/events.jsonl", "/data/table.csv", "/notes.txt", "/src/main.cpp", "/src/util.h"}) {
    total += readFile(dir / "tree" + file).size();
  }
  RunOptions options = withSpool();
  options.signalNumber = SIGINT;
  // Every chunk is stored: what remains is the chunked manifest and the
  // solid search, whose xz candidates take nearly all of the time.
  options.signalWhenStderrHas = "\"done_bytes\":\"" + std::to_string(total) + "\"";
  RunResult cancelled =
      runVex({"pack", dir / "tree", dir / "out.vex", "--objective", "fast", "--progress=jsonl"}, options);
  EXPECT_EQ(cancelled.exitCode, 130) << cancelled.err;
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"spool", "tree"}));
  EXPECT_TRUE(listDir(spool).empty());
}

// Just over the in-memory search's 64 MiB: sixty-five files of zeros with a
// distinct line every 64 KiB, so no two chunks are alike but one stream
// squeezes them all together. Returns the content bytes.
uint64_t makeSpoolSizedTree(const std::string& tree) {
  testing::makeDirs(tree + "/sub");
  uint64_t total = 0;
  for (int file = 0; file < 65; ++file) {
    std::string data(1 << 20, '\0');
    for (size_t at = 0; at < data.size(); at += 65536) {
      const std::string line = "file " + std::to_string(file) + " block " + std::to_string(at) + "\n";
      data.replace(at, line.size(), line);
    }
    writeFile(tree + (file % 2 ? "/sub/f" : "/f") + std::to_string(file), data);
    total += data.size();
  }
  const std::string notes = "more than sixty-four mebibytes in all\n";
  writeFile(tree + "/notes.txt", notes);
  return total + notes.size();
}

// The memory limit leaves xz out (it asks for more), which keeps the test
// quick and shows a candidate without memory skipped.
TEST_F(SolidSearch, CompactSearchesInputsBeyondTheInMemoryLimitThroughSpools) {
  const std::string tree = dir / "tree";
  makeSpoolSizedTree(tree);
  const std::string archive = dir / "big.vex";
  RunResult packed = runVex({"pack", tree, archive, "--objective", "compact", "--memory-limit", "400M", "--json"},
                            withSpool());
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << packed.out;
  EXPECT_EQ(fieldOf(packed.out, "archive_size"), std::to_string(readFile(archive).size()));
  EXPECT_TRUE(listDir(spool).empty());

  RunResult listed = runVex({"list", archive});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("tree/sub/f63"), std::string::npos) << listed.out;
  RunResult tested = runVex({"test", archive});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  expectUnpacksIdentical(archive, tree, dir / "out");
  EXPECT_TRUE(listDir(spool).empty());
}

// The spool candidates run on as many workers as there are CPUs and as the
// memory allows: the archive is the same byte for byte on one CPU, and
// under a larger limit that admits no other candidate.
TEST_F(SolidSearch, TheSpoolSearchsArchiveDoesNotDependOnTheCpusOrTheMemoryLimit) {
  const std::string tree = dir / "tree";
  makeSpoolSizedTree(tree);
  RunResult many = runVex({"pack", tree, dir / "many.vex", "--objective", "compact", "--json"}, withSpool());
  ASSERT_EQ(many.exitCode, 0) << many.err;
  EXPECT_EQ(fieldOf(many.out, "storage"), "\"solid\"") << many.out;
  RunOptions options = withSpool();
  RunResult one = runProgram({"taskset", "-c", testing::firstAllowedCpu(), testing::programPath("vex"), "pack", tree, dir / "one.vex",
                              "--objective", "compact"},
                             options);
  ASSERT_EQ(one.exitCode, 0) << one.err;
  RunResult roomy =
      runVex({"pack", tree, dir / "roomy.vex", "--objective", "compact", "--memory-limit", "4G"}, withSpool());
  ASSERT_EQ(roomy.exitCode, 0) << roomy.err;
  const std::string archive = readFile(dir / "many.vex");
  EXPECT_TRUE(readFile(dir / "one.vex") == archive);
  EXPECT_TRUE(readFile(dir / "roomy.vex") == archive);
  EXPECT_TRUE(listDir(spool).empty());
}

TEST_F(SolidSearch, ASignalDuringTheSpoolSearchPublishesNothingAndLeavesNoSpool) {
  const uint64_t total = makeSpoolSizedTree(dir / "tree");
  RunOptions options = withSpool();
  options.signalNumber = SIGTERM;
  // Every chunk is stored: what remains is the chunked manifest and the
  // spool search, whose zstd candidates take nearly all of the time.
  options.signalWhenStderrHas = "\"done_bytes\":\"" + std::to_string(total) + "\"";
  RunResult cancelled = runVex({"pack", dir / "tree", dir / "out.vex", "--objective", "compact", "--memory-limit",
                                "400M", "--progress=jsonl"},
                               options);
  EXPECT_EQ(cancelled.exitCode, 143) << cancelled.err;
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"spool", "tree"}));
  EXPECT_TRUE(listDir(spool).empty());
}

// JSON lines of 256 bytes whose ids repeat every 4096 lines, so that every
// MiB of the file is the same: the chunks share all but the first, which
// keeps the chunked archive quick to make, and the structured archive is
// smaller still.
std::string periodicJsonLines(uint64_t bytes) {
  std::string text;
  text.reserve(bytes + 256);
  for (uint64_t i = 0; text.size() < bytes; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "{\"id\":\"%04u\",\"", static_cast<unsigned>(i % 4096));
    const std::string tail = "\":true}\n";
    text += head + std::string(256 - std::strlen(head) - tail.size(), 'k') + tail;
  }
  text.resize(bytes);
  return text;
}

// A file over 128 MiB: the shortcut writes its container through spools.
TEST_F(SolidSearch, CompactStoresALargeJsonLinesFileThroughTheShortcut) {
  const std::string tree = dir / "tree";
  const std::string archive = dir / "a.vex";
  testing::makeDirs(tree);
  writeFile(tree + "/events.jsonl", periodicJsonLines(uint64_t{128} * 1048576 + 256));
  RunResult packed = runVex({"pack", tree, archive, "--objective", "compact", "--json"}, withSpool());
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  EXPECT_EQ(fieldOf(packed.out, "storage"), "\"solid\"") << packed.out;
  EXPECT_NE(packed.out.find("\"modes\": {\"STRUCT_JSONL\": 1}"), std::string::npos) << packed.out;
  EXPECT_TRUE(listDir(spool).empty());
  RunResult listed = runVex({"list", archive});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("tree/events.jsonl"), std::string::npos) << listed.out;
  RunResult tested = runVex({"test", archive}, withSpool());
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
  expectUnpacksIdentical(archive, tree, dir / "out");
  EXPECT_TRUE(listDir(spool).empty());
}

}  // namespace
}  // namespace vex
