// `vex test` on archives written by `vex pack`, damaged ones, and runs ended
// by SIGINT or SIGTERM.
#include <gtest/gtest.h>

#include "core/system_io.h"
#include <signal.h>
#include <unistd.h>

#include <string>

#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "support/chunked_archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runVex;
using testing::splitLines;
using testing::TempDir;



// One row of an archive's chunk table: the stored mode name, and the byte offset and size of the
// chunk's stored bytes in the archive file.
struct PackedChunk {
  std::string mode;
  uint64_t offset;
  uint64_t storedSize;
};

// The chunk table of an archive, read with the container's own reader.
std::vector<PackedChunk> chunkTable(const std::string& path) {
  // The memory and spool budgets are both set to 1 GiB, far more than these test archives need.
  BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
  auto opened = openArchive(&budget, SystemIo::posix(), path);
  EXPECT_TRUE(opened.ok());
  testing::noteManifestFixture(opened->manifest.view());
  auto manifest = loadManifest(&budget, opened->manifest.view());
  EXPECT_TRUE(manifest.ok());
  std::vector<PackedChunk> chunks;
  for (const JsonValue& chunk : manifest->root().find("chunks")->items()) {
    // A missing or unreadable "offset" value becomes 0, while "stored_size" is dereferenced
    // without a fallback.
    chunks.push_back({std::string(*getManifestString(chunk, "mode")),
                      readManifestUnsigned(*chunk.find("offset")).value_or(0),
                      *getManifestUnsigned(chunk, "stored_size")});
  }
  return chunks;
}

// Builds the same source tree before each test. Its files are counted in fileBytes, and `vex test`
// must report that total.
class PackedArchiveTest : public ::testing::Test {
 protected:
  // Text, incompressible bytes, a file of several chunks that starts with
  // incompressible bytes, an empty file, nested and empty directories.
  void SetUp() override {
    testing::makeDirs(tree / "docs/deep");
    testing::makeDirs(tree / "empty");
    add("docs/readme.txt", testing::wordText(20000, 1));
    add("docs/deep/noise.bin", testing::noiseBytes(300000, 2));
    add("docs/deep/none", "");
    add("mixed.dat", testing::noiseBytes(150000, 3) + testing::wordText(600000, 4));
    for (int i = 0; i < 20; ++i) add("many/" + std::to_string(i), testing::wordText(1000 + i * 300, 10 + i));
  }

  // Creates any parent directories first, then writes the file and adds its length to the expected
  // file_bytes total.
  void add(const std::string& path, const std::string& bytes) {
    if (path.find('/') != std::string::npos) testing::makeDirs(tree / path.substr(0, path.rfind('/')));
    testing::writeFile(tree / path, bytes);
    fileBytes += bytes.size();
  }

  // Packs the tree into the work directory with any extra pack options; a nonzero exit fails the
  // test, but the path is returned either way.
  std::string pack(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"pack", tree.path(), archive};
    args.insert(args.end(), extra.begin(), extra.end());
    auto packed = runVex(args);
    EXPECT_EQ(packed.exitCode, 0) << packed.err;
    return archive;
  }

  TempDir tree;
  TempDir work;
  // The archive lives in a separate directory, so it is never part of the tree that gets packed.
  std::string archive = work / "tree.vex";
  uint64_t fileBytes = 0;
};

