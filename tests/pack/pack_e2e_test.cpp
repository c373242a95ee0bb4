// The built `vex pack` run as a user would: real archives read back with the
// archive reader and, chunk by chunk, with the zstd program.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/system_io.h"
#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/run_program.h"
#include "support/test_bytes.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::randomBytes;

using testing::listDir;
using testing::readFile;
using testing::RunOptions;
using testing::RunResult;
using testing::runVex;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;

// Equals the --chunk-size 65536 passed to the runs, so chunk counts follow from file sizes.
constexpr size_t kChunk = 65536;

// Builds deterministic text of exactly `length` bytes from five words; the same seed always gives
// the same bytes.
std::string text(size_t length, uint32_t seed) {
  static const char* kWords[] = {"chunk ", "member ", "payload ", "stage ", "digest\n"};
  std::mt19937 generator(seed);
  std::string out;
  while (out.size() < length) out += kWords[generator() % 5];
  out.resize(length);
  return out;
}

// A tree with nested directories, a file of exactly one chunk, one a byte
// longer, compressible and incompressible files, an empty file, an empty
// directory and a link.
void makeTree(const std::string& root) {
  // makeDirs makes the parents too, so "docs" exists before the files below are written.
  testing::makeDirs(root + "/docs/deep");
  testing::makeDirs(root + "/empty");
  // Exactly one chunk, then a file one byte longer whose second chunk holds a single byte.
  writeFile(root + "/docs/exact.txt", text(kChunk, 1));
  writeFile(root + "/docs/plus-one.txt", text(kChunk + 1, 2));
  writeFile(root + "/docs/deep/long.txt", text(5 * kChunk + 123, 3));
  // Random bytes, three chunks less seven bytes.
  writeFile(root + "/noise.bin", randomBytes(3 * kChunk - 7, 4));
  writeFile(root + "/zero", "");
  ASSERT_EQ(symlink("docs/exact.txt", (root + "/link").c_str()), 0);
}

