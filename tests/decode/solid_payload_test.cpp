// Decoding solid payloads whole in memory: every frame codec, the size and
// digest checks, and the memory a decode takes.
#include "decode/solid_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_value.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// What xz and brotli decoders are given, whatever the input.
constexpr uint64_t kDecoderMemory = 128 * kMiB;

// One stored frame: mode is the manifest's mode word, stored the compressed bytes placed in the
// file.
struct Frame {
  const char* mode;
  std::string stored;
};

class SolidPayloadTest : public ::testing::Test {
 protected:
  // Header, the frames one after another; the offsets of each.
  void writeFrames(const std::vector<Frame>& frames) {
    // Writes an 8-byte header first so no frame starts at offset 0 and every offset in a manifest
    // is tested as non-zero.
    std::string bytes("VEX0\r\n\x1a\n", 8);
    offsets_.clear();
    for (const Frame& frame : frames) {
      // Each offset is recorded before the frame is appended, so it points at the frame's first
      // byte.
      offsets_.push_back(bytes.size());
      bytes += frame.stored;
    }
    testing::writeFile(path_, bytes);
    // The file size becomes the payload region end handed to every decode.
    end_ = bytes.size();
  }

  // The manifest root of frame `index` with the descriptor members `members`.
  JsonDocument manifest(size_t index, const Frame& frame, const std::string& members) {
    // Members are appended after stored_size with a comma only when non-empty, so an empty string
    // gives a descriptor of mode, offset and stored size alone.
    const std::string json = std::string(R"({"storage":"solid","solid":{"mode":")") + frame.mode +
                             R"(","offset":)" + std::to_string(offsets_[index]) + R"(,"stored_size":)" +
                             std::to_string(frame.stored.size()) + (members.empty() ? "" : ",") + members + "}}";
    auto parsed = parseJson(json);
    // A malformed JSON string is a fault of the test, reported with the text.
    EXPECT_TRUE(parsed.ok() && parsed->has_value()) << json;
    return std::move(**parsed);
  }

  Result<BudgetBuffer> decode(BudgetAllocator& budget, const JsonDocument& document) {
    // Decodes from the file written by writeFrames, bounded by end_, under the caller's budget.
    return decodeSolidPayload(&budget, SystemIo::posix(), path_, document.root(), end_);
  }

  TempDir dir_;
  std::string path_ = dir_ / "solid.vex";
  std::vector<uint64_t> offsets_;
  uint64_t end_ = 0;
};

TEST_F(SolidPayloadTest, EveryFrameCodecAgainstItsSizeAndDigest) {
  const std::string content = testing::wordText(300000, 3);
  // Frame 0 and frame 1 are both zstd of the same content, differing only in the third argument;
  // the expected errors below show frame 0 declares its size and frame 1 does not.
  const std::vector<Frame> frames = {{"SOLID_ZSTD_FRAME", testing::zstdCompress(content)},
                                     {"SOLID_ZSTD_FRAME", testing::zstdCompress(content, 3, false)},
                                     {"SOLID_XZ_FRAME", testing::xzCompress(content)},
                                     {"SOLID_BR_FRAME", testing::brotliCompress(content, 5)}};
  writeFrames(frames);
  // Full 64-digit digest of the decoded content, used whole and as a prefix.
  const std::string hex = testing::sha256Hex(content);
  const std::string size = std::to_string(content.size());
  const std::string digest = R"("raw_sha256":")" + hex + "\"";
  struct Case {
    const char* name;
    std::string members;
    ErrorCode error;
  } cases[] = {
      {"size and whole digest", R"("raw_size":)" + size + "," + digest, ErrorCode::None},
      {"digest prefix, no size", R"("raw_sha256":")" + hex.substr(0, 16) + "\"", ErrorCode::None},
      {"counts instead of a size", R"("content_bytes":)" + size + R"(,"file_count":1,)" + digest, ErrorCode::None},
      {"declared one byte short", R"("raw_size":)" + std::to_string(content.size() - 1) + "," + digest,
       ErrorCode::StreamTooLong},
      {"declared one byte long", R"("raw_size":)" + std::to_string(content.size() + 1) + "," + digest,
       ErrorCode::SolidStreamSizeMismatch},
      {"declared beyond 512 MiB", R"("raw_size":536870913,)" + digest, ErrorCode::DecodedPayloadTooLarge},
      {"another digest", R"("raw_sha256":")" + testing::sha256Hex("other") + "\"", ErrorCode::SolidStreamDigestMismatch},
      {"upper-case digest", R"("raw_sha256":")" + std::string(16, 'A') + "\"", ErrorCode::SolidStreamDigestMismatch},
      {"no digest", R"("raw_size":)" + size, ErrorCode::ExpectedString},
  };
  // Every case runs against every frame, so each codec sees the same size and digest rules.
  for (size_t index = 0; index < frames.size(); ++index) {
    const Frame& frame = frames[index];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(frame.mode) + " " + std::to_string(index) + ": " + c.name);
      // A fresh budget per case lets the memoryUsed check after the inner scope prove that this
      // decode released everything.
      BudgetAllocator budget(kGiB, kGiB);
      JsonDocument document = manifest(index, frame, c.members);
      {
        // Decoded inside its own scope so the buffer is freed before memoryUsed is checked.
        Result<BudgetBuffer> decoded = decode(budget, document);
        if (c.error == ErrorCode::None) {
          ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
          EXPECT_EQ(decoded->view(), content);
          // Capacity equals the content size in every successful case, even with no size declared,
          // so no slack is left in the buffer.
          EXPECT_EQ(decoded->capacity(), content.size());
        } else {
          // A frame that declares its size is refused on the declaration.
          const bool declared = index == 0 && c.error == ErrorCode::StreamTooLong;
          EXPECT_EQ(decoded.error(), declared ? ErrorCode::DecodedPayloadTooLarge : c.error)
              << errorName(decoded.error());
        }
      }
      // Both success and failure leave the budget at zero once the result is gone.
      EXPECT_EQ(budget.memoryUsed(), 0u);
    }
  }
}

