// The streaming zstd candidate of a spooled stream: one frame with its
// checksum and content size that decodes to the input, within a reservation
// the budget must have room for; and the linked library runs a worker.
#include <gtest/gtest.h>

#include <string>

#include "codec/zstd_api.h"
#include "codec/zstd_spool_stream.h"
#include "support/run_program.h"

namespace vex {
namespace {

// Builds newline-separated JSON records whose user field cycles through 31 values, so the text
// repeats a lot; SetUp asks for 40000 of them and writes them to the input spool.
std::string someLines(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"user\":\"u" + std::to_string(i % 31) + "\"}\n";
  }
  return text;
}

class ZstdSpoolStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spool = createSpoolFile(io_, "test-input");
    ASSERT_TRUE(spool.ok());
    input_ = std::move(*spool);
    text_ = someLines(40000);
    ASSERT_TRUE(io_.writeAll(input_.fd(), text_).ok());
  }

  SystemIo io_ = SystemIo::posix();
  SpoolFile input_;
  std::string text_;
};

TEST_F(ZstdSpoolStreamTest, OneFrameWithItsChecksumAndContentSizeThatDecodesToTheInput) {
  BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
  for (uint8_t level : {3, 19}) {
    auto payload = compressSpoolWithZstd(&budget, io_, input_.fd(), level);
    ASSERT_TRUE(payload.ok()) << errorName(payload.error());
    const std::string frame = testing::readFile(payload->file.path());
    EXPECT_EQ(frame.size(), payload->length);
    ZSTD_frameHeader header;
    // A return of 0 means the whole frame header was parsed, so the checksum flag and content size
    // below are read from it.
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    EXPECT_EQ(header.checksumFlag, 1u);
    EXPECT_EQ(header.frameContentSize, text_.size());
    std::string decoded(text_.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), frame.data(), frame.size()), text_.size());
    EXPECT_EQ(decoded, text_);
    // Each level's run gives back every reservation it made.
    EXPECT_EQ(budget.memoryUsed(), 0u);
  }
}

TEST_F(ZstdSpoolStreamTest, ABudgetWithoutRoomForTheReservationRefusesIt) {
  auto reservation = zstdSpoolReservation(19, text_.size());
  ASSERT_TRUE(reservation.ok());
  // One byte short of what zstdSpoolReservation asks for at level 19, the level the call then
  // uses.
  BudgetAllocator budget(*reservation - 1, uint64_t{1} << 30);
  auto payload = compressSpoolWithZstd(&budget, io_, input_.fd(), 19);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), ErrorCode::MemoryBudgetExceeded);
  // The refusal also marks the budget exceeded and leaves nothing charged.
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

TEST(ZstdLibrary, AcceptsOneWorkerThread) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ASSERT_NE(context, nullptr);
  // zstd reports an error for a nonzero worker count when it is built without multithreading, so
  // this fails against a single-threaded build.
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context, ZSTD_c_nbWorkers, 1)));
  ZSTD_freeCCtx(context);
}

}  // namespace
}  // namespace vex
