/*
 * Tests the varint format, with seven value bits per byte, lowest group first and a high bit
 * meaning another byte follows. Also covers the reader's rules for ten-byte forms and truncation,
 * length-prefixed UTF-8 strings with the failure detail they record, and the four mtime modes
 * together with the writer that picks among them.
 */
#include "core/varint.h"

#include <gtest/gtest.h>

#include "core/failure_detail.h"

namespace vex {
namespace {

// EXPECT inside the helper reports a failed append without stopping the calling test.
std::string varint(uint64_t value) {
  std::string out;
  EXPECT_TRUE(appendVarint(out, value).ok());
  return out;
}

TEST(Varint, WritesShortestForms) {
  EXPECT_EQ(varint(0), std::string(1, '\0'));
  EXPECT_EQ(varint(127), "\x7f");
  EXPECT_EQ(varint(128), "\x80\x01");
  // 300 is 0b100101100: the low seven bits 0x2c with the continuation bit give 0xac, and 300 >> 7
  // = 2 gives 0x02.
  EXPECT_EQ(varint(300), "\xac\x02");
  // 64 bits need nine full seven-bit groups (63 bits) plus one bit in a tenth byte.
  EXPECT_EQ(varint(UINT64_MAX), std::string(9, '\xff') + "\x01");
}

TEST(Varint, ReadsWhatItWritesAndLongerForms) {
  for (uint64_t value : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{1} << 35, UINT64_MAX}) {
    std::string bytes = varint(value);
    size_t cursor = 0;
    Result<uint64_t> read = readVarint(bytes, cursor);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, value);
    EXPECT_EQ(cursor, bytes.size());
  }
  // A longer form than needed is still accepted: 0x80 carries nothing and 0x00 ends the value.
  std::string nonShortest("\x80\x00", 2);
  size_t cursor = 0;
  EXPECT_EQ(*readVarint(nonShortest, cursor), 0u);
  EXPECT_EQ(cursor, 2u);
}

TEST(Varint, TenthByteRules) {
  struct Case {
    char last;
    ErrorCode error;
    uint64_t value;
  } cases[] = {
      {'\x01', ErrorCode::None, uint64_t{1} << 63},
      {'\x02', ErrorCode::None, 0},
      {'\x00', ErrorCode::None, 0},
      {'\x81', ErrorCode::OversizedVarint, 0},
  };
  for (const Case& c : cases) {
    // Nine continuation bytes carry zero in 63 bits, so the tenth byte supplies bit 63; the
    // trailing "tail" shows the cursor stops after ten bytes in every case, error or not.
    std::string bytes = std::string(9, '\x80') + c.last + "tail";
    size_t cursor = 0;
    Result<uint64_t> read = readVarint(bytes, cursor);
    EXPECT_EQ(read.ok() ? ErrorCode::None : read.error(), c.error);
    if (read.ok()) {
      EXPECT_EQ(*read, c.value);
    }
    EXPECT_EQ(cursor, 10u);
  }
}

TEST(Varint, TruncatedInputsLeaveCursorAtEnd) {
  // Empty input, a lone continuation byte and five continuation bytes all run out of input.
  for (std::string bytes : {std::string(), std::string("\x80"), std::string(5, '\xff')}) {
    size_t cursor = 0;
    Result<uint64_t> read = readVarint(bytes, cursor);
    EXPECT_EQ(read.error(), ErrorCode::TruncatedVarint);
    EXPECT_EQ(cursor, bytes.size());
  }
}