// Lines "key: value" of the text report.
std::map<std::string, std::string> reportFields(const std::string& report) {
  // A line without ": " is skipped; a repeated key keeps its last value.
  std::map<std::string, std::string> fields;
  for (const std::string& line : splitLines(report)) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::vector<std::string> reportKeys(const std::string& report) {
  std::vector<std::string> keys;
  // Every line gives a key; a line without ':' gives the whole line, since find returns npos.
  for (const std::string& line : splitLines(report)) keys.push_back(line.substr(0, line.find(':')));
  return keys;
}

bool holdsStagingFile(const std::string& directory) {
  // Looks only at the names directly in `directory`, not below it.
  for (const std::string& name : listDir(directory)) {
    if (name.find(".vex-stage-") != std::string::npos) return true;
  }
  return false;
}

std::string zstdDecode(const std::string& frame) {
  RunOptions options;
  options.stdinData = frame;
  // The frame goes in on stdin and the decoded bytes come out on stdout.
  RunResult decoded = testing::runProgram({"zstd", "-q", "-d", "-c"}, options);
  EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
  return decoded.out;
}

// Used by SetUp to skip every end-to-end test on a host without the zstd program.
bool hasZstdProgram() { return testing::runProgram({"zstd", "--version"}).exitCode == 0; }

uint64_t unsignedOf(const JsonValue& object, std::string_view key) {
  auto value = getManifestUnsigned(object, key);
  EXPECT_TRUE(value.ok()) << key;
  // A missing field is recorded as a failure and read as 0, so the caller goes on.
  return value.ok() ? *value : 0;
}

// Opens the archive with the reader, checks its members, and rebuilds every
// regular file from its chunks: RAW ones as stored, ZSTD_FRAME ones through
// the zstd program, each checked against its digest.
std::map<std::string, std::string> readBackFiles(const std::string& archivePath, uint64_t chunkSize = 4u << 20) {
  std::map<std::string, std::string> files;
  // Both limits of the reading budget are 1 GiB.
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  auto opened = openArchive(&budget, SystemIo::posix(), archivePath);
  EXPECT_TRUE(opened.ok()) << errorName(opened.error());
  // Without an opened archive there is nothing to check, so the empty map is returned.
  if (!opened) return files;
  testing::noteManifestFixture(opened->manifest.view());
  auto manifest = loadManifest(&budget, opened->manifest.view());
  EXPECT_TRUE(manifest.ok()) << errorName(manifest.error());
  if (!manifest) return files;
  const JsonValue& root = manifest->root();
  const JsonValue* entries = root.find("files");
  const JsonValue* chunks = root.find("chunks");
  EXPECT_TRUE(entries && chunks);
  // Without these two arrays the entries cannot be rebuilt.
  if (!entries || !chunks) return files;
  SavedManifestProfileFlags savedFlags;
  loadManifestProfile(root);
  Status members = parseMemberEntry(&budget, entries->items());
  EXPECT_TRUE(members.ok()) << errorName(members.error());

  std::string archive = readFile(archivePath);
  std::vector<std::string> raw;
  // The first chunk is expected at offset 8, and each later one right after the previous one's
  // stored bytes.
  uint64_t expectedOffset = 8;
  for (const JsonValue& chunk : chunks->items()) {
    std::string mode(*getManifestString(chunk, "mode"));
    uint64_t offset = unsignedOf(chunk, "offset");
    uint64_t stored = unsignedOf(chunk, "stored_size");
    EXPECT_EQ(offset, expectedOffset) << "chunks lie one after another";
    expectedOffset = offset + stored;
    std::string bytes = archive.substr(offset, stored);
    // Stored bytes of a RAW chunk are its content; a ZSTD_FRAME chunk is decoded by the external
    // program.
    std::string content = mode == "ZSTD_FRAME" ? zstdDecode(bytes) : bytes;
    EXPECT_TRUE(mode == "ZSTD_FRAME" || mode == "RAW") << mode;
    EXPECT_EQ(content.size(), unsignedOf(chunk, "raw_size"));
    // No chunk may hold more raw bytes than the chunk size the run used.
    EXPECT_LE(content.size(), chunkSize);
    // Each chunk's content is hashed with the test's own SHA-256 and compared with the manifest's
    // hex digest.
    EXPECT_EQ(testing::toHex(testing::referenceSha256(content)), *getManifestString(chunk, "raw_sha256"));
    raw.push_back(content);
  }
  // The last chunk must end exactly where the manifest starts, leaving no gap.
  EXPECT_EQ(expectedOffset, opened->manifestStart) << "the payload ends where the manifest starts";
  for (const JsonValue& entry : entries->items()) {
    std::string path(*getManifestString(entry, "path"));
    std::string type(*getManifestString(entry, "type"));
    // Links map to "-> " plus their target and directories to "/"; both then skip the content step
    // below.
    if (type == "symlink") files[path] = "-> " + std::string(*getManifestString(entry, "link_target"));
    if (type == "dir") files[path] = "/";
    // Entries of any other type are not put in the map.
    if (type != "file") continue;
    std::string content;
    // A file is its chunks in the order listed, each an index into the chunks decoded above; at
    // throws on an index out of range.
    for (const JsonValue& id : entry.find("chunks")->items()) content += raw.at(static_cast<size_t>(id.integer()));
    EXPECT_EQ(content.size(), unsignedOf(entry, "size"));
    files[path] = content;
  }
  return files;
}

class PackEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped here, since readBackFiles needs the program to decode frames.
    if (!hasZstdProgram()) GTEST_SKIP() << "the zstd program is not installed";
  }
  TempDir dir;
};

