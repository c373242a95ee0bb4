/*
 * Table-driven unit tests for the command-line value readers: sizes with optional k/m/g/t
 * multipliers and underscore digit groups, positive counts, comma-separated metadata-loss
 * categories, archive selectors and file lists read from disk. Each case gives the expected error
 * code, and the value is compared only when the call succeeds.
 */
#include "cli/value_readers.h"

#include <gtest/gtest.h>

#include "support/run_program.h"

namespace vex {
namespace {

// Multipliers are powers of 1024 in either case: "1_024m" is 1024 × 2^20 = 2^30. A sign is
// accepted for "+5" and "-0", but "-5" reports Overflow. "16777216t" is 2^24 × 2^40 = 2^64, one
// past the largest value, yet it expects InvalidArgument, while the plain digits
// "18446744073709551616" expect Overflow.
TEST(ParseSizeValue, NumbersMultipliersAndErrors) {
  struct Case {
    std::string text;
    ErrorCode error;
    uint64_t value;
  } cases[] = {
      {"0", ErrorCode::None, 0},
      {"64k", ErrorCode::None, 65536},
      {"64K", ErrorCode::None, 65536},
      {"1_024m", ErrorCode::None, 1ull << 30},
      {"3M", ErrorCode::None, 3ull << 20},
      {"2g", ErrorCode::None, 2ull << 30},
      {"1t", ErrorCode::None, 1ull << 40},
      {"+5", ErrorCode::None, 5},
      {"-0", ErrorCode::None, 0},
      {"18446744073709551615", ErrorCode::None, ~0ull},
      {"", ErrorCode::InvalidArgument, 0},
      {"k", ErrorCode::InvalidArgument, 0},
      {"12Q", ErrorCode::InvalidCharacter, 0},
      {"auto", ErrorCode::InvalidCharacter, 0},
      {"_1", ErrorCode::InvalidCharacter, 0},
      {"1_", ErrorCode::InvalidCharacter, 0},
      {"1.5m", ErrorCode::InvalidCharacter, 0},
      {"18446744073709551616", ErrorCode::Overflow, 0},
      {"-5", ErrorCode::Overflow, 0},
      {"16777216t", ErrorCode::InvalidArgument, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseSizeValue(c.text);
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
}

// Unlike parseSizeValue, every failure here reports the one code InvalidArgument, whether the text
// is zero, empty, suffixed, signed or twenty digits long.
TEST(ParsePositiveCount, ZeroAndGarbageAreInvalid) {
  EXPECT_EQ(*parsePositiveCount("12"), 12u);
  for (std::string bad : {"0", "", "x", "1k", "-1", "99999999999999999999"}) {
    EXPECT_EQ(parsePositiveCount(bad).error(), ErrorCode::InvalidArgument) << bad;
  }
}

// One consent object is shared by every call, so flags set by an earlier list stay set, and a
// repeated category such as "acl,acl" is accepted. Empty items, stray commas and names in another
// case are refused.
TEST(ParseMetadataLossList, CategoriesAccumulate) {
  MetadataLossConsent consent;
  EXPECT_TRUE(parseMetadataLossList("acl,acl", consent).ok());
  EXPECT_TRUE(parseMetadataLossList("xattr,special-mode-bits", consent).ok());
  EXPECT_TRUE(consent.acl && consent.xattr && consent.specialModeBits && !consent.capability);
  for (std::string bad : {"", "acl,", ",acl", "acl,,xattr", "ACL", "other"}) {
    EXPECT_EQ(parseMetadataLossList(bad, consent).error(), ErrorCode::InvalidMetadataLossCategory) << bad;
  }
}

// "./" and runs of slashes collapse: "./", "././/" and "///" all give ".", and "./a/b/" gives
// "a/b". Empty text, any ".." component and a leading slash before a name report UnsafePath.
TEST(NormalizeSelector, StripsDotSlashAndTrailingSlashes) {
  CommandArena arena;
  struct Case {
    std::string text;
    ErrorCode error;
    std::string normalized;
  } cases[] = {
      {"./", ErrorCode::None, "."},        {".", ErrorCode::None, "."},
      {"././/", ErrorCode::None, "."},     {"./a/b/", ErrorCode::None, "a/b"},
      {"///", ErrorCode::None, "."},       {"", ErrorCode::UnsafePath, ""},
      {"../a", ErrorCode::UnsafePath, ""}, {"a/../b", ErrorCode::UnsafePath, ""},
      {"/abs", ErrorCode::UnsafePath, ""},
  };
  for (const auto& c : cases) {
    auto normalized = normalizeSelector(arena, c.text);
    EXPECT_EQ(normalized.error(), c.error) << c.text;
    if (normalized) {
      EXPECT_EQ(*normalized, c.normalized) << c.text;
    }
  }
}

// Each case rewrites the same file, and one arena and one posix SystemIo serve every call. A last
// record needs no terminator, an empty file gives zero records, and any empty line is
// FileListInvalid. The limit is inclusive: two records fit a limit of 2, three exceed it.
TEST(ReadFileList, RecordsSeparatorsAndLimits) {
  testing::TempDir dir;
  CommandArena arena;
  SystemIo io = SystemIo::posix();
  struct Case {
    std::string contents;
    bool nul;
    uint64_t limit;
    ErrorCode error;
    size_t records;
  } cases[] = {
      {"a\nb\n", false, 10, ErrorCode::None, 2},
      {"a\nb", false, 10, ErrorCode::None, 2},
      {"", false, 10, ErrorCode::None, 0},
      {"a\n\nb\n", false, 10, ErrorCode::FileListInvalid, 0},
      {"\n", false, 10, ErrorCode::FileListInvalid, 0},
      {std::string("a\0b\0", 4), true, 10, ErrorCode::None, 2},
      {"a\r\nb\n", false, 10, ErrorCode::None, 2},
      {"a\nb\n", false, 2, ErrorCode::None, 2},
      {"a\nb\nc\n", false, 2, ErrorCode::EntryLimitExceeded, 0},
  };
  for (const auto& c : cases) {
    testing::writeFile(dir / "list", c.contents);
    auto records = readFileList(arena, io, dir / "list", c.nul, c.limit);
    EXPECT_EQ(records.error(), c.error) << c.contents;
    if (records) {
      EXPECT_EQ(records->size(), c.records) << c.contents;
    }
  }
  // Only the line feed separates records, so the carriage return of "a\r\n" stays in the record.
  // "-" is refused as a list path, and a missing file reports FileNotFound.
  testing::writeFile(dir / "list", "a\r\n");
  auto crlf = readFileList(arena, io, dir / "list", false, 10);
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ((*crlf)[0], "a\r");
  EXPECT_EQ(readFileList(arena, io, "-", false, 10).error(), ErrorCode::FileListInvalid);
  EXPECT_EQ(readFileList(arena, io, dir / "missing", false, 10).error(), ErrorCode::FileNotFound);
}

}  // namespace
}  // namespace vex
