// Same-size patches and copy/insert/run deltas, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "pipeline/chunk_payload_encodings.h"

namespace vex {
namespace {

using namespace std::string_literals;

std::string patchOf(const std::string& chunk, const std::string& basis) {
  auto patch = buildPatchStream(nullptr, chunk, basis);
  EXPECT_TRUE(patch.ok());
  return patch.ok() && patch->has_value() ? std::string((*patch)->view()) : "(none)";
}

std::string deltaOf(const std::string& chunk, const std::string& basis) {
  auto delta = buildDeltaStream(nullptr, chunk, basis);
  EXPECT_TRUE(delta.ok());
  return delta.ok() ? std::string(delta->view()) : "(failed)";
}

// Bytes that never repeat an 8-byte sequence nor run 16 equal bytes.
std::string distinct(size_t length, uint8_t start) {
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(start + i * 7));
  return bytes;
}

TEST(PatchStream, RecordsEveryMaximalRunOfDifferences) {
  std::string basis(300, 'a');
  std::string lastByte = basis;
  lastByte.back() = 'z';
  EXPECT_EQ(patchOf(lastByte, basis), "FPAT1\xAC\x02\x01\xAB\x02\x01z"s);
  EXPECT_EQ(patchOf(basis, basis), "(none)");
  EXPECT_EQ(patchOf("abXYefg", "abcdefg"), "FPAT1\x07\x01\x02\x02XY"s);
  EXPECT_EQ(patchOf("aXcYe", "abcde"), "FPAT1\x05\x02\x01\x01X\x01\x01Y"s);
}

TEST(DeltaStream, RunsCopiesAndInserts) {
  EXPECT_EQ(deltaOf(std::string(100, '\0'), "anything"), "FDLT1\x02\x00\x64\xFF"s);
  std::string fifteen = std::string(15, 'A') + distinct(20, 1);
  EXPECT_EQ(deltaOf(fifteen, distinct(64, 200)), "FDLT1\x00\x23"s + fifteen + "\xFF"s);
  std::string basis = distinct(64, 3);
  EXPECT_EQ(deltaOf(basis.substr(8, 40), basis), "FDLT1\x01\x08\x28\xFF"s);
  // 31 equal bytes are not worth a copy: inserted instead.
  std::string shortMatch = basis.substr(8, 31) + "\x01\x02"s;
  EXPECT_EQ(deltaOf(shortMatch, basis), "FDLT1\x00\x21"s + shortMatch + "\xFF"s);
}

TEST(DeltaStream, OnlyTheFirst32PositionsOfAKeyAreSearched) {
  // A 64-byte pattern repeated 40 times; the chunk matches only its last copy
  // in full, because a tail follows it there.
  std::string block = distinct(64, 9);
  std::string basis;
  for (int i = 0; i < 40; ++i) basis += block;
  basis += "tail-of-the-basis";
  std::string chunk = block + "tail-of-the-basis";
  std::string delta = deltaOf(chunk, basis);
  // The best match found among the first 32 occurrences covers the block and
  // no more; the tail is inserted.
  EXPECT_EQ(delta, "FDLT1\x01\x00\x40\x00\x11tail-of-the-basis\xFF"s);
}

TEST(DeltaStream, AlwaysEndsWithTheEndByteAfterANonEmptyOperation) {
  for (const std::string& chunk : {""s, "x"s, std::string(7, 'q'), distinct(300, 5)}) {
    std::string delta = deltaOf(chunk, distinct(128, 77));
    ASSERT_GE(delta.size(), 6u);
    EXPECT_EQ(delta.back(), '\xFF');
    EXPECT_EQ(delta.find("\x00\x00"s, 5), std::string::npos) << "no empty insert";
  }
}

}  // namespace
}  // namespace vex
