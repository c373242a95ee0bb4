/*
 * Tests the bounded zstd, xz and brotli decoders: each decodes under a cap on output size, charges
 * a BudgetAllocator for working memory and result, and must leave exactly its result charged, or
 * nothing on failure. Inputs come from the real encoders plus two hand-built zstd frames.
 * decodeChecked runs a decoder on a fresh budget and copies the result into an ungoverned buffer
 * so it outlives that budget. The last test drives runXzDecoder through read and write callbacks,
 * with a Pieces reader that can feed small reads, fail, claim too much or never be asked.
 */
#include "codec/codec_decode.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_compress.h"
#include "codec/zstd_api.h"
#include "core/cancel.h"
#include "support/chunked_archive_maker.h"

namespace vex {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Every byte is a lowercase letter: a quarter of the steps pick a random letter, the rest cycle
// through 'a', 'b' and 'c', changing every 64 bytes.
std::string sampleBytes(size_t length, uint32_t seed = 1) {
  std::string out(length, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245 + 12345;
    // Mostly runs of a few letters, so the codecs have work to do.
    out[i] = static_cast<char>('a' + ((state >> 16) % 4 == 0 ? (state >> 20) % 26 : i / 64 % 3));
  }
  return out;
}

// With declareSize false the frame omits its content size, which sends the decoders down their
// streaming road.
std::string zstdFrame(std::string_view input, bool declareSize = true, int level = 3,
                      std::string_view dictionary = {}) {
  return testing::zstdCompress(input, level, declareSize, dictionary);
}

// A frame with no declared size, an empty last raw block and a window of
// 2^windowLog bytes.
std::string emptyFrameWithWindow(int windowLog) {
  // For windowLog 27 the descriptor byte is (27 − 10) << 3 = 136, for 28 it is 144; the frame
  // holds no content, so only its window matters.
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += '\0';                                          // no size, not single-segment
  frame += static_cast<char>((windowLog - 10) << 3);      // window descriptor
  frame += std::string("\x01\x00\x00", 3);                // last raw block of 0 bytes
  return frame;
}

// The length is copied as four raw bytes ahead of the payload; a decoder should skip the whole
// frame and add nothing to its output.
std::string skippableFrame(std::string_view payload) {
  std::string frame("\x50\x2A\x4D\x18", 4);
  uint32_t size = static_cast<uint32_t>(payload.size());
  frame.append(reinterpret_cast<const char*>(&size), 4);
  frame += payload;
  return frame;
}

// Encodes at preset 1 with a CRC64 check into a buffer sized by lzma_stream_buffer_bound, then
// trims to the bytes written.
std::string xzStream(std::string_view input) {
  std::string out(lzma_stream_buffer_bound(input.size()), '\0');
  size_t position = 0;
  EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(input.data()),
                                    input.size(), reinterpret_cast<uint8_t*>(out.data()), &position, out.size()),
            LZMA_OK);
  out.resize(position);
  return out;
}

// Quality 5, a 22-bit window; size goes in as the worst-case bound and comes back as the encoded
// length.
std::string brotliStream(std::string_view input) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

class CancelGuard {
 public:
  ~CancelGuard() { resetReceivedSignalForTesting(); }
};

using Decoder = Result<BudgetBuffer> (*)(BudgetAllocator*, std::string_view, uint64_t);

// Both wrappers pass no dictionary, so they fit the Decoder signature that decodeChecked takes.
Result<BudgetBuffer> zstdWhole(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  return decodeZstdFrame(budget, input, std::nullopt, cap);
}

Result<BudgetBuffer> zstdStreamed(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  return decodeZstdStreaming(budget, input, std::nullopt, cap);
}

// Decodes through `decoder` and checks that the budget holds exactly the
// result afterwards (nothing on failure).
Result<BudgetBuffer> decodeChecked(Decoder decoder, std::string_view input, uint64_t cap,
                                   uint64_t limit = 1024 * kMiB) {
  // A fresh budget per call, so memoryUsed reflects this decode alone.
  BudgetAllocator budget(limit, 1);
  Result<BudgetBuffer> result = decoder(&budget, input, cap);
  uint64_t held = result.ok() ? result->capacity() : 0;
  EXPECT_EQ(budget.memoryUsed(), held);
  if (result.ok()) {
    EXPECT_EQ(result->capacity(), result->size());
    // Hand the result over to an ungoverned buffer, since this budget ends here.
    BudgetBuffer copy(nullptr);
    EXPECT_TRUE(copy.append(result->view()).ok());
    return copy;
  }
  return result.error();
}