// A structured JSON-lines payload: the container of the four log lines, and
// the stream it stands for.
TEST_F(SolidPayloadTest, StructuredJsonlPayloadsRebuildTheirStream) {
  using testing::lengthPrefixed;
  using testing::leb128;
  std::string text;
  std::string values;
  for (int n = 1; n <= 4; ++n) {
    // Each line is 23 bytes, e.g. {"level":"info","n":1} plus a line feed, so four lines make 92
    // bytes.
    text += "{\"level\":\"info\",\"n\":" + std::to_string(n) + "}\n";
    // The first column holds "info" with its quotes four times, separated by line feeds, one value
    // per line.
    values += (n > 1 ? "\n" : "") + std::string("\"info\"");
  }
  // Three pieces and two columns: the level values go between the first two pieces and the numbers
  // between the last two.
  const std::string block = "JQF1" + leb128(4) + leb128(3) + lengthPrefixed("{\"level\":") + lengthPrefixed(",\"n\":") +
                            lengthPrefixed("}") + lengthPrefixed(values) + lengthPrefixed("1\n2\n3\n4");
  // The container holds the length-prefixed block after its fixed header bytes; it is what the
  // frames store, not what the digest covers.
  const std::string container =
      "VJQ1" + std::string("\x01\x02\x07" "a.jsonl" "\xA4\x03\x00\x5C", 14) + lengthPrefixed(block);
  // The stream the container stands for: 5 + 14 + 92 = 111 bytes, so raw_size 110 and 112 below
  // are one short and one long.
  const std::string plain = "VSOL2" + std::string("\x01\x01\x07" "a.jsonl" "\xA4\x03\x00\x5C", 14) + text;
  // The same container under three codecs; the cases choose a frame by index and give
  // payload_codec to match.
  const std::vector<Frame> frames = {{"STRUCT_JSONL", testing::zstdCompress(container)},
                                     {"STRUCT_JSONL", testing::xzCompress(container)},
                                     {"STRUCT_JSONL", testing::brotliCompress(container, 5)}};
  writeFrames(frames);
  // Digest and size describe the rebuilt plain stream; a digest of the container is refused.
  const std::string digest = R"("raw_sha256":")" + testing::sha256Hex(plain) + "\"";
  const std::string size = R"("raw_size":)" + std::to_string(plain.size()) + ",";
  struct Case {
    size_t frame;
    std::string members;
    ErrorCode error;
  } cases[] = {
      {0, R"("payload_codec":"zstd",)" + size + digest, ErrorCode::None},
      {1, R"("payload_codec":"xz","raw_sha256":")" + testing::sha256Hex(plain).substr(0, 48) + "\"", ErrorCode::None},
      {2, R"("payload_codec":"br",)" + size + digest, ErrorCode::UnsupportedSolidPayloadCodec},
      {0, size + digest, ErrorCode::ExpectedString},
      {0, R"("payload_codec":"zstd","raw_size":110,)" + digest, ErrorCode::SolidStreamSizeMismatch},
      {0, R"("payload_codec":"zstd","raw_size":112,)" + digest, ErrorCode::SolidStreamSizeMismatch},
      {0, R"("payload_codec":"zstd","raw_sha256":")" + testing::sha256Hex(container) + "\"",
       ErrorCode::SolidStreamDigestMismatch},
  };
  // Cases cover a zstd and an xz payload accepted, brotli refused as a payload codec, a missing
  // payload_codec as ExpectedString, and size and digest mismatches.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    BudgetAllocator budget(kGiB, kGiB);
    // Builds the manifest for the case's chosen frame, so offsets and stored sizes match that
    // frame.
    JsonDocument document = manifest(c.frame, frames[c.frame], c.members);
    {
      Result<BudgetBuffer> decoded = decode(budget, document);
      if (c.error == ErrorCode::None) {
        ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
        EXPECT_EQ(decoded->view(), plain);
      } else {
        EXPECT_EQ(decoded.error(), c.error) << errorName(decoded.error());
      }
    }
    // Failed and successful decodes both release all budget.
    EXPECT_EQ(budget.memoryUsed(), 0u);
  }
}

