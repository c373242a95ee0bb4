// The canonical xz stream of a spooled solid stream: one block whose header
// records both sizes, decoding to the input, with the encoder's compressed
// data and check unchanged; encoder outputs of any other shape are refused.
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/system_fd.h"
#include "solid/canonical_xz.h"
#include "support/run_program.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Repeats "record N;" with N = i * 7919 % 10007, then cuts the text to exactly `bytes`. For
// example, i = 2 gives 15838 % 10007 = 5831.
std::string textOf(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += "record " + std::to_string(i * 7919 % 10007) + ";";
  text.resize(bytes);
  return text;
}

// What liblzma's streaming encoder makes of `input` with `preset`.
std::string streamingEncode(const std::string& input, uint32_t preset) {
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_easy_encoder(&stream, preset, LZMA_CHECK_CRC64), LZMA_OK);
  // The buffer bound plus 1024 bytes of slack lets one LZMA_FINISH call complete the stream. The
  // unused tail is trimmed afterwards.
  std::string out(lzma_stream_buffer_bound(input.size()) + 1024, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(input.data());
  stream.avail_in = input.size();
  stream.next_out = reinterpret_cast<uint8_t*>(out.data());
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

std::string decodeXz(const std::string& stream, size_t expected) {
  // Sixteen spare bytes let a stream that decodes slightly long still return, so the comparison
  // with the input catches it.
  std::string out(expected + 16, '\0');
  uint64_t limit = UINT64_MAX;
  size_t inPos = 0, outPos = 0;
  lzma_ret ret = lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const uint8_t*>(stream.data()), &inPos,
                                           stream.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size());
  EXPECT_EQ(ret, LZMA_OK);
  // Requires the whole input to be consumed: no bytes may follow the stream.
  EXPECT_EQ(inPos, stream.size());
  out.resize(outPos);
  return out;
}

std::string contentsOf(const SystemIo& io, const CanonicalXzSpool& spool) {
  std::string bytes(spool.length, '\0');
  // Reads the spool file from offset 0 for exactly `spool.length` bytes.
  EXPECT_EQ(*io.readAt(spool.file.fd(), bytes.data(), bytes.size(), 0), spool.length);
  return bytes;
}

// An xz variable-length integer: 7 bits per byte, least significant group first, with the high bit
// marking that more follow. `at` moves past it. For example, 0xA0 0x0D gives 32 + (13 << 7) =
// 1696.
uint64_t varintAt(const std::string& bytes, size_t& at) {
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t byte = static_cast<uint8_t>(bytes[at++]);
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

TEST(CanonicalXz, OneBlockWithBothSizesThatDecodesToTheInput) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  // A single byte, 100000 bytes of text, and 300000 random bytes.
  for (size_t length : {size_t{1}, size_t{100000}, size_t{300000}}) {
    const std::string input = length == 300000 ? testing::randomBytes(length, 7) : textOf(length);
    writeFile(dir / "stream", input);
    auto canonical = encodeCanonicalXzSpool(nullptr, io, dir / "stream");
    ASSERT_TRUE(canonical.ok()) << errorName(canonical.error());
    const std::string xz = contentsOf(io, *canonical);
    EXPECT_EQ(decodeXz(xz, input.size()), input);

    // Stream header, then the block header: flags 0xC0, L, N, LZMA2 with
    // a 64 MiB dictionary, a CRC32 over the header.
    EXPECT_EQ(xz.substr(0, 12), std::string("\xFD" "7zXZ\0\0\x04\xE6\xD6\xB4\x46", 12));
    // The stored size byte counts 4-byte units minus one. For example, 0x03 means 16 bytes.
    const size_t headerBytes = (static_cast<uint8_t>(xz[12]) + 1) * 4;
    EXPECT_EQ(static_cast<uint8_t>(xz[13]), 0xC0);
    size_t at = 14;
    // The compressed size comes first and is kept to locate the data. The uncompressed size must
    // equal the input size.
    const uint64_t compressed = varintAt(xz, at);
    EXPECT_EQ(varintAt(xz, at), input.size());
    EXPECT_EQ(xz.substr(at, 3), std::string("\x21\x01\x1C", 3));
    // The header's CRC32 covers every header byte except its own last 4.
    EXPECT_EQ(lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data()) + 12, headerBytes - 4, 0),
              *reinterpret_cast<const uint32_t*>(xz.data() + 12 + headerBytes - 4));

    // The compressed data and the check are the streaming encoder's own.
    const std::string encoder = streamingEncode(input, 9 | LZMA_PRESET_EXTREME);
    // The encoder's header records no sizes and may differ in length, so its data offset comes
    // from its own size byte.
    const size_t encoderHeader = (static_cast<uint8_t>(encoder[12]) + 1) * 4;
    EXPECT_EQ(xz.substr(12 + headerBytes, compressed), encoder.substr(12 + encoderHeader, compressed));
    // The block (header plus data) is padded to a multiple of 4, and the 8-byte check follows. For
    // example, with headerBytes 16 and compressed 1001, (1001 + 16 + 3) / 4 * 4 = 1020, so the
    // check is at 1032.
    const size_t checkAt = 12 + headerBytes + (compressed + headerBytes + 3) / 4 * 4 - headerBytes;
    const uint64_t crc64 = lzma_crc64(reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0);
    EXPECT_EQ(xz.substr(checkAt, 8), std::string(reinterpret_cast<const char*>(&crc64), 8));
    // Every stream ends with the footer magic "YZ".
    EXPECT_EQ(xz.substr(xz.size() - 2), "YZ");
  }
}