// On failure it records the error name and returns an empty string, so the comparison with the
// expected text also fails.
std::string decodedText(Result<BudgetBuffer> result) {
  EXPECT_TRUE(result.ok()) << errorName(result.error());
  return result.ok() ? std::string(result->view()) : std::string();
}

// One budget pays for compression and decoding; each decoded result is a temporary dropped at the
// end of its statement, so afterwards only the three compressed buffers stay charged. Names must
// match exactly: other case, abbreviations and a trailing space are refused.
TEST(DecodeByCodecName, RoundTripsThroughTheCompressionAdapters) {
  std::string input = sampleBytes(200000);
  BudgetAllocator budget(2048 * kMiB, 1);
  BudgetBuffer zstd = compressZstdOneShot(&budget, input, 3).take();
  BudgetBuffer brotli = compressBrotliOneShot(&budget, input).take();
  BudgetBuffer xz = compressXzOneShot(&budget, input).take();
  EXPECT_EQ(decodedText(decodeByCodecName(&budget, zstd.view(), "zstd")), input);
  EXPECT_EQ(decodedText(decodeByCodecName(&budget, brotli.view(), "br")), input);
  EXPECT_EQ(decodedText(decodeByCodecName(&budget, xz.view(), "xz")), input);
  EXPECT_EQ(decodedText(decodeByCodecName(nullptr, xz.view(), "xz")), input) << "ungoverned";
  EXPECT_EQ(budget.memoryUsed(), zstd.capacity() + brotli.capacity() + xz.capacity());

  for (std::string_view name : {"ZSTD", "zst", "", "gzip", "xz "}) {
    EXPECT_EQ(decodeByCodecName(&budget, zstd.view(), name).error(), ErrorCode::UnsupportedManifestCodec) << name;
  }
}

