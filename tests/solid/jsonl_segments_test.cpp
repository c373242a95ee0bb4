// Cutting JSON-lines files on disk into segments, and digesting them, on
// sparse files whose line feeds are placed where the cuts must fall.
#include "solid/jsonl_segments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/failure_detail.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::TempDir;

constexpr uint64_t kMiB = 1048576;

// A file of `size` zero bytes (sparse) with line feeds at `feeds`.
std::string sparseFile(const TempDir& dir, uint64_t size, const std::vector<uint64_t>& feeds) {
  const std::string path = dir / "big.jsonl";
  testing::writeFile(path, "");
  // resize_file extends the empty file to `size` with zeros, which a filesystem that supports
  // sparse files stores without data blocks, so the 90 MiB cases cost little disk.
  std::filesystem::resize_file(path, size);
  const int fd = ::open(path.c_str(), O_WRONLY);
  // pwrite puts each line feed at its exact offset. The EXPECT reports a failed write under the
  // running case rather than letting it quietly change the plan.
  for (uint64_t at : feeds) EXPECT_EQ(::pwrite(fd, "\n", 1, static_cast<off_t>(at)), 1);
  ::close(fd);
  return path;
}

using Plan = std::vector<std::pair<uint64_t, uint64_t>>;

// Flattens the planner's segments into (start, length) pairs so a case can compare them with ==.
// An empty optional (a file the planner will not cut) stays empty, and errors pass up through
// VEX_TRY.
Result<std::optional<Plan>> plan(const std::string& path, uint64_t size) {
  auto segments = VEX_TRY(planJsonlSegments(nullptr, SystemIo::posix(), path, size));
  if (!segments) return std::optional<Plan>();
  Plan out;
  for (const JsonlSegment& segment : *segments) out.emplace_back(segment.start, segment.length);
  return std::optional<Plan>(out);
}

// A segment ends just past the first line feed that brings it to at least 64 MiB, and it may not
// pass 80 MiB. A feed at cut - 2 ends at cut - 1 and is passed over. The feed at cut + 3 MiB ends
// the first segment at cut + 3 MiB + 1, leaving 2 MiB - 1.
TEST(JsonlSegments, CutsFallOnTheFirstLineFeedPast64MiB) {
  TempDir dir;
  const uint64_t cut = 64 * kMiB;
  struct Case {
    const char* name;
    uint64_t size;
    std::vector<uint64_t> feeds;
    // std::nullopt is the planner declining to cut the file, which is not an error. An empty plan
    // is what an empty file gets.
    std::optional<Plan> segments;
  } cases[] = {
      {"a small file is one segment", 1000, {999}, Plan{{0, 1000}}},
      {"exactly 64 MiB is one segment", cut, {}, Plan{{0, cut}}},
      {"a line feed at 64 MiB - 1", cut + 10, {10, cut - 1}, Plan{{0, cut}, {cut, 10}}},
      {"the first line feed past the mark", cut + 5 * kMiB, {cut - 2, cut + 3 * kMiB, cut + 4 * kMiB},
       Plan{{0, cut + 3 * kMiB + 1}, {cut + 3 * kMiB + 1, 2 * kMiB - 1}}},
      {"three segments", 2 * cut + 20, {cut - 1, 2 * cut - 1}, Plan{{0, cut}, {cut, cut}, {2 * cut, 20}}},
      {"the last byte as the only cut", cut + 100, {cut + 99}, Plan{{0, cut + 100}}},
      {"no line feed before 80 MiB", 90 * kMiB, {80 * kMiB}, std::nullopt},
      {"a line feed just before 80 MiB", 90 * kMiB, {80 * kMiB - 1}, Plan{{0, 80 * kMiB}, {80 * kMiB, 10 * kMiB}}},
      {"no line feed at all", cut + 1, {}, std::nullopt},
      {"an empty file", 0, {}, Plan{}},
  };
  for (const Case& c : cases) {
    // Every case rewrites the same big.jsonl at its own size and feeds.
    const std::string path = sparseFile(dir, c.size, c.feeds);
    auto planned = plan(path, c.size);
    ASSERT_TRUE(planned.ok()) << c.name << ": " << errorName(planned.error());
    EXPECT_EQ(*planned, c.segments) << c.name;
  }
}

TEST(JsonlSegments, FilesThatChangedOrCannotBeOpened) {
  TempDir dir;
  // The file holds 70 MiB, not the 100 MiB it was collected with.
  const std::string path = sparseFile(dir, 70 * kMiB, {});
  // The file is 30 MiB shorter than the size it was collected with, so planning fails as
  // SourceChangedDuringPack instead of planning the bytes present. Digesting 71 MiB of it fails
  // the same way.
  EXPECT_EQ(plan(path, 100 * kMiB).error(), ErrorCode::SourceChangedDuringPack);
  StreamDigest digest;
  EXPECT_EQ(digestFileContents(nullptr, SystemIo::posix(), digest, path, 71 * kMiB).error(),
            ErrorCode::SourceChangedDuringPack);

  // Clearing first means the detail checked below can only come from the failed open of `missing`.
  clearFailureDetailForTesting();
  const std::string missing = dir / "missing.jsonl";
  EXPECT_EQ(plan(missing, 10).error(), ErrorCode::FileNotFound);
  EXPECT_EQ(failureDetailText(), missing);
}

TEST(JsonlSegments, DigestsAFileAsItIs) {
  TempDir dir;
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, 3 * kMiB + 17}) {
    // substr keeps at most `size` bytes of the generated text, so the file holds exactly what the
    // reference digest is taken over.
    const std::string content = testing::wordText(static_cast<size_t>(size), 5).substr(0, size);
    const std::string path = dir / "f.jsonl";
    testing::writeFile(path, content);
    StreamDigest digest;
    ASSERT_TRUE(digestFileContents(nullptr, SystemIo::posix(), digest, path, size).ok());
    // The digest counts exactly the bytes read. The empty file checks a digest over no input.
    EXPECT_EQ(digest.count(), size);
    uint8_t sha[kSha256Bytes];
    digest.finish(sha);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sha), kSha256Bytes), testing::referenceSha256(content));
  }
}

}  // namespace
}  // namespace vex
