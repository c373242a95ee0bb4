// The flags the search road hands the chunk encoder for each regular file,
// shown on stand-in entries: no file of these sizes is ever read.
#include <gtest/gtest.h>

#include <string_view>

#include "pack/payload_production.h"

namespace vex {
namespace {

constexpr uint64_t kMiB = 1048576;

SourceEntry fileOf(std::string_view memberPath, uint64_t size) {
  SourceEntry entry;
  entry.memberPath = memberPath;
  entry.fsPath = memberPath;
  entry.size = size;
  entry.kind = SourceKind::File;
  return entry;
}

TEST(SearchFileFlags, RawCopiesAreKeptUnlessOnlyTheJsonLinesShortcutReadsTheFile) {
  struct Case {
    std::string_view path;
    uint64_t size;
    bool keepRawCopies;
    bool references;
  };
  const Case cases[] = {
      {"logs/day.jsonl", 200 * kMiB, false, false},
      {"logs/day.JSONL", 200 * kMiB, true, false},  // the ending is case-sensitive
      {"disk.img", 600 * kMiB, false, false},
      {"notes.txt", 4096, true, true},
      {"edge.bin", 16 * kMiB, true, true},
      {"over.bin", 16 * kMiB + 1, true, false},
  };
  for (const Case& c : cases) {
    SearchFileFlags flags = searchFileFlags(fileOf(c.path, c.size), true);
    EXPECT_EQ(flags.keepRawCopies, c.keepRawCopies) << c.path;
    EXPECT_EQ(flags.references, c.references) << c.path;
  }
}

TEST(SearchFileFlags, WithoutTheSolidSearchEveryFileKeepsItsCopiesAndReferences) {
  SearchFileFlags flags = searchFileFlags(fileOf("disk.img", 600 * kMiB), false);
  EXPECT_TRUE(flags.keepRawCopies);
  EXPECT_TRUE(flags.references);
}

}  // namespace
}  // namespace vex