// A cap of 4999 refuses the 5000-byte declared size before anything is allocated, so the peak
// stays 0; an empty frame decodes to an empty buffer.
TEST(DecodeZstdFrame, DeclaredSizeIsCheckedAgainstTheCapBeforeAllocating) {
  std::string input = sampleBytes(5000);
  std::string frame = zstdFrame(input);
  EXPECT_EQ(decodedText(decodeChecked(zstdWhole, frame, 5000)), input);

  BudgetAllocator budget(kMiB, 1);
  EXPECT_EQ(decodeZstdFrame(&budget, frame, std::nullopt, 4999).error(), ErrorCode::DecodedPayloadTooLarge);
  EXPECT_EQ(budget.memoryPeak(), 0u);

  Result<BudgetBuffer> empty = decodeChecked(zstdWhole, zstdFrame(""), 10);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// With a declared size the input must be that one frame: a second frame, a missing last byte or
// trailing junk each give CodecFailed.
TEST(DecodeZstdFrame, DataBeyondTheDeclaredSizeFails) {
  std::string first = zstdFrame("first frame");
  EXPECT_EQ(decodeChecked(zstdWhole, first + zstdFrame("second"), 1000).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(zstdWhole, first.substr(0, first.size() - 1), 1000).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(zstdWhole, first + "junk", 1000).error(), ErrorCode::CodecFailed);
}

// Two unsized frames with a skippable frame between them decode in order; the cap is inclusive, so
// a cap one byte below the total is StreamTooLong.
TEST(DecodeZstdFrame, FramesWithoutASizeStreamUnderTheCap) {
  std::string one = sampleBytes(300000, 2);
  std::string two = sampleBytes(200000, 3);
  std::string joined = zstdFrame(one, false) + skippableFrame("meta") + zstdFrame(two, false);
  EXPECT_EQ(decodedText(decodeChecked(zstdWhole, joined, one.size() + two.size())), one + two);
  EXPECT_EQ(decodeChecked(zstdWhole, joined, one.size() + two.size() - 1).error(), ErrorCode::StreamTooLong);
}

TEST(DecodeZstdStreaming, StopsAtTheCapInsteadOfDecodingTheWholeFrame) {
  // 16 MiB of zeros in a few KiB; the cap is 1 MiB.
  std::string frame = zstdFrame(std::string(16 * kMiB, '\0'), false, 1);
  // decodeZstdFrame takes the streaming road for this unsized frame, so it stops near the cap and
  // its peak stays well under the 16 MiB of output.
  BudgetAllocator budget(1024 * kMiB, 1);
  EXPECT_EQ(decodeZstdFrame(&budget, frame, std::nullopt, kMiB).error(), ErrorCode::StreamTooLong);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_LT(budget.memoryPeak(), 8 * kMiB) << "only the cap, one step and the decoder's reservation";
}

TEST(DecodeZstdStreaming, WindowsUpTo128MiBOnly) {
  // Without a budget a 2^27 window is accepted and 2^28 still gives MemoryBudgetExceeded, so the
  // ceiling holds ungoverned. A 64 MiB budget refuses even the 2^27 window and is left marked
  // exceeded and empty.
  Result<BudgetBuffer> accepted = decodeZstdStreaming(nullptr, emptyFrameWithWindow(27), std::nullopt, 10);
  ASSERT_TRUE(accepted.ok()) << errorName(accepted.error());
  EXPECT_EQ(accepted->size(), 0u);
  EXPECT_EQ(decodeZstdStreaming(nullptr, emptyFrameWithWindow(28), std::nullopt, 10).error(),
            ErrorCode::MemoryBudgetExceeded);

  BudgetAllocator small(64 * kMiB, 1);
  EXPECT_EQ(decodeZstdStreaming(&small, emptyFrameWithWindow(27), std::nullopt, 10).error(),
            ErrorCode::MemoryBudgetExceeded);
  EXPECT_TRUE(small.exceeded());
  EXPECT_EQ(small.memoryUsed(), 0u);
}

// Empty input, half a frame and plain text fail on the streaming road, empty input fails on the
// whole-frame road too, and one byte after a complete frame is an error rather than ignored.
TEST(DecodeZstdStreaming, MalformedInputFails) {
  std::string frame = zstdFrame(sampleBytes(100000), false);
  for (std::string_view bad : {std::string_view(), std::string_view(frame).substr(0, frame.size() / 2),
                               std::string_view("not a zstd frame at all")}) {
    EXPECT_EQ(decodeChecked(zstdStreamed, bad, kMiB).error(), ErrorCode::CodecFailed);
  }
  EXPECT_EQ(decodeChecked(zstdWhole, "", kMiB).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(zstdStreamed, frame + "x", kMiB).error(), ErrorCode::CodecFailed);
}

// The input is cut from the dictionary so the frame leans on it. On both roads the dictionary
// brings the text back and the budget is empty once the result is gone; without it decoding must
// fail.
TEST(DecodeZstdFrame, UsesADictionaryOnBothRoads) {
  std::string dictionary = sampleBytes(20000, 11);
  std::string input = dictionary.substr(5000, 8000) + "tail";
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    std::string frame = zstdFrame(input, declared, 3, dictionary);
    BudgetAllocator budget(256 * kMiB, 1);
    EXPECT_EQ(decodedText(decodeZstdFrame(&budget, frame, std::string_view(dictionary), kMiB)), input);
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_FALSE(decodeZstdFrame(nullptr, frame, std::nullopt, kMiB).ok()) << "the frame needs its dictionary";
  }
}

Result<BudgetBuffer> xzDecode(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  return decodeXzBounded(budget, input, cap);
}

Result<BudgetBuffer> brotliDecode(BudgetAllocator* budget, std::string_view input, uint64_t cap) {
  return decodeBrotliBounded(budget, input, cap);
}

