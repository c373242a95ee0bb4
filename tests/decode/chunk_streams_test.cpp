// Applying "FPAT1" patches and "FDLT1" deltas, and the strict Base64 of the
// manifest's dictionaries.
#include "decode/chunk_streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/base64.h"
#include "support/chunked_archive_maker.h"

namespace vex {
namespace {

using testing::DeltaStream;
using testing::leb128;

using namespace std::string_literals;

// Tests of applyPatchStream, applyDeltaStream and decodeBase64Strict, checking either the rebuilt
// bytes or the exact ErrorCode. Patch streams come from makePatchStream or are written by hand.
// Delta streams are built with the DeltaStream helper, whose insert, copy, run and end calls add
// one operation each. The delta tests pass a BudgetAllocator, so they can also show that failed
// decodes release everything they charged and that the cap bounds the peak. The Base64 cases pin
// down the strict padding rules, and a round trip covers all 256 byte values.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Copies the basis into a fresh buffer of the same size, allocated with a null budget. It moves
// that buffer into applyPatchStream with the cap and returns the patched bytes as a string.
// VEX_TRY passes any allocation or patch error straight back to the caller.
Result<std::string> patch(std::string_view basis, std::string_view stream, uint64_t cap) {
  BudgetBuffer buffer = VEX_TRY(BudgetBuffer::allocate(nullptr, basis.size()));
  // Skipping the copy for an empty basis keeps memcpy from being handed a pointer that may be
  // null.
  if (!basis.empty()) std::memcpy(buffer.data(), basis.data(), basis.size());
  BudgetBuffer patched = VEX_TRY(applyPatchStream(std::move(buffer), stream, cap));
  return std::string(patched.view());
}

TEST(PatchStream, AppliesRecordsOverTheBasis) {
  const std::string basis = "abcdefgh";
  struct Case {
    std::string target;
  } cases[] = {{"abcdefgX"}, {"abXXefgh"}, {"aXcXefgh"}, {"XXXXXXXX"}, {"abcdefgh"}};
  // The targets differ from the basis at the last byte, in the middle, at scattered bytes,
  // everywhere and nowhere. The cap of 8 equals the basis size in every case.
  for (const Case& c : cases) {
    auto result = patch(basis, testing::makePatchStream(basis, c.target), 8);
    ASSERT_TRUE(result.ok()) << c.target << " " << errorName(result.error());
    EXPECT_EQ(*result, c.target);
  }
  // A record may end exactly at the target size; records may have gap 0 and
  // length 0 anywhere.
  auto edge = patch(basis, "FPAT1\x08\x03\x00\x00\x06\x02YZ\x00\x00"s, 8);
  // The hand-written stream declares target size 8 and three records. The first record (gap 0,
  // length 0) changes nothing. The second skips 6 bytes and writes YZ at offsets 6 and 7, ending
  // exactly at 8. The last record (gap 0, length 0) sits right at the end.
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(*edge, "abcdefYZ");
}

TEST(PatchStream, RefusesMalformedStreams) {
  const std::string basis = "abcdefgh";
  struct Case {
    const char* name;
    std::string stream;
    // The largest target size the caller allows. Only the last case passes 7, below the declared
    // and basis size of 8.
    uint64_t cap;
    ErrorCode error;
  } cases[] = {
      {"short magic", "FPAT", 8, ErrorCode::UnsupportedPatchStream},
      {"wrong magic", "FPAT2" + leb128(8) + leb128(0), 8, ErrorCode::UnsupportedPatchStream},
      {"no sizes", "FPAT1", 8, ErrorCode::TruncatedVarint},
      {"oversized varint", "FPAT1" + std::string(10, '\x80'), 8, ErrorCode::OversizedVarint},
      {"target size", "FPAT1" + leb128(7) + leb128(0), 8, ErrorCode::PatchTargetSizeMismatch},
      {"past the end", "FPAT1" + leb128(8) + leb128(1) + leb128(6) + leb128(3) + "XYZ", 8, ErrorCode::PatchOutOfRange},
      {"gap past the end", "FPAT1" + leb128(8) + leb128(1) + leb128(9) + leb128(0), 8, ErrorCode::PatchOutOfRange},
      {"overflowing gap", "FPAT1" + leb128(8) + leb128(2) + leb128(1) + leb128(1) + "X" + leb128(UINT64_MAX) +
                              leb128(1) + "Y",
       8, ErrorCode::PatchOutOfRange},
      {"literal cut short", "FPAT1" + leb128(8) + leb128(1) + leb128(0) + leb128(3) + "XY", 8,
       ErrorCode::TruncatedPatchPayload},
      {"missing record", "FPAT1" + leb128(8) + leb128(2) + leb128(0) + leb128(1) + "X", 8, ErrorCode::TruncatedVarint},
      {"trailing bytes", "FPAT1" + leb128(8) + leb128(0) + "X", 8, ErrorCode::TrailingPatchBytes},
      {"target above the cap", "FPAT1" + leb128(8) + leb128(0), 7, ErrorCode::ChunkSizeMismatch},
  };
  // Worked sums for the cases. "past the end" has gap 6 plus length 3, ending at 9, past 8. "gap
  // past the end" has gap 9 with no literal. "overflowing gap" leaves the first record at offset 2
  // and then adds UINT64_MAX, which would wrap without a range check. "missing record" declares 2
  // records and then runs out while reading the second one's gap.
  for (const Case& c : cases) {
    auto result = patch(basis, c.stream, c.cap);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << errorName(result.error());
  }
}

TEST(DeltaStream, RebuildsFromInsertsCopiesAndRuns) {
  const std::string basis = "0123456789abcdefghij";
  // Traced against the 20-byte basis, the operations give 48 bytes. insert adds 2 bytes. copy(10,
  // 6) takes offsets 10 to 15, "abcdef". run adds 20 z's. copy(0, 20) adds the whole basis.
  // copy(20, 0) is an empty copy starting exactly at the basis end, and insert("") adds nothing.
  const std::string stream =
      DeltaStream().insert("<<").copy(10, 6).run('z', 20).copy(0, 20).copy(20, 0).insert("").end().bytes();
  const std::string expected = "<<abcdef" + std::string(20, 'z') + basis;
  BudgetAllocator budget(kGiB, kGiB);
  // The cap is exactly the 48 expected bytes, so a result that only reaches the cap is accepted.
  auto rebuilt = applyDeltaStream(&budget, basis, stream, expected.size());
  ASSERT_TRUE(rebuilt.ok()) << errorName(rebuilt.error());
  EXPECT_EQ(rebuilt->view(), expected);

  // A shorter result is returned as it is; the caller compares its length.
  auto shorter = applyDeltaStream(&budget, basis, DeltaStream().insert("ab").end().bytes(), 10);
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->view(), "ab");
  // The end opcode 0xFF right after the magic gives no operations, so even a cap of 0 is met.
  auto empty = applyDeltaStream(&budget, basis, "FDLT1\xFF", 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(DeltaStream, RefusesMalformedStreams) {
  const std::string basis = "0123456789";
  struct Case {
    const char* name;
    std::string stream;
    // The hand-written streams show the opcode layout. 0x00 is an insert with a varint length, and
    // "\x05" followed by only 3 bytes is cut short. 0x01 is a copy with offset and count varints.
    // 0x02 is a run with one byte and then a count. 0x03 is unknown, and 0xFF ends the stream.
    ErrorCode error;
  } cases[] = {
      {"short magic", "FDLT", ErrorCode::UnsupportedDeltaStream},
      {"patch magic", "FPAT1\xFF", ErrorCode::UnsupportedDeltaStream},
      {"no end", "FDLT1", ErrorCode::UnterminatedDeltaStream},
      {"no end after operations", DeltaStream().insert("ab").bytes(), ErrorCode::UnterminatedDeltaStream},
      {"bytes after the end", "FDLT1\xFF\x00"s, ErrorCode::TrailingDeltaBytes},
      {"run without its byte", "FDLT1\x02", ErrorCode::TruncatedDeltaRun},
      {"run without its count", "FDLT1\x02z", ErrorCode::TruncatedVarint},
      {"unknown opcode", "FDLT1\x03", ErrorCode::UnknownDeltaOpcode},
      {"insert cut short", "FDLT1\x00\x05" "abc"s, ErrorCode::TruncatedDeltaInsert},
      {"copy from past the basis", DeltaStream().copy(11, 0).end().bytes(), ErrorCode::DeltaCopyOutOfRange},
      {"copy past the basis", DeltaStream().copy(4, 7).end().bytes(), ErrorCode::DeltaCopyOutOfRange},
      {"copy with huge count", DeltaStream().copy(1, UINT64_MAX).end().bytes(), ErrorCode::DeltaCopyOutOfRange},
      {"copy without count", "FDLT1\x01\x02", ErrorCode::TruncatedVarint},
  };
  BudgetAllocator budget(kGiB, kGiB);
  for (const Case& c : cases) {
    // A cap of 64 is above every result these streams could build, so each error comes from the
    // stream itself.
    auto result = applyDeltaStream(&budget, basis, c.stream, 64);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << errorName(result.error());
  }
  // All failed decodes together leave nothing charged to the shared budget.
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(DeltaStream, NeverGrowsPastTheCap) {
  // A hostile run or a long chain of copies stops at the chunk's raw size
  // instead of allocating what the stream asks for.
  const std::string basis(4096, 'b');
  DeltaStream manyCopies;
  // The 1000 whole-basis copies ask for 4,096,000 bytes in total.
  for (int i = 0; i < 1000; ++i) manyCopies.copy(0, 4096);
  const std::string streams[] = {
      DeltaStream().run('x', uint64_t{1} << 62).end().bytes(),
      DeltaStream().insert("abc").run('x', 98).end().bytes(),
      manyCopies.end().bytes(),
  };
  for (const std::string& stream : streams) {
    // A fresh budget per stream, so memoryPeak reflects that stream alone.
    BudgetAllocator budget(kGiB, kGiB);
    auto result = applyDeltaStream(&budget, basis, stream, 100);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ErrorCode::ChunkSizeMismatch);
    // The peak stays within the 4096-byte basis size. The requested sizes are 2^62 bytes, 101
    // bytes (3 plus 98, one past the cap of 100) and 4,096,000 bytes.
    EXPECT_LE(budget.memoryPeak(), 4096u);
  }
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
    // Compared only when decoded is nullopt; ErrorCode::None on the valid cases is never checked.
    ErrorCode error;
  } cases[] = {
      {"", "", ErrorCode::None},
      {"Zg==", "f", ErrorCode::None},
      {"Zm8=", "fo", ErrorCode::None},
      {"Zm9vYmFy", "foobar", ErrorCode::None},
      {"+/+/", "\xfb\xff\xbf", ErrorCode::None},
      {"Zm9vY", std::nullopt, ErrorCode::InvalidPadding},
      {"Zg", std::nullopt, ErrorCode::InvalidPadding},
      {"Zm9v!A==", std::nullopt, ErrorCode::InvalidCharacter},
      {"Zm9-", std::nullopt, ErrorCode::InvalidCharacter},
      {"Zg=a", std::nullopt, ErrorCode::InvalidPadding},
      {"Z===", std::nullopt, ErrorCode::InvalidPadding},
      {"====", std::nullopt, ErrorCode::InvalidPadding},
      {"Zg==Zg==", std::nullopt, ErrorCode::InvalidPadding},
      {"Zh==", std::nullopt, ErrorCode::InvalidPadding},  // unused bits set
      {"Zm9=", std::nullopt, ErrorCode::InvalidPadding},
  };
  for (const Case& c : cases) {
    // Decoding is done with a null budget.
    auto result = decodeBase64Strict(nullptr, c.text);
    if (c.decoded) {
      ASSERT_TRUE(result.ok()) << c.text;
      EXPECT_EQ(result->view(), *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text << ": " << errorName(result.error());
    }
  }
  // Every byte value from 0 to 255 once, encoded by the test helper and decoded back unchanged.
  const std::string all = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  auto roundTrip = decodeBase64Strict(nullptr, testing::base64Encode(all));
  ASSERT_TRUE(roundTrip.ok());
  EXPECT_EQ(roundTrip->view(), all);
}

}  // namespace
}  // namespace vex