TEST_F(SolidPayloadTest, DamagedFramesAndOtherModes) {
  const std::string content = testing::wordText(100000, 4);
  const std::string zstd = testing::zstdCompress(content);
  const std::string xz = testing::xzCompress(content);
  const std::string brotli = testing::brotliCompress(content, 5);
  // Each codec's frame loses its last five bytes, and one brotli frame gains a trailing byte; all
  // four fail as CodecFailed.
  const std::vector<Frame> frames = {{"SOLID_ZSTD_FRAME", zstd.substr(0, zstd.size() - 5)},
                                     {"SOLID_XZ_FRAME", xz.substr(0, xz.size() - 5)},
                                     {"SOLID_BR_FRAME", brotli.substr(0, brotli.size() - 5)},
                                     {"SOLID_BR_FRAME", brotli + "x"},
                                     {"SOLID_LZ4_FRAME", zstd},
                                     {"STRUCT_CSV", zstd},
                                     {"TEXT_SOURCE", zstd}};
  // Every frame reuses the same compressed content, so only the mode word or the damage decides
  // the error.
  writeFrames(frames);
  // Delimited and source texts decode their frame, whose text is no container.
  const ErrorCode expected[] = {ErrorCode::CodecFailed,          ErrorCode::CodecFailed,
                                ErrorCode::CodecFailed,          ErrorCode::CodecFailed,
                                ErrorCode::UnsupportedSolidMode, ErrorCode::UnsupportedSolidStream,
                                ErrorCode::UnsupportedSolidStream};
  for (size_t index = 0; index < frames.size(); ++index) {
    BudgetAllocator budget(kGiB, kGiB);
    // Every frame gets a digest of "00" and payload_codec zstd; no expected error is a digest
    // mismatch, so each failure is found before the digest is compared.
    JsonDocument document = manifest(index, frames[index], R"("raw_sha256":"00","payload_codec":"zstd")");
    EXPECT_EQ(decode(budget, document).error(), expected[index]) << index;
    // Failures at every stage still leave the budget at zero.
    EXPECT_EQ(budget.memoryUsed(), 0u) << index;
  }
  auto parsed = parseJson(R"({"storage":"solid"})");
  BudgetAllocator budget(kGiB, kGiB);
  // A root with storage but no "solid" object fails as MissingSolidDescriptor; parse success is
  // assumed.
  EXPECT_EQ(decode(budget, **parsed).error(), ErrorCode::MissingSolidDescriptor);
}

// The stream is decoded into a buffer of its declared size, reserved before
// the decoder starts: the decode fits a budget of the decoder, the stored
// bytes and the stream once, where a buffer that grew would have to hold its
// old and its new block at once.
TEST_F(SolidPayloadTest, TheStreamIsDecodedInPlace) {
  // 24 MiB of text, large enough that a buffer holding two copies would overshoot the one-MiB
  // slack below.
  const std::string content = testing::wordText(24 * kMiB, 5);
  const std::vector<Frame> frames = {{"SOLID_ZSTD_FRAME", testing::zstdCompress(content, 1, false)},
                                     {"SOLID_XZ_FRAME", testing::xzCompress(content, 0)},
                                     {"SOLID_BR_FRAME", testing::brotliCompress(content, 1)}};
  writeFrames(frames);
  const std::string digest = R"("raw_sha256":")" + testing::sha256Hex(content) + "\"";
  for (size_t index = 0; index < frames.size(); ++index) {
    // The size is given once as raw_size and once as content_bytes; both must let the decoder
    // reserve the whole buffer up front.
    for (const std::string& size : {R"("raw_size":)" + std::to_string(content.size()),
                                    R"("content_bytes":)" + std::to_string(content.size())}) {
      SCOPED_TRACE(std::string(frames[index].mode) + " " + size);
      // Allows the decoder's 128 MiB, the stored frame, one copy of the content and 1 MiB of
      // slack, e.g. 128 + 24 + 1 MiB plus the stored size.
      const uint64_t limit = kDecoderMemory + frames[index].stored.size() + content.size() + kMiB;
      BudgetAllocator budget(limit, kGiB);
      JsonDocument document = manifest(index, frames[index], size + "," + digest);
      Result<BudgetBuffer> decoded = decode(budget, document);
      ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
      EXPECT_EQ(decoded->view(), content);
      // The peak must stay within the limit; the budget's second figure of 1 GiB alone would not
      // catch a doubled buffer.
      EXPECT_LE(budget.memoryPeak(), limit);
    }
  }
}

}  // namespace
}  // namespace vex