TEST_F(PackEndToEnd, TreeArchiveDecodesChunkByChunkAndReportsItself) {
  makeTree(dir / "src");
  // A chunk size equal to kChunk makes the chunk boundaries in makeTree fall where expected.
  RunResult packed = runVex({"pack", dir / "src", dir / "out.vex", "--chunk-size", "65536"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  // A successful run writes nothing on stderr.
  EXPECT_EQ(packed.err, "");

  // kChunk is passed so no chunk may exceed 65536 raw bytes.
  std::map<std::string, std::string> files = readBackFiles(dir / "out.vex", kChunk);
  std::map<std::string, std::string> expected = {
      {"src", "/"},
      {"src/docs", "/"},
      {"src/docs/deep", "/"},
      {"src/docs/deep/long.txt", readFile(dir / "src/docs/deep/long.txt")},
      {"src/docs/exact.txt", readFile(dir / "src/docs/exact.txt")},
      {"src/docs/plus-one.txt", readFile(dir / "src/docs/plus-one.txt")},
      {"src/empty", "/"},
      {"src/link", "-> docs/exact.txt"},
      {"src/noise.bin", readFile(dir / "src/noise.bin")},
      {"src/zero", ""},
  };
  EXPECT_EQ(files, expected);

  EXPECT_EQ(reportKeys(packed.out),
            (std::vector<std::string>{"archive", "archive_size", "raw_bytes", "files", "dirs", "symlinks", "chunks",
                                      "storage", "manifest_codec", "metadata_profile", "memory_limit_bytes",
                                      "governed_memory_peak_bytes", "spool_limit_bytes", "planned_spool_peak_bytes",
                                      "publication_state", "cleanup_state", "durability_state", "objective", "modes",
                                      "metadata_loss"}));
  auto fields = reportFields(packed.out);
  EXPECT_EQ(fields["archive"], dir / "out.vex");
  EXPECT_EQ(fields["archive_size"], std::to_string(readFile(dir / "out.vex").size()));
  // 65536 + 65537 + (5 × 65536 + 123) + (3 × 65536 − 7) + 0 gives 10 × 65536 + 1 + 123 − 7 =
  // 655477 bytes.
  EXPECT_EQ(fields["raw_bytes"], std::to_string(10 * kChunk + 1 + 123 - 7));
  // exact.txt, plus-one.txt, long.txt, noise.bin and zero; the four directories are src, docs,
  // deep and empty.
  EXPECT_EQ(fields["files"], "5");
  EXPECT_EQ(fields["dirs"], "4");
  EXPECT_EQ(fields["symlinks"], "1");
  // One chunk, two, six, three; the empty file has none.
  EXPECT_EQ(fields["chunks"], "12");
  EXPECT_EQ(fields["storage"], "chunked");
  EXPECT_EQ(fields["manifest_codec"], "vex-binary-v1");
  EXPECT_EQ(fields["metadata_profile"], "exact");
  EXPECT_EQ(fields["spool_limit_bytes"], "68719476736");
  EXPECT_EQ(fields["publication_state"], "committed");
  EXPECT_EQ(fields["cleanup_state"], "complete");
  // Either value is accepted, so the test does not depend on how the host syncs.
  EXPECT_TRUE(fields["durability_state"] == "synchronized" || fields["durability_state"] == "uncertain");
  EXPECT_EQ(fields["objective"], "ultrafast");
  // In entry order: the long text first; the one-byte tail and the noise raw.
  EXPECT_EQ(fields["modes"], "{\"ZSTD_FRAME\":8, \"RAW\":4}");
  EXPECT_EQ(fields["metadata_loss"], "{}");
  // A successful run leaves no staging file beside the output.
  EXPECT_FALSE(holdsStagingFile(dir.path()));
}

TEST_F(PackEndToEnd, JsonReportHasTwentyMembersInItsOwnOrder) {
  makeTree(dir / "src");
  RunResult packed = runVex({"pack", dir / "src", dir / "out.vex", "--json"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  std::vector<std::string> lines = splitLines(packed.out);
  // Twenty members, one per line, plus the opening and closing braces.
  ASSERT_EQ(lines.size(), 22u) << packed.out;
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  std::vector<std::string> keys;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("  \"", 0), 0u) << lines[i];
    // Every member line but the last ends with a comma; for index i that is when i + 2 <
    // lines.size().
    EXPECT_EQ(lines[i].back() == ',', i + 2 < lines.size()) << lines[i];
    // Skips the two spaces and the opening quote, then takes the key up to its closing quote.
    keys.push_back(lines[i].substr(3, lines[i].find('"', 3) - 3));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"archive", "archive_size", "chunks", "dirs", "files", "manifest_codec",
                                            "metadata_loss", "metadata_profile", "memory_limit_bytes",
                                            "governed_memory_peak_bytes", "spool_limit_bytes",
                                            "planned_spool_peak_bytes", "symlinks", "objective", "modes",
                                            "publication_state", "cleanup_state", "durability_state", "raw_bytes",
                                            "storage"}));
  EXPECT_EQ(lines[1], "  \"archive\": \"" + dir / "out.vex" + "\",");
  // Without --chunk-size each of the four non-empty files is stored as one chunk.
  EXPECT_EQ(lines[3], "  \"chunks\": 4,");
  EXPECT_EQ(lines[6], "  \"manifest_codec\": \"vex-binary-v1\",");
  EXPECT_EQ(lines[7], "  \"metadata_loss\": {},");
  EXPECT_EQ(lines[14], "  \"objective\": \"ultrafast\",");
  EXPECT_EQ(lines[16], "  \"publication_state\": \"committed\",");
  EXPECT_EQ(lines[20], "  \"storage\": \"chunked\"");
}

