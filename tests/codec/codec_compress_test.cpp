/*
 * Tests the zstd, brotli and xz compression adapters against each library's own decoder, and how
 * each charges a BudgetAllocator. A zstd unit has a size ceiling and a frame that depends only on
 * input and level; the one-shot adapters must leave exactly their result charged; budgets too
 * small must fail before the parent allocator is reached; and a recorded signal, set before the
 * call or during encoding, must become Cancelled with the budget fully returned. CancelGuard
 * resets the shared signal state when a test that sets it ends.
 */
#include "codec/codec_compress.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>

#include <string>

#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "support/test_parent_allocator.h"

namespace vex {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Text-like bytes: compressible, but not trivially.
std::string sampleBytes(size_t length, uint32_t seed = 1) {
  // A fixed linear congruential step picks among eight word pieces and now and then appends one
  // letter, so a seed always gives the same bytes; the text is then cut to exactly length, which
  // may split the last word.
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "{\"k\":", "17, ", "epsilon ", "zeta "};
  std::string out;
  out.reserve(length + 16);
  uint32_t state = seed;
  while (out.size() < length) {
    state = state * 1103515245 + 12345;
    out += words[(state >> 16) % 8];
    if ((state >> 8) % 5 == 0) out += static_cast<char>('a' + (state >> 20) % 26);
  }
  out.resize(length);
  return out;
}

// Allocates exactly the size the frame header declares and expects ZSTD_decompress to fill it, so
// it serves only frames that declare their content size.
std::string zstdDecoded(std::string_view frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), size);
  return out;
}

// The buffer has one spare byte, so a result longer than expected cannot be cut down to look equal
// to the input; a memlimit of UINT64_MAX lifts the decoder's memory cap.
std::string xzDecoded(std::string_view stream, size_t expected) {
  std::string out(expected + 1, '\0');
  uint64_t memlimit = UINT64_MAX;
  size_t inPos = 0;
  size_t outPos = 0;
  EXPECT_EQ(lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(stream.data()), &inPos,
                                      stream.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size()),
            LZMA_OK);
  out.resize(outPos);
  return out;
}

// Same spare byte as xzDecoded; outSize goes in as the buffer capacity and comes back as the
// decoded length.
std::string brotliDecoded(std::string_view stream, size_t expected) {
  std::string out(expected + 1, '\0');
  size_t outSize = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &outSize,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(outSize);
  return out;
}

class CancelGuard {
 public:
  ~CancelGuard() { resetReceivedSignalForTesting(); }
};

// kMaxChunkBytes of input compresses and decodes back, one byte more is UnitTooLarge, and a
// 16-byte buffer cannot hold even the frame for "hello".
TEST(CompressZstdUnit, AcceptsEightMebibytesAndRefusesOneByteMore) {
  ZstdContextSlot slot = ZstdContextSlot::create().take();
  std::string unit = sampleBytes(kMaxChunkBytes);
  Result<BudgetBuffer> frame = compressZstdUnit(slot, nullptr, 1, unit);
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(zstdDecoded(frame->view()), unit);

  unit.push_back('x');
  EXPECT_EQ(compressZstdUnit(slot, nullptr, 1, unit).error(), ErrorCode::UnitTooLarge);
  char small[16];
  EXPECT_EQ(compressZstdUnitInto(slot, 1, "hello", small, sizeof small).error(), ErrorCode::OutputBufferTooSmall);
}

// A level-19 call on other data between two level-3 calls must not change the second frame, and a
// fresh slot must give the same bytes, so nothing carries over inside a slot. The header must
// declare the content size and carry no checksum.
TEST(CompressZstdUnit, FrameDependsOnlyOnInputAndLevel) {
  ZstdContextSlot first = ZstdContextSlot::create().take();
  ZstdContextSlot second = ZstdContextSlot::create().take();
  std::string unit = sampleBytes(300000, 7);
  std::string earlier(compressZstdUnit(first, nullptr, 3, unit).take().view());
  ASSERT_TRUE(compressZstdUnit(first, nullptr, 19, sampleBytes(100000, 9)).ok());
  std::string again(compressZstdUnit(first, nullptr, 3, unit).take().view());
  std::string elsewhere(compressZstdUnit(second, nullptr, 3, unit).take().view());
  EXPECT_EQ(earlier, again);
  EXPECT_EQ(earlier, elsewhere);

  ZSTD_frameHeader header;
  ASSERT_EQ(ZSTD_getFrameHeader(&header, earlier.data(), earlier.size()), 0u);
  EXPECT_EQ(header.frameContentSize, unit.size());
  EXPECT_EQ(header.checksumFlag, 0u);
}

// Every adapter round-trips, including the empty input and the sizes around
// brotli's 512 KiB pieces, and leaves exactly its result charged.
TEST(CompressOneShot, RoundTripsAndChargesOnlyTheResult) {
  // 524287 and 524288 sit on either side of 512 KiB. Both results stay alive within a pass, so
  // after brotli the budget holds both sizes, and zstd's capacity must equal its size so no slack
  // is charged. After the loop everything has been released, and a peak of at least 128 MiB shows
  // brotli's working memory went through the budget.
  BudgetAllocator budget(2048 * kMiB, 1);
  for (size_t size : {size_t{0}, size_t{1}, size_t{524287}, size_t{524288}}) {
    SCOPED_TRACE(size);
    std::string input = sampleBytes(size, static_cast<uint32_t>(size));

    Result<BudgetBuffer> zstd = compressZstdOneShot(&budget, input, 9);
    ASSERT_TRUE(zstd.ok());
    EXPECT_EQ(budget.memoryUsed(), zstd->size());
    EXPECT_EQ(zstd->capacity(), zstd->size());
    EXPECT_EQ(zstdDecoded(zstd->view()), input);

    Result<BudgetBuffer> brotli = compressBrotliOneShot(&budget, input);
    ASSERT_TRUE(brotli.ok());
    EXPECT_EQ(budget.memoryUsed(), zstd->size() + brotli->size());
    EXPECT_EQ(brotliDecoded(brotli->view(), size), input);
  }
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_GE(budget.memoryPeak(), 128 * kMiB) << "brotli's reservation was charged";
}

