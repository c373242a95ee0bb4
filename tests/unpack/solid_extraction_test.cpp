// The solid extraction roads over hand-made streams held in memory: what they
// write, what they skip, and the checks they make again on their own (a
// stream reaches them verified, but every road is safe on any stream).
#include "unpack/solid_extraction.h"

#include <gtest/gtest.h>

#include <string>

#include "container/load_manifest.h"
#include "core/json_value.h"
#include "support/chunked_archive_maker.h"
#include "unpack/unpack_fixture.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;

constexpr uint64_t kTime = 1700000000999999999;
constexpr uint64_t kSecond = 1000000000;

std::string entry(uint8_t kind, const std::string& path, uint64_t mode, const std::string& body = "") {
  std::string bytes = std::string(1, static_cast<char>(kind)) + lengthPrefixed(path) + leb128(mode) + leb128(kTime);
  return kind == 0 ? bytes : bytes + lengthPrefixed(body);
}

class SolidExtraction : public testing::UnpackTest {
 protected:
  void SetUp() override {
    UnpackTest::SetUp();
    freshRoot("root");
  }

  // A new empty extraction root and a clean extraction record (no
  // selection, profile "exact", no manifest profile flags).
  void freshRoot(const std::string& name) {
    closeRoot();
    resetExtractionContext();
    mkdir(name);
    openRoot(name);
  }

  // Extracts `stream` under the manifest `json` ("solid" inside it).
  Result<ExtractionCounts> extract(const std::string& stream, const std::string& json, bool overwrite = false) {
    auto parsed = parseJson(json);
    EXPECT_TRUE(parsed.ok() && parsed->has_value()) << json;
    document_ = std::move(**parsed);
    BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
    SolidCursor cursor = SolidCursor::overBytes(stream);
    return extractSolidStream(budget, io_, document_.root(), *document_.root().find("solid"), cursor,
                              ActiveExtraction.rootPath, overwrite, UINT64_MAX);
  }

  // Admits `path` and what lies below it, as --member does.
  void select(std::string_view path) {
    ActiveExtraction.selectionActive = true;
    ActiveExtraction.members = {path};
    ActiveExtraction.matched.assign(1, 0);
  }

  JsonDocument document_;
};

TEST_F(SolidExtraction, DataStreamsTakeNamesFromTheManifest) {
  const std::string files =
      R"("files":[{"path":"d","type":"dir","mode":1023,"mtime_ns":1700000000999999999},)"
      R"({"path":"d/a","type":"file","size":3,"mode":2541,"mtime_ns":1700000000999999999},)"
      R"({"path":"d/b","type":"file","size":2}])";
  const std::string stream = "VSOL1" + leb128(3) + "abc" + leb128(2) + "xy";
  auto counts = extract(stream, R"({"solid":{},)" + files + "}");
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(counts->files, 2u);
  EXPECT_EQ(counts->fileBytes, 5u);
  EXPECT_EQ(testing::readFile(path("root/d/a")), "abc");
  // Special bits never survive; an absent mode is 0644; directories too are masked.
  EXPECT_EQ(lstatOf("root/d/a").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf("root/d/b").st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf("root/d").st_mode & 07777, 0777u);
  EXPECT_EQ(lstatOf("root/d").st_mtim.tv_nsec, 999999999);

  // Unselected files are stepped over; the trailing check still holds.
  freshRoot("selected");
  select("d/b");
  counts = extract(stream, R"({"solid":{"solid_stream":"data-v1"},)" + files + "}");
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(testing::listDir(path("selected/d")), std::vector<std::string>{"b"});
  // The extra byte is found after every member was written.
  freshRoot("trailing");
  EXPECT_EQ(extract(stream + "!", R"({"solid":{},)" + files + "}").error(), ErrorCode::TrailingSolidBytes);
  // The stored length must be "size", for a file that is skipped too.
  EXPECT_EQ(extract("VSOL1" + leb128(2) + "ab" + leb128(2) + "xy", R"({"solid":{},)" + files + "}").error(),
            ErrorCode::FileSizeMismatch);
  EXPECT_TRUE(testing::pathExists(path("trailing/d/a")));
}

