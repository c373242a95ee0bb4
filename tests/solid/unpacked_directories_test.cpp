// How every unpack road makes, holds and closes directories, run as a user
// runs `vex unpack`: a directory whose recorded mode closes it is closed
// only after everything below it, whatever the order the archive lists them
// in; and a tree a thousand levels deep unpacks, or fails and leaves
// nothing, with a few descriptors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"
#include "tree_copies.h"

namespace vex {
namespace {

using testing::expectSameTree;
using testing::holdsPrivateNames;
using testing::RunOptions;
using testing::RunResult;
using testing::SolidArchiveOptions;
using testing::StructuredRepresentation;
using testing::TempDir;
using Strings = std::vector<std::string>;

constexpr uint64_t kTime = 1765580000123456789;

std::string jsonLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i % 17) +
            "\",\"ok\":" + (i % 3 ? "true" : "false") + "}\n";
  }
  return text;
}

std::string table(int rows) {
  std::string text = "id,date,amount,note\n";
  for (int i = 0; i < rows; ++i) {
    text += std::to_string(1000 + i) + ",2026-12-" + std::to_string(10 + i % 20) + "," +
            std::to_string(i * 37 % 1000) + "." + std::to_string(10 + i % 90) + "," + (i % 4 ? "rush" : "") + "\n";
  }
  return text;
}

const char* const kSource =
    "#include <stdio.h>\n\n/* Sums its arguments. */\nint main(int argc, char** argv) {\n  long total = 0;\n"
    "  for (int i = 1; i < argc; ++i) total += atol(argv[i]);\n  printf(\"%ld\\n\", total);\n  return 0;\n}\n";

// What a road is asked to write.
struct Road {
  std::string name;
  std::string source;  // the tree
  bool structured = false;
  SolidStreamKind stream = SolidStreamKind::Entries;
  StructuredRepresentation representation = StructuredRepresentation::Jsonl;
};

class UnpackedDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged runs read the archives and write beside the destinations.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(spool_.path().c_str(), 0777), 0);
  }

  std::string path(const std::string& relative) const { return dir_ / relative; }

  RunResult vex(const Strings& args, RunOptions options = {}) {
    options.environment.push_back("VEX_SPOOL_DIR=" + spool_.path());
    RunResult result = testing::runVex(args, options);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  std::string write(const Road& road, const std::string& name, SolidArchiveOptions options) {
    const std::string archive = path(name);
    auto made = road.structured ? testing::writeStructuredArchive(road.source, archive, road.representation, options)
                                : testing::writeSolidArchive(road.source, archive, options);
    EXPECT_TRUE(made.ok()) << road.name << ": " << errorName(made.error());
    EXPECT_EQ(::chmod(archive.c_str(), 0644), 0);
    return archive;
  }

  // A new destination and, unless `stageOnly`, an existing one (as the
  // unprivileged user would have it), each unpacked by `options`; `check`
  // is given the copy of src.
  void unpackBothWays(const std::string& archive, const RunOptions& options,
                      const std::function<void(const std::string&)>& check, bool stageOnly = false) {
    RunResult staged = vex({"unpack", archive, path("new/out")}, options);
    EXPECT_EQ(staged.exitCode, 0) << staged.err;
    if (staged.exitCode == 0) check(path("new/out/src"));
    std::filesystem::remove_all(path("new"));
    if (stageOnly) return;
    testing::makeDirs(path("existing"));
    ASSERT_EQ(::chmod(path("existing").c_str(), 0777), 0);
    RunResult inPlace = vex({"unpack", archive, path("existing")}, options);
    EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
    if (inPlace.exitCode == 0) check(path("existing/src"));
    EXPECT_FALSE(holdsPrivateNames(dir_.path()));
    std::filesystem::remove_all(path("existing"));
  }

  TempDir dir_;
  TempDir spool_;
};

RunOptions asNobody() {
  RunOptions nobody;
  nobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return nobody;
}