// Two concatenated xz streams decode as one text; the cap is inclusive, and trailing garbage, a
// cut last stream or empty input give CodecFailed.
TEST(DecodeXzBounded, ConcatenatedStreamsAndTheirFaults) {
  std::string one = sampleBytes(150000, 4);
  std::string two = sampleBytes(90000, 5);
  std::string joined = xzStream(one) + xzStream(two);
  EXPECT_EQ(decodedText(decodeChecked(xzDecode, joined, one.size() + two.size())), one + two);
  EXPECT_EQ(decodeChecked(xzDecode, joined, one.size() + two.size() - 1).error(), ErrorCode::StreamTooLong);
  EXPECT_EQ(decodeChecked(xzDecode, joined + "garbage!", kMiB).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(xzDecode, joined.substr(0, joined.size() - 3), kMiB).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(xzDecode, "", kMiB).error(), ErrorCode::CodecFailed);
}

TEST(DecodeXzBounded, StopsAtTheCapInsteadOfDecodingTheWholeStream) {
  // 16 MiB of one letter compresses small; the peak bound leaves room for a 128 MiB reservation,
  // the 1 MiB cap and a step, far below the full output.
  std::string stream = xzStream(std::string(16 * kMiB, 'z'));
  BudgetAllocator budget(1024 * kMiB, 1);
  EXPECT_EQ(decodeXzBounded(&budget, stream, kMiB).error(), ErrorCode::StreamTooLong);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_LT(budget.memoryPeak(), 128 * kMiB + 4 * kMiB);
}

