// The structured.jsonl container written to a spool, with segment limits
// small enough to cut kilobyte files: it decodes to exactly the entry stream
// of the tree and its digest describes that stream; the inputs it does not
// apply to give nothing, and sources or frame spools that change under it
// are refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/sha256.h"
#include "decode/structured_container.h"
#include "solid/jsonl_spool_stream.h"
#include "solid/solid_stream_writer.h"
#include "collected_inputs.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::writeFile;

// Cuts after the first line feed at or past 1 KiB, within 2 KiB; files
// over 4 KiB take the segment road.
JsonlSpoolLimits smallLimits() {
  // Files up to 4 KiB are framed whole; with about 48 bytes a line, the 40 lines of small.jsonl
  // stay under this.
  JsonlSpoolLimits limits;
  limits.largestWholeFile = 4096;
  // A jsonl file larger than 64 KiB makes the whole spool not apply, as the 1400-line case below
  // shows.
  limits.largestFile = 65536;
  limits.segments = JsonlSegmentLimits{1024, 2048};
  return limits;
}

// Line n reads {"id":n,"level":…,"user":"u(n%31)","ms":(n*7%1000)}, with "warn" when n is a
// multiple of 3 and "info" otherwise. For example, n = 4 gives
// {"id":4,"level":"info","user":"u4","ms":28}. The seed shifts n so that two files do not repeat
// each other.
std::string jsonLines(size_t lines, size_t seed = 0) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    const size_t n = i + seed;
    text += "{\"id\":" + std::to_string(n) + ",\"level\":\"" + (n % 3 ? "info" : "warn") + "\",\"user\":\"u" +
            std::to_string(n % 31) + "\",\"ms\":" + std::to_string(n * 7 % 1000) + "}\n";
  }
  return text;
}

class JsonlSpoolStreamTest : public ::testing::Test, protected testing::CollectedInputs {
 protected:
  // There are three outcomes: an error, an empty optional when the representation does not apply,
  // or a spool holding the container file, its length and the length and digest of the entry
  // stream it stands for.
  Result<std::optional<JsonlStreamSpool>> write(MetadataProfile profile = MetadataProfile::Exact) {
    return writeStructuredJsonlSpool(&budget_, io_, inputs_.entries, profile, limits_);
  }

  // The "VSOL2" stream of the collected tree, as the plain writer makes it.
  std::string entriesStream(MetadataProfile profile) {
    // The plain writer's output, kept in a budget-backed buffer, is the reference that the decoded
    // container must equal.
    BudgetBuffer buffer(&budget_);
    BufferTextSink sink(buffer);
    auto facts = writeSolidStream(io_, &budget_, SolidStreamKind::Entries, inputs_.entries, profile, sink);
    EXPECT_TRUE(facts.ok());
    return std::string(buffer.view());
  }

  // Each limit is 1 GiB, far above these kilobyte trees, so memory never decides an outcome here.
  BudgetAllocator budget_{uint64_t{1} << 30, uint64_t{1} << 30};
  JsonlSpoolLimits limits_ = smallLimits();
  testing::TempDir dir_;
};

TEST_F(JsonlSpoolStreamTest, DecodesToTheEntryStreamItsDigestDescribes) {
  testing::makeDirs(dir_ / "src/logs");
  writeFile(dir_ / "src/logs/big.jsonl", jsonLines(400));        // about 20 KiB: segments
  writeFile(dir_ / "src/logs/small.jsonl", jsonLines(40, 900));  // framed whole
  writeFile(dir_ / "src/readme.txt", "not json at all\n");       // stored as it is
  for (MetadataProfile profile : {MetadataProfile::Exact, MetadataProfile::Content}) {
    // The tree is collected again for each profile, since the profile changes the metadata that
    // goes into the entry stream.
    collect(dir_ / "src");
    auto spool = write(profile);
    ASSERT_TRUE(spool.ok()) << errorName(spool.error());
    ASSERT_TRUE(spool->has_value());
    const std::string container = testing::readFile((*spool)->file.path());
    EXPECT_EQ(container.size(), (*spool)->length);
    EXPECT_EQ(container.substr(0, 4), "VJQ1");
    // "JQF4" is the segmented frame, which only big.jsonl can produce under these limits.
    EXPECT_NE(container.find("JQF4"), std::string::npos);
    EXPECT_LT(container.size(), inputs_.contentBytes);

    const std::string expected = entriesStream(profile);
    // The decode is bounded to 16 MiB, which is ample for a tree of about 20 KiB.
    auto decoded = decodeStructuredJsonlStream(&budget_, container, StreamBound{uint64_t{1} << 24});
    ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
    EXPECT_EQ(decoded->view(), expected);
    uint8_t digest[kSha256Bytes];
    sha256Digest(expected, digest);
    // The spool's entries length and digest must describe the plain stream without that stream
    // ever being written.
    EXPECT_EQ((*spool)->entriesLength, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), kSha256Bytes),
              std::string(reinterpret_cast<char*>((*spool)->entriesDigest), kSha256Bytes));
  }
}