TEST_F(PackEndToEnd, ArchiveBytesDoNotDependOnTheWorkerCount) {
  testing::makeDirs(dir / "src/a");
  for (int i = 0; i < 12; ++i) writeFile(dir / ("src/a/f" + std::to_string(i)), text(40000 + 9000 * i, 10 + i));
  writeFile(dir / "src/big", text(40 * kChunk + 5, 99));
  writeFile(dir / "src/noise", randomBytes(7 * kChunk, 98));
  std::string reference;
  unsigned cpus = availableCpuCount();
  for (unsigned workers : {1u, 2u, 8u}) {
    // A worker count above the host's CPUs is not tried.
    if (workers > cpus) continue;
    std::string out = dir / ("w" + std::to_string(workers) + ".vex");
    RunResult packed =
        runVex({"pack", dir / "src", out, "--chunk-size", "65536", "--workers", std::to_string(workers)});
    // A run the host refuses for lack of CPU budget is skipped rather than failed.
    if (packed.err.find("CpuBudgetExceeded") != std::string::npos) continue;  // the host allows fewer
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    // The first run that succeeds sets the reference bytes; every later one must match them byte
    // for byte.
    if (reference.empty()) reference = readFile(out);
    else EXPECT_EQ(readFile(out), reference) << workers << " workers";
  }
  // The planner's own choice gives the same bytes too.
  RunResult automatic = runVex({"pack", dir / "src", dir / "auto.vex", "--chunk-size", "65536"});
  ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
  // Without --workers the run must still produce the same bytes as the fixed counts.
  EXPECT_EQ(readFile(dir / "auto.vex"), reference);
}