TEST(DecodeBrotliBounded, TrailingTruncatedAndCappedStreams) {
  std::string input = sampleBytes(200000, 6);
  std::string stream = brotliStream(input);
  EXPECT_EQ(decodedText(decodeChecked(brotliDecode, stream, input.size())), input);
  EXPECT_EQ(decodeChecked(brotliDecode, stream + "x", kMiB).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(brotliDecode, stream.substr(0, stream.size() - 2), kMiB).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(decodeChecked(brotliDecode, "", kMiB).error(), ErrorCode::CodecFailed);

  // A cap of 10 decodes through an 11-byte step, so an 11-byte stream shows.
  EXPECT_EQ(decodedText(decodeChecked(brotliDecode, brotliStream("0123456789"), 10)), "0123456789");
  EXPECT_EQ(decodeChecked(brotliDecode, brotliStream("0123456789A"), 10).error(), ErrorCode::StreamTooLong);
}

// The budget has 128 MiB plus 64 bytes and 65 are reserved first, leaving one byte under 128 MiB.
// Both decoders refuse, mark the budget exceeded and leave only the 65 reserved bytes charged.
TEST(DecodeBounded, LessThan128MiBOfRoomRefusesXzAndBrotli) {
  std::string tiny = "abc";
  for (Decoder decoder : {xzDecode, brotliDecode}) {
    std::string stream = decoder == xzDecode ? xzStream(tiny) : brotliStream(tiny);
    BudgetAllocator budget(128 * kMiB + 64, 1);
    ASSERT_TRUE(budget.reserveMemory(65).ok());
    EXPECT_EQ(decoder(&budget, stream, kMiB).error(), ErrorCode::MemoryBudgetExceeded);
    EXPECT_TRUE(budget.exceeded());
    EXPECT_EQ(budget.memoryUsed(), 65u);
  }
}

// The inputs are encoded before SIGTERM is recorded; afterwards the three streaming decoders
// return Cancelled, while the declared-size zstd frame still decodes.
TEST(DecodeBounded, SignalsCancelTheStreamingDecoders) {
  CancelGuard guard;
  std::string input = sampleBytes(10000);
  std::string declared = zstdFrame(input);
  std::string undeclared = zstdFrame(input, false);
  std::string xz = xzStream(input);
  std::string brotli = brotliStream(input);
  ReceivedSignal.store(SIGTERM);
  EXPECT_EQ(decodeChecked(zstdStreamed, undeclared, kMiB).error(), ErrorCode::Cancelled);
  EXPECT_EQ(decodeChecked(xzDecode, xz, kMiB).error(), ErrorCode::Cancelled);
  EXPECT_EQ(decodeChecked(brotliDecode, brotli, kMiB).error(), ErrorCode::Cancelled);
  EXPECT_EQ(decodedText(decodeChecked(zstdWhole, declared, kMiB)), input) << "the one-call road does not poll";
}

// Reader state for readPieces: position is how much input has been handed out, piece caps each
// read (7 bytes by default), and failAt, when set, is returned by every read after the first.
struct Pieces {
  std::string_view input;
  size_t position = 0;
  size_t piece = 7;
  size_t overhand = 0;  // when set, claims this many bytes more than asked
  ErrorCode failAt = ErrorCode::None;
};

// The position > 0 test lets the first read succeed, so a failure surfaces mid-stream. An overhand
// reader writes nothing and reports more than capacity. At the end of input a read returns 0.
Result<size_t> readPieces(void* context, char* buffer, size_t capacity) {
  auto& pieces = *static_cast<Pieces*>(context);
  if (pieces.failAt != ErrorCode::None && pieces.position > 0) return pieces.failAt;
  if (pieces.overhand) return capacity + pieces.overhand;
  size_t count = std::min({pieces.piece, capacity, pieces.input.size() - pieces.position});
  std::memcpy(buffer, pieces.input.data() + pieces.position, count);
  pieces.position += count;
  return count;
}

// Once more than 100000 bytes are collected, any further bytes give WriteFailed; the 90000-byte
// sample always fits.
Status collect(void* context, std::string_view bytes) {
  auto& out = *static_cast<std::string*>(context);
  if (out.size() > 100000) return ErrorCode::WriteFailed;
  out.append(bytes);
  return {};
}

TEST(RunXzDecoder, CallbacksDriveItAndTheirErrorsComeBack) {
  std::string input = sampleBytes(90000, 8);
  std::string stream = xzStream(input);
  // The decoder gets the heap allocator and 128 MiB of memory, and with the default piece reads
  // arrive seven bytes at a time.
  XzDecodeLimits limits{heapAllocator(), 128 * kMiB};

  Pieces small{stream};
  std::string out;
  Result<uint64_t> decoded = runXzDecoder(nullptr, &small, readPieces, &out, collect, kMiB, limits);
  ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
  EXPECT_EQ(*decoded, input.size());
  EXPECT_EQ(out, input);

  Pieces failing{stream};
  failing.failAt = ErrorCode::ReadFailed;
  out.clear();
  EXPECT_EQ(runXzDecoder(nullptr, &failing, readPieces, &out, collect, kMiB, limits).error(), ErrorCode::ReadFailed);

  Pieces overhand{stream};
  overhand.overhand = 1;
  EXPECT_EQ(runXzDecoder(nullptr, &overhand, readPieces, &out, collect, kMiB, limits).error(), ErrorCode::CodecFailed);

  std::string large = xzStream(sampleBytes(300000, 9));
  // A piece of SIZE_MAX lets each read fill whatever buffer is offered; 300000 decoded bytes pass
  // the collector's 100000-byte limit, so WriteFailed comes back.
  Pieces whole{large, 0, SIZE_MAX};
  out.clear();
  EXPECT_EQ(runXzDecoder(nullptr, &whole, readPieces, &out, collect, kMiB, limits).error(), ErrorCode::WriteFailed);

  // A dictionary larger than the memory limit is refused by the decoder.
  Pieces again{stream, 0, SIZE_MAX};
  XzDecodeLimits tight{heapAllocator(), 64 * 1024};
  EXPECT_EQ(runXzDecoder(nullptr, &again, readPieces, &out, collect, kMiB, tight).error(),
            ErrorCode::MemoryBudgetExceeded);

  // Given as the fourth XzDecodeLimits field, this poll always answers Cancelled; the third field
  // stays null.
  auto refuse = [](void*) -> Status { return ErrorCode::Cancelled; };
  XzDecodeLimits cancelled{heapAllocator(), 128 * kMiB, nullptr, refuse};
  Pieces never{stream};
  EXPECT_EQ(runXzDecoder(nullptr, &never, readPieces, &out, collect, kMiB, cancelled).error(), ErrorCode::Cancelled);
  EXPECT_EQ(never.position, 0u) << "cancellation is polled before anything is read";
}

}  // namespace
}  // namespace vex