TEST_F(PackedArchiveTest, PackedTreesVerify) {
  // The runs below ask for two verify workers.
  if (availableCpuCount() < 2) GTEST_SKIP() << "one CPU available";
  for (const std::vector<std::string>& packOptions :
       {std::vector<std::string>{}, {"--chunk-size", "65536"}, {"--workers", "1"}}) {
    // Deletes the previous iteration's archive, so each pack option set starts without an existing
    // output file.
    std::remove(archive.c_str());
    pack(packOptions);
    const size_t chunks = chunkTable(archive).size();
    for (const std::vector<std::string>& testOptions :
         {std::vector<std::string>{}, {"--workers", "1"}, {"--workers", "2", "--memory-limit", "64m"}}) {
      std::vector<std::string> args = {"test", archive};
      args.insert(args.end(), testOptions.begin(), testOptions.end());
      auto text = runVex(args);
      ASSERT_EQ(text.exitCode, 0) << text.err;
      auto lines = splitLines(text.out);
      // Eight lines means the report includes the two worker lines, which are present only when
      // verification runs in parallel.
      ASSERT_EQ(lines.size(), 8u) << text.out;
      EXPECT_EQ(lines[1], "ok: true");
      EXPECT_EQ(lines[4], "chunks: " + std::to_string(chunks));
      EXPECT_EQ(lines[5], "file_bytes: " + std::to_string(fileBytes));
      EXPECT_EQ(lines[7], "workers_unavailable: 0");
    }
  }
  auto json = runVex({"test", archive, "--json", "--workers", "2"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // rfind with position 0 tests only for a prefix: the JSON must open with the two worker fields,
  // before "archive".
  EXPECT_EQ(json.out.rfind("{\n  \"workers_selected\": 2,\n  \"workers_unavailable\": 0,\n  \"archive\": ", 0), 0u)
      << json.out;
  EXPECT_NE(json.out.find("\"file_bytes\": " + std::to_string(fileBytes) + ",\n"), std::string::npos);
}

TEST_F(PackedArchiveTest, AFlippedByteInAnyChunkFails) {
  pack({"--chunk-size", "65536"});
  const std::string good = testing::readFile(archive);
  const std::vector<PackedChunk> chunks = chunkTable(archive);
  size_t raw = 0;
  size_t zstd = 0;
  for (const PackedChunk& chunk : chunks) {
    // Skips chunks with fewer than 2000 stored bytes, so offset + 1000 always lands inside the
    // chunk being damaged.
    if (chunk.storedSize < 2000) continue;
    std::string damaged = good;
    // Well inside the stored bytes, past a frame's headers.
    damaged[chunk.offset + 1000] ^= 0x40;
    testing::writeFile(work / "damaged.vex", damaged);
    auto result = runVex({"test", work / "damaged.vex"});
    EXPECT_EQ(result.exitCode, 1);
    const bool digest = result.err.find("error: ChunkDigestMismatch") != std::string::npos;
    // A RAW chunk has no framing, so the only possible failure is a digest mismatch.
    if (chunk.mode == "RAW") {
      EXPECT_TRUE(digest) << result.err;
      ++raw;
    } else {
      // Damage in compressed blocks may break the frame itself.
      EXPECT_TRUE(digest || result.err.find("error: CodecFailed") != std::string::npos) << result.err;
      ++zstd;
    }
  }
  // Both counters must be nonzero, which proves the run damaged at least one RAW chunk and at
  // least one chunk of another mode.
  EXPECT_GT(raw, 0u);
  EXPECT_GT(zstd, 0u);
}

TEST(TestCancellation, SignalsEndTheTestWithTheirStatusAndNoSpoolFile) {
  TempDir work;
  TempDir spool;
  // About 130 MB of text packed into zstd chunks, verified by one worker.
  testing::makeDirs(work / "tree");
  const std::string text = testing::wordText(8 << 20, 7);
  // Appending the index makes the sixteen otherwise identical 8 MiB texts differ at their ends.
  for (int i = 0; i < 16; ++i) testing::writeFile(work / ("tree/" + std::to_string(i)), text + std::to_string(i));
  auto packed = runVex({"pack", work / "tree", work / "big.vex"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;

  // A hand-made archive whose duplicate chunk sends it down the sequential
  // decoder, which spools every decoded chunk.
  testing::ChunkedArchiveMaker maker;
  std::vector<uint64_t> ids;
  const std::string block = testing::noiseBytes(4 << 20, 9);
  // Rotating the same noise block by i bytes gives 24 different 4 MiB RAW chunks.
  for (int i = 0; i < 24; ++i) ids.push_back(maker.addRaw(block.substr(i) + block.substr(0, i)));
  // Reuses chunk 0, which is what sends this archive to the sequential decoder.
  ids.push_back(maker.addDuplicate(0));
  maker.addFile("spooled", ids);
  maker.writeTo(work / "spooled.vex");

  struct Case {
    std::string archive;
    std::string phase;
    int signal;
    int status;
  } cases[] = {
      {work / "big.vex", "\"phase\":\"verify\"", SIGINT, 130},
      {work / "big.vex", "\"phase\":\"verify\"", SIGTERM, 143},
      {work / "spooled.vex", "\"phase\":\"decode\"", SIGINT, 130},
      {work / "spooled.vex", "\"phase\":\"decode\"", SIGTERM, 143},
  };
  for (const Case& c : cases) {
    testing::RunOptions options;
    // Points the spool directory into the temporary directory, so the check below can see whether
    // a cancelled run left any file behind.
    options.environment = {"VEX_SPOOL_DIR=" + spool.path()};
    options.signalNumber = c.signal;
    // The signal is sent only once stderr shows the named phase in its JSONL progress, so the run
    // is always interrupted mid-work.
    options.signalWhenStderrHas = c.phase;
    auto result = runVex({"test", c.archive, "--workers", "1", "--progress=jsonl"}, options);
    // The exit status is 128 plus the signal number: SIGINT (2) gives 130 and SIGTERM (15) gives
    // 143.
    EXPECT_EQ(result.exitCode, c.status) << c.archive << " " << result.err;
    EXPECT_NE(result.err.find("\"status\":\"cancelled\""), std::string::npos) << result.err;
    EXPECT_TRUE(testing::listDir(spool.path()).empty()) << c.archive;
  }
}

}  // namespace
}  // namespace vex
