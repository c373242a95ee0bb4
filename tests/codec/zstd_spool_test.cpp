// A zstd frame of a spooled stream written into a spool: the same frame
// whether the budget has room for zstd's bound or only for the measured
// length, every reservation given back, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "codec/zstd_api.h"
#include "codec/zstd_spool.h"
#include "codec/codec_compress.h"
#include "support/private_spool_test.h"

namespace vex {
namespace {

using ZstdSpool = testing::PrivateSpoolTest;

std::string textOf(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += "record " + std::to_string(i * 7919 % 10007) + ";";
  text.resize(bytes);
  return text;
}

SpoolFile spoolHolding(const SystemIo& io, const std::string& bytes) {
  SpoolFile file = createSpoolFile(io, "test-stream").take();
  EXPECT_TRUE(io.writeAll(file.fd(), bytes).ok());
  return file;
}

std::string frameBytes(const SystemIo& io, const ZstdSpoolFrame& frame) {
  EXPECT_EQ(io.fstat(frame.file.fd())->size, frame.length);
  std::string bytes(frame.length, '\0');
  EXPECT_EQ(*io.readAt(frame.file.fd(), bytes.data(), bytes.size(), 0), frame.length);
  return bytes;
}

TEST_F(ZstdSpool, TheFrameDoesNotDependOnTheBudget) {
  const SystemIo io = SystemIo::posix();
  const std::string input = textOf(3 << 20);
  SpoolFile stream = spoolHolding(io, input);
  for (uint8_t level : {uint8_t{3}, uint8_t{19}}) {
    BudgetAllocator roomy(1ull << 30, UINT64_MAX);
    auto direct = compressSpoolToZstd(&roomy, io, stream.fd(), input.size(), level, "zstd-solid");
    ASSERT_TRUE(direct.ok()) << errorName(direct.error());
    EXPECT_EQ(roomy.memoryUsed(), 0u);
    const std::string directBytes = frameBytes(io, *direct);

    // Room for the context and the mapped stream, and for the measured
    // frame with its slack, not for zstd's bound.
    const uint64_t slack = std::max<uint64_t>(directBytes.size() / 1024, 65536);
    const uint64_t tight = zstdOneShotReservation(level, input.size()) + input.size() + directBytes.size() + slack;
    ASSERT_LT(tight - zstdOneShotReservation(level, input.size()) - input.size(), ZSTD_compressBound(input.size()));
    BudgetAllocator budget(tight, UINT64_MAX);
    auto measured = compressSpoolToZstd(&budget, io, stream.fd(), input.size(), level, "zstd-solid");
    ASSERT_TRUE(measured.ok()) << errorName(measured.error());
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_EQ(frameBytes(io, *measured), directBytes);

    std::string decoded(input.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), directBytes.data(), directBytes.size()), input.size());
    EXPECT_EQ(decoded, input);
  }
}

TEST_F(ZstdSpool, RefusesStreamsItCannotTakeAndBudgetsTooSmall) {
  const SystemIo io = SystemIo::posix();
  const std::string input = textOf(100000);
  SpoolFile stream = spoolHolding(io, input);
  SpoolFile empty = createSpoolFile(io, "empty").take();
  EXPECT_EQ(compressSpoolToZstd(nullptr, io, stream.fd(), input.size() + 1, 3, "z").error(), ErrorCode::CodecFailed);
  EXPECT_EQ(compressSpoolToZstd(nullptr, io, empty.fd(), 0, 3, "z").error(), ErrorCode::CodecFailed);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());

  // The context fits, the mapped stream does not.
  BudgetAllocator budget(zstdOneShotReservation(19, input.size()) + input.size() - 1, UINT64_MAX);
  EXPECT_EQ(compressSpoolToZstd(&budget, io, stream.fd(), input.size(), 19, "z").error(),
            ErrorCode::MemoryBudgetExceeded);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

}  // namespace
}  // namespace vex