TEST_F(PackEndToEnd, SingleFileSource) {
  writeFile(dir / "one.txt", text(3 * kChunk, 5));
  RunResult packed = runVex({"pack", dir / "one.txt", dir / "one.vex", "--chunk-size", "65536"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  auto fields = reportFields(packed.out);
  EXPECT_EQ(fields["files"], "1");
  EXPECT_EQ(fields["dirs"], "0");
  // 3 × 65536 bytes of text at a 65536 chunk size give exactly three chunks.
  EXPECT_EQ(fields["chunks"], "3");
  // A file source is stored under its own name, with no directory entry above it.
  EXPECT_EQ(readBackFiles(dir / "one.vex", kChunk), (std::map<std::string, std::string>{{"one.txt", readFile(dir / "one.txt")}}));
}

TEST_F(PackEndToEnd, BaseSelectorsAndFileLists) {
  makeTree(dir / "base");
  // After "--" the selectors are paths below the base, and the archive names members relative to
  // it.
  RunResult selected = runVex({"pack", "--output", dir / "sel.vex", "--base", dir / "base", "--", "docs/deep", "zero"});
  ASSERT_EQ(selected.exitCode, 0) << selected.err;
  // Selecting "docs/deep" takes the directory and what it holds, but not its parent "docs".
  EXPECT_EQ(readBackFiles(dir / "sel.vex"),
            (std::map<std::string, std::string>{{"docs/deep", "/"},
                                                {"docs/deep/long.txt", readFile(dir / "base/docs/deep/long.txt")},
                                                {"zero", ""}}));

  writeFile(dir / "list", "noise.bin\ndocs/exact.txt\n");
  RunResult listed = runVex({"pack", "--output", dir / "list.vex", "--base", dir / "base", "--files-from", dir / "list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::map<std::string, std::string> files = readBackFiles(dir / "list.vex");
  EXPECT_EQ(files["noise.bin"], readFile(dir / "base/noise.bin"));
  EXPECT_EQ(files["docs/exact.txt"], readFile(dir / "base/docs/exact.txt"));
  // Only the listed files are packed.
  EXPECT_EQ(files.count("docs/plus-one.txt"), 0u);
}

TEST_F(PackEndToEnd, RefusalsLeaveNothingBehind) {
  makeTree(dir / "src");
  testing::makeDirs(dir / "out");
  writeFile(dir / "out/taken.vex", "keep me");
  testing::makeDirs(dir / "out/adir");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"pack", dir / "src", dir / "out/taken.vex"}, "OutputPathExists"},
      {{"pack", dir / "src", dir / "out/adir"}, "OutputPathConflict"},
      // Names that can only be directories are refused before anything is made.
      {{"pack", dir / "src", dir / "out/new.vex/"}, "OutputPathConflict"},
      {{"pack", dir / "src", dir / "out/sub/."}, "OutputPathConflict"},
      {{"pack", dir / "src", dir / "out/sub/.."}, "OutputPathConflict"},
      {{"pack", dir / "missing", dir / "out/new.vex"}, "FileNotFound"},
      {{"pack", dir / "src", dir / "out/fast.vex", "--objective", "fast", "--chunk-size", "8388609"},
       "MemoryBudgetExceeded"},
      {{"pack", dir / "src", dir / "out/compact.vex", "--objective", "compact", "--memory-limit", "1M"},
       "MemoryBudgetExceeded"},
      {{"pack", dir / "src", dir / "src/inside.vex"}, "SourceOutputConflict"},
  };
  for (const Case& c : cases) {
    RunResult refused = runVex(c.args);
    // Every refusal exits with status 1 and names its error on stderr after "error: ".
    EXPECT_EQ(refused.exitCode, 1) << c.error;
    EXPECT_NE(refused.err.find("error: " + c.error), std::string::npos) << refused.err;
  }
  // Nothing was added to or taken from "out" by any of the refused runs.
  EXPECT_EQ(listDir(dir / "out"), (std::vector<std::string>{"adir", "taken.vex"}));
  EXPECT_EQ(readFile(dir / "out/taken.vex"), "keep me");
  // The refused run inside "src" left no staging file there either.
  EXPECT_FALSE(holdsStagingFile(dir / "src"));
}

// Each directory made for the output is held open, so a long chain of
// missing ones runs out of descriptors partway down: the run fails and every
// directory it made goes again.
TEST_F(PackEndToEnd, RunningOutOfDescriptorsWhileMakingDirectoriesLeavesNone) {
  writeFile(dir / "file.txt", "content");
  std::string output = dir / "e";
  // One "e" plus 199 more gives 200 nested directories to make, far more than the 64 descriptors
  // allowed.
  for (int level = 1; level < 200; ++level) output += "/e";
  output += "/out.vex";
  // The shell lowers the descriptor limit and then replaces itself with vex, whose path arrives as
  // $0 and its arguments as the rest.
  const char* lowLimit = "ulimit -n 64 && exec \"$0\" \"$@\"";
  RunResult packed =
      testing::runProgram({"sh", "-c", lowLimit, testing::programPath("vex"), "pack", dir / "file.txt", output});
  EXPECT_EQ(packed.exitCode, 1) << packed.err;
  EXPECT_NE(packed.err.find("error: ProcessFdQuotaExceeded"), std::string::npos) << packed.err;
  // Every directory the failed run made was removed, the top "e" included.
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"file.txt"});
}