// Empty and 200000-byte inputs both round-trip; the peak must exceed what liblzma reports as the
// memory use of preset 9 with LZMA_PRESET_EXTREME.
TEST(CompressOneShot, XzRoundTripsWithinItsReservation) {
  BudgetAllocator budget(2048 * kMiB, 1);
  for (size_t size : {size_t{0}, size_t{200000}}) {
    std::string input = sampleBytes(size, 3);
    Result<BudgetBuffer> xz = compressXzOneShot(&budget, input);
    ASSERT_TRUE(xz.ok());
    EXPECT_EQ(budget.memoryUsed(), xz->size());
    EXPECT_EQ(xzDecoded(xz->view(), size), input);
  }
  EXPECT_GT(budget.memoryPeak(), lzma_easy_encoder_memusage(9 | LZMA_PRESET_EXTREME));
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

// Each budget is too small for its adapter to start: one byte under 128 MiB for brotli, exactly
// liblzma's preset-9-extreme figure for xz (so the adapter needs more than that), and 128 KiB for
// zstd at level 3. Zero allocations on the CountingParent show each refusal came before any memory
// was taken from the parent, and every budget ends empty.
TEST(CompressOneShot, ShortBudgetsRefuseBeforeTheLibraryRuns) {
  testing::CountingParent parent;
  std::string input = sampleBytes(4096);

  BudgetAllocator brotliShort(128 * kMiB - 1, 1, parent.interface());
  EXPECT_EQ(compressBrotliOneShot(&brotliShort, input).error(), ErrorCode::MemoryBudgetExceeded);
  EXPECT_TRUE(brotliShort.exceeded());

  BudgetAllocator xzShort(lzma_easy_encoder_memusage(9 | LZMA_PRESET_EXTREME), 1, parent.interface());
  EXPECT_EQ(compressXzOneShot(&xzShort, input).error(), ErrorCode::MemoryBudgetExceeded);

  BudgetAllocator zstdShort(128 * 1024, 1, parent.interface());
  EXPECT_EQ(compressZstdOneShot(&zstdShort, input, 3).error(), ErrorCode::MemoryBudgetExceeded);

  EXPECT_EQ(parent.allocations, 0);
  for (BudgetAllocator* budget : {&brotliShort, &xzShort, &zstdShort}) EXPECT_EQ(budget->memoryUsed(), 0u);

  // Exactly the reservation is room enough to start: the output buffer is
  // then what the budget refuses.
  BudgetAllocator brotliExact(128 * kMiB, 1, parent.interface());
  // The call returns OutOfMemory, but reportedError maps it to MemoryBudgetExceeded since the
  // budget caused it, and nothing stays charged.
  Result<BudgetBuffer> exact = compressBrotliOneShot(&brotliExact, input);
  EXPECT_EQ(exact.error(), ErrorCode::OutOfMemory);
  EXPECT_EQ(brotliExact.reportedError(exact.error()), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(brotliExact.memoryUsed(), 0u);
}

// With SIGINT already recorded, all three adapters return Cancelled and leave nothing charged.
TEST(CompressOneShot, CancelledBeforeStartingGivesEverythingBack) {
  CancelGuard guard;
  BudgetAllocator budget(2048 * kMiB, 1);
  ReceivedSignal.store(SIGINT);
  std::string input = sampleBytes(1000);
  EXPECT_EQ(compressXzOneShot(&budget, input).error(), ErrorCode::Cancelled);
  EXPECT_EQ(compressBrotliOneShot(&budget, input).error(), ErrorCode::Cancelled);
  EXPECT_EQ(compressZstdOneShot(&budget, input, 1).error(), ErrorCode::Cancelled);
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

// A parent that records a signal as soon as the encoder takes its large
// tables, so the signal arrives while the encoder runs.
struct SignallingParent {
  // Any request over 16 MiB records SIGTERM before the memory is handed out; every other operation
  // forwards to heapAllocator unchanged.
  static void* allocate(void*, size_t length, size_t alignment) {
    if (length > 16 * kMiB) ReceivedSignal.store(SIGTERM);
    return heapAllocator().allocate(length, alignment);
  }
  static bool resize(void*, void* block, size_t length, size_t alignment, size_t newLength) {
    return heapAllocator().resize(block, length, alignment, newLength);
  }
  static void* remap(void*, void* block, size_t length, size_t alignment, size_t newLength) {
    return heapAllocator().remap(block, length, alignment, newLength);
  }
  static void release(void*, void* block, size_t length, size_t alignment) {
    heapAllocator().free(block, length, alignment);
  }
  static constexpr AllocatorOps kOps = {allocate, resize, remap, release, true};
};

// The 1000-byte input could finish, yet the signal raised during encoding makes the call return
// Cancelled, and the budget still ends empty.
TEST(CompressOneShot, XzSignalDuringEncodingWinsOverSuccess) {
  CancelGuard guard;
  BudgetAllocator budget(2048 * kMiB, 1, AllocatorInterface{&SignallingParent::kOps, nullptr});
  EXPECT_EQ(compressXzOneShot(&budget, sampleBytes(1000)).error(), ErrorCode::Cancelled);
  EXPECT_NE(ReceivedSignal.load(), 0);
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

}  // namespace
}  // namespace vex