TEST(Utf8String, ReadsSlicesAndRefusesBadOnes) {
  clearFailureDetailForTesting();
  std::string data;
  ASSERT_TRUE(appendLengthPrefixed(data, "").ok());
  ASSERT_TRUE(appendUtf8LengthPrefixed(data, "caf\xc3\xa9").ok());
  // A length of 5 followed by only four bytes.
  data += "\x05" "abcd";
  size_t cursor = 0;
  EXPECT_EQ(*readUtf8String(data, cursor), "");
  EXPECT_EQ(*readUtf8String(data, cursor), "caf\xc3\xa9");
  EXPECT_EQ(readUtf8String(data, cursor).error(), ErrorCode::TruncatedBinaryManifest);

  std::string invalid(300, 'x');
  invalid[299] = '\xff';
  std::string second = "\xc0\xaf";
  std::string bad;
  ASSERT_TRUE(appendLengthPrefixed(bad, invalid).ok());
  ASSERT_TRUE(appendLengthPrefixed(bad, second).ok());
  cursor = 0;
  EXPECT_EQ(readUtf8String(bad, cursor).error(), ErrorCode::InvalidUtf8Path);
  // 300 needs a two-byte length prefix, so the cursor moves past the whole refused string: 2 +
  // 300.
  EXPECT_EQ(cursor, 2 + invalid.size());
  EXPECT_EQ(readUtf8String(bad, cursor).error(), ErrorCode::InvalidUtf8Path);
  // After two failures the detail still holds the first string, cut to 256 bytes and flagged as
  // truncated.
  EXPECT_EQ(failureDetailText(), invalid.substr(0, 256));
  EXPECT_TRUE(failureDetail().truncated);

  std::string untouched;
  EXPECT_EQ(appendUtf8LengthPrefixed(untouched, "\xff").error(), ErrorCode::InvalidUtf8Path);
  EXPECT_TRUE(untouched.empty());
  clearFailureDetailForTesting();
}

TEST(MtimeField, ModesAndDeltaLimits) {
  auto read = [](std::string bytes, uint64_t base, uint64_t mode) {
    size_t cursor = 0;
    // The last argument is twice the mode.
    return readMtimeField(bytes, cursor, base, mode * 2);
  };
  EXPECT_EQ(*read("", 77, 0), 0u);
  EXPECT_EQ(*read("", 0, 1), 0u);
  // Mode 0 gives zero and mode 1 gives the base, without reading any bytes.
  EXPECT_EQ(*read("", 77, 1), 77u);
  // Mode 2 reads a zigzag delta: odd 1 means -1 (10 → 9), and even 20 means +10 (10 → 20).
  EXPECT_EQ(*read("\x01", 10, 2), 9u);
  EXPECT_EQ(*read("\x14", 10, 2), 20u);
  // Deltas that would go below zero or past UINT64_MAX are refused.
  EXPECT_EQ(read("\x01", 0, 2).error(), ErrorCode::InvalidMtimeDelta);
  EXPECT_EQ(read(varint(UINT64_MAX), UINT64_MAX, 2).error(), ErrorCode::InvalidMtimeDelta);
  EXPECT_EQ(read(varint(4), UINT64_MAX - 1, 2).error(), ErrorCode::InvalidMtimeDelta);
  // Mode 3 reads the value itself, so an empty input is truncated.
  EXPECT_EQ(*read(varint(12345), 1, 3), 12345u);
  EXPECT_EQ(read("", 1, 3).error(), ErrorCode::TruncatedVarint);
}

TEST(MtimeField, WriterChoosesTheSmallestMode) {
  // 0, 5, 5, 3, 0 from base 0: modes 0, 2 (10), 1, 2 (3), 0.
  uint64_t base = 0;
  std::vector<std::pair<uint8_t, uint64_t>> got;
  for (uint64_t value : {0, 5, 5, 3, 0}) {
    MtimeEncoding encoding = chooseMtimeEncoding(value, base);
    got.emplace_back(encoding.mode, encoding.stored);
    base = value;
  }
  std::vector<std::pair<uint8_t, uint64_t>> expected = {{0, 0}, {2, 10}, {1, 0}, {2, 3}, {0, 0}};
  EXPECT_EQ(got, expected);
  // Deltas too large for mode 2, in either direction, fall back to mode 3; 2^62 - 1 still fits,
  // since its zigzag form 2^63 - 2 fits in 64 bits.
  EXPECT_EQ(chooseMtimeEncoding(UINT64_MAX, 1).mode, 3);
  EXPECT_EQ(chooseMtimeEncoding(1, UINT64_MAX).mode, 3);
  EXPECT_EQ(chooseMtimeEncoding(uint64_t{1} << 62, 1).mode, 2);
}

}  // namespace
}  // namespace vex