TEST_F(PackEndToEnd, OverwriteReplacesOnlyARegularFile) {
  makeTree(dir / "src");
  writeFile(dir / "old.vex", "an older archive");
  RunResult replaced = runVex({"pack", dir / "src", dir / "old.vex", "--overwrite"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  // Reading the archive back shows the old file was replaced by a whole archive.
  EXPECT_EQ(readBackFiles(dir / "old.vex").at("src/zero"), "");

  ASSERT_EQ(symlink("old.vex", (dir / "alias.vex").c_str()), 0);
  RunResult throughLink = runVex({"pack", dir / "src", dir / "alias.vex", "--overwrite"});
  // Even with --overwrite, a link at the output name is refused instead of followed or replaced.
  EXPECT_NE(throughLink.err.find("error: UnsafeDestination"), std::string::npos) << throughLink.err;
  // The refused run leaves no staging file beside the output.
  EXPECT_FALSE(holdsStagingFile(dir.path()));
}

TEST_F(PackEndToEnd, TheOutputsDirectoryMayBeReachedThroughLinks) {
  makeTree(dir / "src");
  testing::makeDirs(dir / "real");
  ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
  // An absolute target, so the case does not depend on the directory holding the link.
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "absolute-link").c_str()), 0);
  testing::RunOptions inDir;
  inDir.workingDirectory = dir.path();
  struct Case {
    std::string output;
    std::string landsAt;
  };
  const Case cases[] = {
      {"link/relative.vex", "real/relative.vex"},
      {dir / "link/absolute.vex", "real/absolute.vex"},
      {dir / "absolute-link/target.vex", "real/target.vex"},
      {"link/new/made.vex", "real/new/made.vex"},
      {"link/../beside.vex", "beside.vex"},  // ".." from where the link leads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Run from the test directory, so the relative outputs resolve from there.
    RunResult packed = runVex({"pack", dir / "src", c.output}, inDir);
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_EQ(readBackFiles(dir / c.landsAt).at("src/zero"), "");
  }
  // The final name itself is never followed.
  ASSERT_EQ(symlink("real/relative.vex", (dir / "real/named-link.vex").c_str()), 0);
  for (const char* overwrite : {"", "--overwrite"}) {
    std::vector<std::string> args = {"pack", dir / "src", "link/named-link.vex"};
    // The empty string stands for a run without the flag and adds no argument.
    if (*overwrite) args.push_back(overwrite);
    RunResult refused = runVex(args, inDir);
    // A link at the final name is refused both with and without --overwrite.
    EXPECT_NE(refused.err.find("error: UnsafeDestination"), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(holdsStagingFile(dir / "real"));
  EXPECT_FALSE(holdsStagingFile(dir.path()));
}

TEST_F(PackEndToEnd, ProgressLinesFollowThePhases) {
  makeTree(dir / "src");
  RunResult packed = runVex({"pack", dir / "src", dir / "out.vex", "--progress=jsonl"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  std::vector<std::string> phases;
  std::string last;
  for (const std::string& line : splitLines(packed.err)) {
    // Every progress line on stderr must start with the schema member.
    ASSERT_EQ(line.rfind("{\"schema\":\"vex.progress.v1\"", 0), 0u) << line;
    size_t at = line.find("\"event\":\"phase\",\"phase\":\"");
    // 25 is the length of "event":"phase","phase":", so the name starts right after it and ends at
    // the next quote.
    if (at != std::string::npos) phases.push_back(line.substr(at + 25, line.find('"', at + 25) - at - 25));
    last = line;
  }
  // Exactly three phase events, in this order.
  EXPECT_EQ(phases, (std::vector<std::string>{"scan", "compress", "commit"}));
  EXPECT_NE(last.find("\"event\":\"final\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"status\":\"completed\""), std::string::npos) << last;
  // The total in the progress stream is the same 655477 raw bytes the text report gives.
  EXPECT_NE(packed.err.find("\"total_bytes\":\"" + std::to_string(10 * kChunk + 1 + 123 - 7) + "\""), std::string::npos);
}

// A sparse source big enough that the pack is still reading it when the
// signal arrives, on the first progress update after the staging file exists.
TEST_F(PackEndToEnd, SignalsStopThePackAndRemoveTheStagingFile) {
  testing::makeDirs(dir / "src");
  // The fixture is empty and sparse, yet large enough that reading it is still going on when the
  // signal comes.
  int fd = open((dir / "src/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 8 GiB long, with no blocks written.
  ASSERT_EQ(ftruncate(fd, 8ll << 30), 0);
  close(fd);
  // The exit status is 128 plus the signal number: 2 for SIGINT, 15 for SIGTERM.
  for (auto [signalNumber, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    RunOptions options;
    options.signalNumber = signalNumber;
    // The signal is sent once stderr shows the progress line with sequence number 4.
    options.signalWhenStderrHas = "\"seq\":4,";
    RunResult cancelled = runVex({"pack", dir / "src", dir / "out.vex", "--progress=jsonl", "--json"}, options);
    EXPECT_EQ(cancelled.exitCode, status) << cancelled.err;
    EXPECT_NE(cancelled.out.find("\"publication_state\": \"not_committed\""), std::string::npos) << cancelled.out;
    EXPECT_NE(cancelled.out.find("\"cleanup_state\": \"complete\""), std::string::npos) << cancelled.out;
    EXPECT_NE(cancelled.err.find("\"status\":\"cancelled\""), std::string::npos);
    // After the cancelled run only the source is left: no staging file and no archive.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"src"}));
  }
}

}  // namespace
}  // namespace vex
