// An archive holding a regular file "src/a" and a member "src/a/b" below it,
// in either order, on every road that describes members (the manifest of a
// chunked or "data-v1" archive, an entry stream decoded to a spool file or
// in memory, each structured container): list, test, the dry run and unpack
// into a new or an existing destination all refuse it with the one error
// that writing it would meet, and leave nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"
#include "tree_copies.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::RunResult;
using testing::SolidArchiveOptions;
using testing::SolidStreamOfTree;
using testing::StructuredRepresentation;
using testing::TempDir;
using Strings = std::vector<std::string>;

// The two members in archive order: the file first, or the one below it.
Strings membersInOrder(bool fileFirst) {
  return fileFirst ? Strings{"src/a", "src/a/b"} : Strings{"src/a/b", "src/a"};
}

class MemberBelowAFile : public ::testing::Test {
 protected:
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  std::string path(const std::string& relative) const { return dir_ / relative; }

  RunResult vex(const Strings& args) {
    RunResult result = testing::runVex(args, environment_);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  std::string chunked(bool fileFirst) {
    testing::ChunkedArchiveMaker maker;
    maker.addRaw("content");
    std::string files;
    for (const std::string& member : membersInOrder(fileFirst)) {
      files += std::string(files.empty() ? "" : ",") + R"({"path":")" + member +
               R"(","type":"file","size":7,"chunks":[0]})";
    }
    maker.setRootField("files", "[" + files + "]");
    return maker.writeTo(path("chunked.vex"));
  }

  // Both members as files of one byte each: a "data-v1" or "VSOL2" stream
  // with what the manifest builder needs to describe it.
  static SolidStreamOfTree pairStream(bool fileFirst, SolidStreamKind stream) {
    SolidStreamOfTree tree;
    tree.sourceName = "src";
    tree.stream = stream == SolidStreamKind::Data ? "VSOL1" : "VSOL2" + leb128(2);
    for (const std::string& member : membersInOrder(fileFirst)) {
      if (stream == SolidStreamKind::Data) {
        tree.stream += leb128(1) + "x";
      } else {
        tree.stream += std::string(1, '\1') + lengthPrefixed(member) + leb128(0644) + leb128(1) + leb128(1) + "x";
      }
      tree.entries.push_back({member, 1, 0644, 1, 1, "", true});
      ++tree.files;
      ++tree.contentBytes;
    }
    return tree;
  }

  std::string solid(bool fileFirst, SolidStreamKind stream, SolidFrameCodec codec) {
    SolidArchiveOptions options;
    options.stream = stream;
    options.codec = codec;
    const std::string archive = path("solid.vex");
    EXPECT_TRUE(testing::storeSolidArchive(pairStream(fileFirst, stream), archive, options).ok());
    return archive;
  }

  // Both members as stored files in a structured container of the
  // representation (`magic`: a form that stores files as they are), under
  // the manifest of the "VSOL2" stream it stands for.
  std::string structured(bool fileFirst, StructuredRepresentation representation, const std::string& magic) {
    testing::StructuredOfTree tree;
    tree.representation = representation;
    tree.tree = pairStream(fileFirst, SolidStreamKind::Entries);
    tree.container = magic + leb128(2);
    for (const std::string& member : membersInOrder(fileFirst)) {
      tree.container += std::string(1, '\1') + lengthPrefixed(member) + leb128(0644) + leb128(1) + leb128(1) +
                        lengthPrefixed("x");
    }
    const std::string archive = path(magic + ".vex");
    EXPECT_TRUE(testing::storeStructuredArchive(tree, archive, SolidArchiveOptions{}).ok());
    return archive;
  }

  TempDir dir_;
  TempDir spool_;
  testing::RunOptions environment_;
};

TEST_F(MemberBelowAFile, EveryCommandOnEveryRoadRefusesItAlike) {
  struct Road {
    const char* name;
    std::function<std::string(bool)> make;
  };
  const Road roads[] = {
      {"chunked", [&](bool first) { return chunked(first); }},
      {"data-v1", [&](bool first) { return solid(first, SolidStreamKind::Data, SolidFrameCodec::Zstd); }},
      {"entries spooled", [&](bool first) { return solid(first, SolidStreamKind::Entries, SolidFrameCodec::Zstd); }},
      {"entries in memory",
       [&](bool first) { return solid(first, SolidStreamKind::Entries, SolidFrameCodec::Brotli); }},
      {"JSON lines", [&](bool first) { return structured(first, StructuredRepresentation::Jsonl, "VJQ1"); }},
      {"delimited", [&](bool first) { return structured(first, StructuredRepresentation::Delimited, "VCV1"); }},
      {"text source", [&](bool first) { return structured(first, StructuredRepresentation::TextSource, "VTX1"); }},
  };
  testing::makeDirs(path("existing"));
  for (const Road& road : roads) {
    for (bool fileFirst : {true, false}) {
      const std::string archive = road.make(fileFirst);
      for (const Strings& args : {Strings{"list", archive}, Strings{"test", archive},
                                  Strings{"unpack", archive, path("new"), "--dry-run"},
                                  Strings{"unpack", archive, path("new")}, Strings{"unpack", archive, path("existing")},
                                  Strings{"unpack", archive, path("existing"), "--overwrite"}}) {
        SCOPED_TRACE(std::string(road.name) + (fileFirst ? ", the file first: " : ", the file last: ") + args[0] +
                     " " + args.back());
        const RunResult run = vex(args);
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_EQ(testing::errorLine(run.err), "error: OutputPathConflict") << run.err;
      }
      EXPECT_FALSE(testing::pathExists(path("new")));
      EXPECT_TRUE(testing::listDir(path("existing")).empty());
      EXPECT_FALSE(testing::holdsPrivateNames(dir_.path()));
    }
  }
}

}  // namespace
}  // namespace vex