TEST(CanonicalXz, EncoderOutputsOfAnotherShapeAreRefused) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  const std::string input = textOf(50000);
  const std::string good = streamingEncode(input, 9 | LZMA_PRESET_EXTREME);
  std::string sized(lzma_stream_buffer_bound(input.size()), '\0');
  size_t sizedLength = 0;
  // The single-call encoder writes the sizes into the block header itself, a shape the function
  // must refuse.
  ASSERT_EQ(lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                                    reinterpret_cast<uint8_t*>(sized.data()), &sizedLength, sized.size()),
            LZMA_OK);
  sized.resize(sizedLength);
  std::string trailing = good;
  // The last 12 bytes are the stream footer, taken here as preceded by a 12-byte index, so the
  // zeros land right after the block.
  trailing.insert(trailing.size() - 12 - 12, std::string(4, '\0'));  // data between the block and the index
  struct Case {
    const char* what;
    std::string stream;
    uint64_t inputSize;
  } cases[] = {
      {"the encoder's own shape", good, input.size()},
      {"sizes already in the block header", sized, input.size()},
      {"another dictionary", streamingEncode(input, 6), input.size()},
      {"no block at all", streamingEncode("", 9 | LZMA_PRESET_EXTREME), 0},
      {"another input size", good, input.size() + 1},
      {"bytes between the block and the index", trailing, input.size()},
      {"too short", good.substr(0, 20), input.size()},
  };
  for (const Case& c : cases) {
    writeFile(dir / "encoded", c.stream);
    SystemFd fd(io, *io.open(dir / "encoded", OpenOptions{}));
    auto canonical = canonicalizeXzStream(io, fd.get(), c.stream.size(), c.inputSize);
    // Only the streaming encoder's own output is accepted. Every other case must fail with
    // CodecFailed.
    if (std::string(c.what) == "the encoder's own shape") {
      ASSERT_TRUE(canonical.ok()) << errorName(canonical.error());
      EXPECT_EQ(decodeXz(contentsOf(io, *canonical), input.size()), input);
    } else {
      // Maps an unexpected success to None, so that success shows as a mismatch.
      EXPECT_EQ(canonical.ok() ? ErrorCode::None : canonical.error(), ErrorCode::CodecFailed) << c.what;
    }
  }
}

TEST(CanonicalXz, AnInputThatIsNotARegularFileOrTooLargeForTheBudget) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  // A directory is not a regular file, and encoding it fails with CodecFailed.
  EXPECT_EQ(encodeCanonicalXzSpool(nullptr, io, dir.path()).error(), ErrorCode::CodecFailed);
  writeFile(dir / "stream", textOf(1000));
  BudgetAllocator small(32 << 20, 1 << 20);
  // Even a 1000-byte input is refused under limits of 32 MiB and 1 MiB.
  EXPECT_EQ(encodeCanonicalXzSpool(&small, io, dir / "stream").error(), ErrorCode::MemoryBudgetExceeded);
}

}  // namespace
}  // namespace vex
