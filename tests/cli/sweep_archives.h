#pragma once
// The trees and archives the fault sweeps run on: small enough for one run
// per system call, varied enough to reach every road (files, an empty
// directory, a link, a file over one chunk; chunked, zstd solid and
// structured JSON-lines solid storage).
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_sweep.h"
#include "support/run_program.h"

namespace vex::testing {

inline void makeSmallTree(const std::string& root, size_t bigBytes) {
  makeDirs(root + "/docs/empty");
  writeFile(root + "/docs/readme.txt", "read me\n");
  writeFile(root + "/notes.txt", std::string(3000, 'n'), 0600);
  std::string big;
  for (size_t i = 0; big.size() < bigBytes; ++i) big += "line " + std::to_string(i * 7919 % 100003) + " of the log\n";
  big.resize(bigBytes);
  writeFile(root + "/big.log", big);
  ASSERT_EQ(symlink("docs/readme.txt", (root + "/link").c_str()), 0);
}

inline void makeJsonLinesTree(const std::string& root) {
  makeDirs(root);
  std::string lines;
  for (int i = 1; i <= 400; ++i) {
    lines += "{\"id\":" + std::to_string(i) + ",\"name\":\"user" + std::to_string(i % 37) + "\",\"ok\":true,\"score\":" +
             std::to_string(i * 7 % 1000) + "}\n";
  }
  writeFile(root + "/events.jsonl", lines);
}

enum class SweepArchive { Chunked, ZstdSolid, JsonLinesSolid };

inline const char* sweepArchiveName(SweepArchive kind) {
  switch (kind) {
    case SweepArchive::Chunked: return "chunked";
    case SweepArchive::ZstdSolid: return "zstd solid";
    case SweepArchive::JsonLinesSolid: return "JSON-lines solid";
  }
  return "";
}

// A private spool directory, a work directory and an archive of the kind
// asked for, packed by the product itself.
class ArchiveSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeDirs(spool);
    makeDirs(work);
    setenv("VEX_SPOOL_DIR", spool.c_str(), 1);
  }
  void TearDown() override { unsetenv("VEX_SPOOL_DIR"); }

  void makeArchive(SweepArchive kind) {
    const std::string source = dir / "src";
    std::vector<std::string> args = {"vex", "pack", source, archive, "--json", "--chunk-size", "64k"};
    if (kind == SweepArchive::JsonLinesSolid) {
      makeJsonLinesTree(source);
    } else {
      makeSmallTree(source, kind == SweepArchive::Chunked ? 200000 : 70000);
    }
    if (kind == SweepArchive::Chunked) {
      args.insert(args.end(), {"--workers", "1"});
    } else {
      args.insert(args.end(), {"--objective", "fast"});
    }
    CommandRun packed = runInProcess(args, SystemIo::posix());
    ASSERT_EQ(packed.status, 0) << packed.err;
    ASSERT_EQ(jsonField(packed.out, "storage"), kind == SweepArchive::Chunked ? "chunked" : "solid") << packed.out;
    const bool structured = packed.out.find("STRUCT_JSONL") != std::string::npos;
    ASSERT_EQ(structured, kind == SweepArchive::JsonLinesSolid) << packed.out;
    archiveBytes = readFile(archive);
  }

  TempDir dir;
  std::string spool = dir / "spool";
  std::string work = dir / "work";
  std::string archive = dir / "archive.vex";
  std::string archiveBytes;
};

}  // namespace vex::testing