TEST_F(SolidExtraction, CompactStreamsJoinTheNameToTheDirectory) {
  // The file one nanosecond older than the directory (delta 1).
  const std::string stream = "VS3" + lengthPrefixed("top/dir") + leb128(0700) + leb128(0) + leb128(kTime) +
                             leb128(1) + lengthPrefixed("f.txt") + leb128(5) + "hello";
  const std::string json = R"({"solid":{"solid_stream":"entries-v2"}})";
  ActiveExtraction.profile = MetadataProfile::Seconds;
  auto counts = extract(stream, json);
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(counts->files, 1u);
  EXPECT_EQ(testing::readFile(path("root/top/dir/f.txt")), "hello");
  EXPECT_EQ(lstatOf("root/top/dir/f.txt").st_mode & 07777, 0644u);
  EXPECT_EQ(lstatOf("root/top/dir").st_mode & 07777, 0700u);
  EXPECT_EQ(uint64_t(lstatOf("root/top/dir/f.txt").st_mtim.tv_sec), kTime / kSecond);
  EXPECT_EQ(lstatOf("root/top/dir/f.txt").st_mtim.tv_nsec, 0);

  // Only the file selected: its directory is made for it but keeps its own mode.
  freshRoot("other");
  select("top/dir/f.txt");
  ASSERT_TRUE(extract(stream, json).ok());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(lstatOf("other/top/dir").st_mode & 07777, 0777u & ~mask);

  freshRoot("trailing");
  EXPECT_EQ(extract(stream + "x", json).error(), ErrorCode::TrailingSolidBytes);
  const std::string unnamed = "VS3" + lengthPrefixed("d") + leb128(0) + leb128(0) + leb128(0) + leb128(0) +
                              lengthPrefixed("") + leb128(0);
  EXPECT_EQ(extract(unnamed, json).error(), ErrorCode::UnsafePath);
}

TEST_F(SolidExtraction, EntryStreamsMakeEveryCheckOnTheWay) {
  const std::string json = R"({"solid":{"solid_stream":"entries-v2","file_count":1,"dir_count":1}})";
  const std::string good = entry(0, "d", 0) + entry(1, "d/f", 0, "data") + entry(3, "d/l", 0777, "later");
  ManifestProfileFlags.entryRepresentation3 = true;
  auto counts = extract("VSOL2" + leb128(3) + good, json);
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  // A link to what does not exist is still made.
  EXPECT_EQ(counts->symlinks, 1u);
  EXPECT_TRUE(S_ISLNK(lstatOf("root/d/l").st_mode));
  // Under entry representation 3 a mode of 0 is what was recorded.
  EXPECT_EQ(lstatOf("root/d/f").st_mode & 07777, 0u);

  struct Case {
    const char* name;
    std::string stream;
    ErrorCode error;
    bool written;  // the first members were published before the error
  } cases[] = {
      {"mode above 0777", "VSOL2" + leb128(3) + entry(0, "e", 0) + entry(1, "e/f", 0, "1") + entry(1, "e/g", 01000, "2"),
       ErrorCode::UnsupportedBinaryManifestEntry, true},
      {"repeated path", "VSOL2" + leb128(2) + entry(1, "g", 0644, "1") + entry(1, "g", 0644, "2"),
       ErrorCode::DuplicateOutputPath, true},
      {"kind 2", "VSOL2" + leb128(1) + entry(2, "h", 0644, "1"), ErrorCode::UnsupportedSolidEntryType, false},
      {"count past the end", "VSOL2" + leb128(2) + entry(1, "i", 0644, "1"), ErrorCode::TruncatedSolidEntry, false},
      {"file count one off", "VSOL2" + leb128(1) + entry(1, "j", 0644, "1"), ErrorCode::FileCountMismatch, true},
      {"escaping link", "VSOL2" + leb128(1) + entry(3, "k", 0777, "../x"), ErrorCode::UnsafeLinkTarget, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshRoot(std::string("case-") + c.name);
    ManifestProfileFlags.entryRepresentation3 = true;
    const std::string declared = c.error == ErrorCode::FileCountMismatch
                                     ? R"({"solid":{"solid_stream":"entries-v2","file_count":2}})"
                                     : R"({"solid":{"solid_stream":"entries-v2"}})";
    EXPECT_EQ(extract(c.stream, declared).error(), c.error);
    EXPECT_EQ(!testing::listDir(path(std::string("case-") + c.name)).empty(), c.written);
  }
}

}  // namespace
}  // namespace vex