TEST_F(JsonlSpoolStreamTest, InputsItDoesNotApplyToGiveNothing) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
  } cases[] = {
      {"a line that runs past the largest segment after the target",
       [](const std::string& root) {
         // A single line of about 3 KB starts past the 1 KiB target and has no line feed within
         // the 2 KiB largest segment.
         const std::string longLine = "{\"long\":\"" + std::string(3000, 'x') + "\"}\n";
         writeFile(root + "/a.jsonl", jsonLines(40) + longLine + jsonLines(40));
       }},
      {"a file over the largest",
       [](const std::string& root) {
         writeFile(root + "/a.jsonl", jsonLines(100));
         // b.jsonl is about 67 KiB, over largestFile, so the spool gives nothing even though
         // a.jsonl alone would apply.
         writeFile(root + "/b.jsonl", jsonLines(1400));
       }},
      {"a segment that does not transform",
       [](const std::string& root) { writeFile(root + "/a.jsonl", jsonLines(60) + "not json\n" + jsonLines(60)); }},
      {"no file the transform shrinks",
       [](const std::string& root) {
         // a.txt is not a jsonl file, and a one-line jsonl text does not shrink under the
         // transform, so no file gains from it.
         writeFile(root + "/a.txt", "plain\n");
         writeFile(root + "/b.jsonl", "{\"a\":1}\n");
       }},
      {"a symbolic link",
       [](const std::string& root) {
         writeFile(root + "/a.jsonl", jsonLines(100));
         ASSERT_EQ(::symlink("a.jsonl", (root + "/link").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so that files from an earlier case cannot decide this one.
    testing::TempDir dir;
    testing::makeDirs(dir / "src");
    c.make(dir / "src");
    collect(dir / "src");
    auto spool = write();
    ASSERT_TRUE(spool.ok()) << errorName(spool.error());
    // Not applying is a success with no value, not an error.
    EXPECT_FALSE(spool->has_value());
  }
}

TEST_F(JsonlSpoolStreamTest, ASourceChangedSinceCollectionIsRefused) {
  testing::makeDirs(dir_ / "src");
  struct Case {
    const char* name;
    std::string rewritten;
  } cases[] = {
      {"shorter", jsonLines(300)},
      {"longer", jsonLines(500)},
      {"same length, rewritten in place", jsonLines(400, 1000000).substr(0, jsonLines(400).size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the original 400 lines and a fixed modification time, so that collect
    // records the same state before the rewrite.
    writeFile(dir_ / "src/big.jsonl", jsonLines(400));
    testing::setModificationTime(dir_ / "src/big.jsonl", 1000000000);
    collect(dir_ / "src");
    {
      // Rewritten in place: the same inode, a new change time.
      FILE* file = fopen((dir_ / "src/big.jsonl").c_str(), "r+");
      ASSERT_NE(file, nullptr);
      fwrite(c.rewritten.data(), 1, c.rewritten.size(), file);
      fclose(file);
      // Opening with "r+" never shortens a file, so the shorter case has to truncate to its new
      // size.
      if (c.rewritten.size() < jsonLines(400).size()) {
        ASSERT_EQ(::truncate((dir_ / "src/big.jsonl").c_str(), c.rewritten.size()), 0);
      }
    }
    auto spool = write();
    ASSERT_FALSE(spool.ok());
    EXPECT_EQ(spool.error(), ErrorCode::SourceChangedDuringPack);
  }
}

TEST(JsonlSpoolCopy, AFrameSpoolShorterThanWrittenIsRefused) {
  const SystemIo io = SystemIo::posix();
  auto from = createSpoolFile(io, "test-frame");
  auto to = createSpoolFile(io, "test-stream");
  ASSERT_TRUE(from.ok() && to.ok());
  // 200000 bytes, several times a single kilobyte, so the copy is not done in one small read.
  const std::string frame(200000, 'f');
  ASSERT_TRUE(io.writeAll(from->fd(), frame).ok());
  ASSERT_TRUE(copySpoolPrefix(io, from->fd(), frame.size(), to->fd()).ok());
  EXPECT_EQ(testing::readFile(to->path()), frame);

  // The frame spool is now one byte short of the length that is still asked for.
  ASSERT_TRUE(io.ftruncate(from->fd(), frame.size() - 1).ok());
  auto shrunk = copySpoolPrefix(io, from->fd(), frame.size(), to->fd());
  ASSERT_FALSE(shrunk.ok());
  EXPECT_EQ(shrunk.error(), ErrorCode::PayloadSpoolChanged);
}

}  // namespace
}  // namespace vex