// src/a (0600) holds src/a/b (0400), each listed after everything below it:
// an unprivileged run must write and close a/b before it closes a, or a
// can no longer be entered. Every road, into a new and an existing
// destination.
TEST_F(UnpackedDirectories, AClosedParentListedAfterItsMembersIsClosedLastOnEveryRoad) {
  // Delimited text takes trees of tables only.
  using File = std::pair<std::string, std::string>;  // name, contents
  const auto closedTree = [&](const std::string& tree, const File& inner, const File& outer) {
    testing::makeDirs(tree + "/a/b");
    testing::placeFile(tree + "/a/b/orders.csv", table(300), 0640, kTime + 1);
    testing::placeFile(tree + "/a/b/" + inner.first, inner.second, 0644, kTime + 2);
    testing::placeFile(tree + "/a/" + outer.first, outer.second, 0600, kTime + 3);
    testing::stampDirectory(tree + "/a/b", 0400, kTime + 4);
    testing::stampDirectory(tree + "/a", 0600, kTime + 5);
    testing::stampDirectory(tree, 0755, kTime + 6);
    return tree;
  };
  const std::string tree = closedTree(path("closed/src"), {"rows.jsonl", jsonLines(400)}, {"main.c", kSource});
  const std::string tables = closedTree(path("tables/src"), {"more.csv", table(50)}, {"few.csv", table(20)});
  // The compact stream's one shape: a directory holding one file.
  const std::string pair = path("pair/src");
  testing::makeDirs(pair);
  testing::placeFile(pair + "/only.txt", jsonLines(50), 0644, kTime + 8);
  testing::stampDirectory(pair, 0400, kTime + 9);

  const Road roads[] = {
      {"data-v1", tree, false, SolidStreamKind::Data},
      {"entries-v2", tree, false, SolidStreamKind::Entries},
      {"entries-v2 compact", pair, false, SolidStreamKind::Compact},
      {"JSON lines", tree, true, SolidStreamKind::Entries, StructuredRepresentation::Jsonl},
      {"delimited", tables, true, SolidStreamKind::Entries, StructuredRepresentation::Delimited},
      {"source text", tree, true, SolidStreamKind::Entries, StructuredRepresentation::TextSource},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    SolidArchiveOptions options;
    options.stream = road.stream;
    // (A compact stream lists its one directory first by its layout.)
    options.directoriesLast = road.stream != SolidStreamKind::Compact;
    const std::string archive = write(road, "closed.vex", options);
    unpackBothWays(archive, asNobody(), [&](const std::string& copy) { expectSameTree(road.source, copy); });
  }
}

// 1,000 nested directories (paths within the member-path rules) with files
// at the top, half way and the bottom, in the stream and JSON-lines forms
// (and the chunked one into a new destination), unpacked under a limit of
// 256 descriptors; and a JSON-lines payload
// that fails its digest only after the whole tree was written into the
// stage leaves nothing behind.
TEST_F(UnpackedDirectories, AThousandLevelTreeUnpacksUnderALowDescriptorLimit) {
  const std::string tree = path("deep/src");
  std::string chain = tree;
  for (int level = 1; level <= 1000; ++level) {
    chain += "/d";
    testing::makeDirs(chain);
    if (level == 500) testing::placeFile(chain + "/half.jsonl", jsonLines(100), 0644, kTime + level);
  }
  testing::placeFile(chain + "/bottom.jsonl", jsonLines(300), 0644, kTime);
  testing::placeFile(tree + "/top.jsonl", jsonLines(200), 0600, kTime);
  for (size_t end = chain.size(); end > tree.size(); end -= 2) {
    testing::stampDirectory(chain.substr(0, end), end % 4 ? 0500 : 0750, kTime + end);
  }
  RunOptions limited;
  limited.dropPrivileges = {"prlimit", "--nofile=256"};

  const Road stream{"entries-v2", tree, false, SolidStreamKind::Entries};
  const Road jsonl{"JSON lines", tree, true, SolidStreamKind::Entries, StructuredRepresentation::Jsonl};
  const std::string chunked = path("chunked.vex");
  RunResult packed = vex({"pack", tree, chunked});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  // The same bytes, and the modes and times of a few levels (a walk of
  // every level would hold a descriptor per level itself).
  const auto sameDeepTree = [&](const std::string& copy) {
    EXPECT_EQ(testing::runProgram({"diff", "-r", tree, copy}).exitCode, 0);
    for (size_t end : {tree.size(), tree.size() + 2, tree.size() + 1000, chain.size() - 2, chain.size()}) {
      const std::string relative = chain.substr(tree.size(), end - tree.size());
      const struct stat original = testing::lstatOf(tree + relative);
      const struct stat made = testing::lstatOf(copy + relative);
      EXPECT_EQ(made.st_mode & 07777, original.st_mode & 07777) << relative.size();
      EXPECT_EQ(testing::mtimeOf(copy + relative), testing::mtimeOf(tree + relative)) << relative.size();
    }
  };
  for (const std::string& archive : {write(stream, "stream.vex", {}), write(jsonl, "jsonl.vex", {}), chunked}) {
    SCOPED_TRACE(archive);
    // (In place every member walks its whole path from the destination:
    // slow at this depth, and the chunked road shares that walk.)
    unpackBothWays(archive, limited, sameDeepTree, archive == chunked);
  }

  auto damaged = testing::structuredOf(tree, StructuredRepresentation::Jsonl, MetadataProfile::Exact);
  ASSERT_TRUE(damaged.ok());
  damaged->tree.stream.back() ^= 1;  // the digest the manifest holds is of other bytes
  ASSERT_TRUE(testing::storeStructuredArchive(*damaged, path("damaged.vex"), {}).ok());
  RunResult failed = vex({"unpack", path("damaged.vex"), path("new/out"), "--json"}, limited);
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("error: SolidStreamDigestMismatch\n"), std::string::npos) << failed.err;
  EXPECT_NE(failed.out.find("\"cleanup_state\": \"complete\""), std::string::npos) << failed.out;
  EXPECT_FALSE(testing::pathExists(path("new")));
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

}  // namespace
}  // namespace vex
