// Reading stored payload ranges whole, and stream-decoding solid payloads into
// spool files.
#include "decode/stored_payload.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <lzma.h>
#include <stdlib.h>

#include <string>

#include "core/json_value.h"
#include "decode/streamed_payload.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::TempDir;

// Byte-count units for budget limits and expected spool reservations.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Parses a test descriptor and expects both a successful parse and a present value, so a typo in a
// case's JSON shows up next to that JSON instead of as a later lookup failure.
JsonDocument descriptor(const std::string& json) {
  auto parsed = parseJson(json);
  EXPECT_TRUE(parsed.ok() && parsed->has_value()) << json;
  return std::move(**parsed);
}

// Produces one complete xz stream at preset 6 with a CRC64 check; the output buffer is sized by
// lzma_stream_buffer_bound, so the whole encoding fits in a single call, and it is then trimmed to
// the bytes actually written.
std::string xzCompress(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &written, out.size());
  out.resize(written);
  return out;
}

// Each test writes one archive file in its own temporary directory; the spool directory `spoolDir`
// comes from the PrivateSpoolTest base and is checked for leftover files.
class PayloadFileTest : public testing::PrivateSpoolTest {
 protected:
  // Header and payload; returns the payload end.
  uint64_t writeArchive(std::string_view payload) {
    // The explicit length of 8 fixes the header size, so the payload always starts at file offset
    // 8, which is why every descriptor below uses offsets counted from 8.
    testing::writeFile(path, std::string("VEX0\r\n\x1a\n", 8) + std::string(payload));
    return 8 + payload.size();
  }

  SystemIo io = SystemIo::posix();
  TempDir dir;
  std::string path = dir / "archive.vex";
};

// With a 10-byte payload, end is 18. For example, offset 10 with size 3 reads file bytes 10 to 12,
// which are payload indices 2 to 4, giving "234". Offset 15 with no size reads to the end, giving
// "789".
TEST_F(PayloadFileTest, StoredRangesReadWhole) {
  const uint64_t end = writeArchive("0123456789");
  // A missing `bytes` marks a case that must fail with `error`; otherwise `error` is unused.
  struct Case {
    std::string json;
    uint64_t payloadEnd;
    std::optional<std::string> bytes;
    ErrorCode error;
  } cases[] = {
      {R"({})", end, "", ErrorCode::None},
      {R"({"stored_size":0})", end, "", ErrorCode::None},
      {R"({"offset":-1})", end, "", ErrorCode::None},
      {R"({"offset":4096.5})", end, "", ErrorCode::None},
      {R"({"offset":"4096","stored_size":null})", end, "", ErrorCode::None},
      {R"({"offset":10,"stored_size":3})", end, "234", ErrorCode::None},
      {R"({"offset":8,"stored_size":10})", end, "0123456789", ErrorCode::None},
      {R"({"offset":15})", end, "789", ErrorCode::None},
      {R"({"offset":18})", end, "", ErrorCode::None},
      {R"({"stored_size":5})", end, std::nullopt, ErrorCode::MissingPayloadOffset},
      {R"({"offset":7,"stored_size":1})", end, std::nullopt, ErrorCode::PayloadOutOfRange},
      {R"({"offset":19})", end, std::nullopt, ErrorCode::PayloadOutOfRange},
      {R"({"offset":8,"stored_size":11})", end, std::nullopt, ErrorCode::PayloadOutOfRange},
      {R"({"offset":18446744073709551615})", end, std::nullopt, ErrorCode::PayloadOutOfRange},
      {R"({"offset":12,"stored_size":8})", end + 4, std::nullopt, ErrorCode::TruncatedArchive},
  };
  // One read-only descriptor serves every case, because readStoredPayload reads from the
  // descriptor and does not open the path itself.
  OpenOptions readOnly;
  const int fd = *io.open(path, readOnly);
  for (const Case& c : cases) {
    JsonDocument document = descriptor(c.json);
    // A fresh budget per case makes the zero-memory check below apply to that case alone.
    BudgetAllocator budget(kGiB, kGiB);
    auto bytes = readStoredPayload(&budget, io, fd, document.root(), c.payloadEnd);
    if (c.bytes) {
      ASSERT_TRUE(bytes.ok()) << c.json << ": " << errorName(bytes.error());
      EXPECT_EQ(bytes->view(), *c.bytes) << c.json;
    } else {
      ASSERT_FALSE(bytes.ok()) << c.json;
      EXPECT_EQ(bytes.error(), c.error) << c.json << ": " << errorName(bytes.error());
      // A refused range must leave no memory charged to the budget.
      EXPECT_EQ(budget.memoryUsed(), 0u);
    }
  }
  io.close(fd);
}

TEST_F(PayloadFileTest, SolidFramesStreamIntoTheSpool) {
  // Large enough that one read of the compressed frame leaves decoded bytes
  // waiting inside the decoder after the output step fills.
  std::string content(3 * kMiB - 70000, 'v');
  // Puts a letter every 4096 bytes so the content is not one run. The letters cycle a to z, so
  // position 4096*27 gets 'b'.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i / 4096 % 26);
  const std::string zstd = testing::zstdCompress(content, 3, false);
  // Two xz streams back to back, split at 1 MiB. The case below expects both to decode, in order,
  // into the whole content.
  const std::string xz = xzCompress(content.substr(0, kMiB)) + xzCompress(content.substr(kMiB));
  const std::string brotli = testing::brotliCompress(content, 5);
  // The payload holds zstd, then xz, then brotli, so each frame's offset is 8 plus the sizes of
  // the frames before it.
  const uint64_t end = writeArchive(zstd + xz + brotli);
  const std::string zstdAt = ",\"offset\":8,\"stored_size\":" + std::to_string(zstd.size());
  const std::string xzAt =
      ",\"offset\":" + std::to_string(8 + zstd.size()) + ",\"stored_size\":" + std::to_string(xz.size());
  const std::string brotliAt = ",\"offset\":" + std::to_string(8 + zstd.size() + xz.size()) +
                               ",\"stored_size\":" + std::to_string(brotli.size());
  const std::string size = std::to_string(content.size());
  const std::string digest = testing::referenceSha256(content);

  // `reserved` is the spool reservation expected for each descriptor. With 3075728 content bytes,
  // the zstd case expects 3075728 + 1048576 = 4124304.
  struct Case {
    std::string json;
    uint64_t reserved;
  } cases[] = {
      {"{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":" + size + zstdAt + "}", content.size() + kMiB},
      {"{\"mode\":\"SOLID_XZ_FRAME\",\"raw_size\":" + size + xzAt + "}", xz.size() + content.size() + kMiB},
      {"{\"mode\":\"SOLID_ZSTD_FRAME\",\"file_count\":1,\"content_bytes\":" + size + zstdAt + "}",
       4096 + content.size() + 64 * kMiB + kMiB},
  };
  for (const Case& c : cases) {
    JsonDocument document = descriptor(c.json);
    BudgetAllocator budget(kGiB, kGiB);
    // The result is a Result holding an optional: an error, no value (mode not streamed), or a
    // spooled stream.
    auto stream = streamSolidFramePayload(&budget, io, path, document.root(), end);
    ASSERT_TRUE(stream.ok()) << c.json << ": " << errorName(stream.error());
    ASSERT_TRUE(stream->has_value());
    SpooledStream& spooled = **stream;
    EXPECT_EQ(spooled.decodedLength, content.size());
    EXPECT_EQ(spooled.reservedSpool(), c.reserved);
    EXPECT_EQ(budget.spoolUsed(), c.reserved);
    EXPECT_EQ(budget.memoryUsed(), 0u);
    // The spool file must not appear in the spool directory while the stream is alive, yet its
    // path must still read back the full content below.
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << "the spool file has no name";
    EXPECT_EQ(testing::readFile(spooled.spool.path()), content);
    // The digest is taken while the stream is decoded.
    EXPECT_TRUE(spooled.digested);
    // The digest field is compared as raw bytes, sizeof digest long, against the reference SHA-256
    // of the content.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(spooled.digest), sizeof spooled.digest), digest);
    // Releasing the spool must return its whole reservation to the budget and leave the directory
    // empty.
    releaseSpoolFile(spooled.spool);
    EXPECT_EQ(budget.spoolUsed(), 0u);
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
  }

  // Brotli and external frames are decoded in memory, not streamed.
  for (const char* mode : {"SOLID_BR_FRAME", "SOLID_MCM_FRAME"}) {
    JsonDocument other = descriptor(std::string("{\"mode\":\"") + mode + "\"" + brotliAt + "}");
    auto unhandled = streamSolidFramePayload(nullptr, io, path, other.root(), end);
    ASSERT_TRUE(unhandled.ok()) << mode;
    EXPECT_FALSE(unhandled->has_value()) << mode;
  }
  // The structured JSONL path reads the same two-stream xz range as the xz case above.
  JsonDocument jsonl = descriptor("{\"mode\":\"STRUCT_JSONL\",\"payload_codec\":\"xz\"" + xzAt + "}");
  BudgetAllocator budget(kGiB, kGiB);
  auto structured = streamStructuredJsonlPayload(&budget, io, path, jsonl.root(), end, "struct-jsonl-test-stream");
  ASSERT_TRUE(structured.ok()) << errorName(structured.error());
  EXPECT_EQ(structured->decodedLength, content.size());
  char target[4096];
  // The spool path is a link, and its target must lie inside the spool directory; `find(...) == 0`
  // checks it is a prefix.
  ssize_t length = readlink(structured->spool.path().c_str(), target, sizeof target);
  ASSERT_GT(length, 0);
  EXPECT_EQ(std::string_view(target, static_cast<size_t>(length)).find(spoolDir.path() + "/"), 0u)
      << "made in the spool base";
}

// Every refused stream must release all spool and memory budget and leave no file in the spool
// directory.
TEST_F(PayloadFileTest, StreamedFailuresLeaveNothingBehind) {
  const std::string content(200000, 'q');
  const std::string one = testing::zstdCompress(content);
  const std::string xz = xzCompress(content);
  // Two identical zstd frames, one xz stream and four junk bytes, so ranges can span two frames or
  // point at non-frame bytes.
  const uint64_t end = writeArchive(one + one + xz + "junk");
  const std::string size = std::to_string(content.size());
  // Builds the offset and stored_size fields with a leading comma, to be appended after another
  // field.
  auto at = [](uint64_t offset, uint64_t length) {
    return ",\"offset\":" + std::to_string(offset) + ",\"stored_size\":" + std::to_string(length);
  };
  // Start of the xz stream, after the 8-byte header and both zstd frames.
  const uint64_t xzOffset = 8 + 2 * one.size();
  struct Case {
    const char* name;
    std::string json;
    uint64_t spoolLimit;
    ErrorCode error;
  } cases[] = {
      {"no offset", R"({"mode":"SOLID_ZSTD_FRAME"})", kGiB, ErrorCode::MissingPayloadOffset},
      {"empty stored range", R"({"mode":"SOLID_ZSTD_FRAME","offset":8,"stored_size":0})", kGiB,
       ErrorCode::PayloadOutOfRange},
      {"mode missing", "{" + at(8, one.size()).substr(1) + "}", kGiB, ErrorCode::ExpectedString},
      {"decodes past raw size", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":199999" + at(8, one.size()) + "}", kGiB,
       ErrorCode::SpoolBudgetExceeded},
      {"decodes short of raw size", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":200001" + at(8, one.size()) + "}",
       kGiB, ErrorCode::StreamTruncated},
      {"two frames", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":400000" + at(8, 2 * one.size()) + "}", kGiB,
       ErrorCode::StreamCorrupt},
      {"frame cut short", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":" + size + at(8, one.size() - 3) + "}", kGiB,
       ErrorCode::StreamTruncated},
      {"not a frame", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":4" + at(end - 4, 4) + "}", kGiB,
       ErrorCode::StreamCorrupt},
      {"spool budget", "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":" + size + at(8, one.size()) + "}",
       content.size() + kMiB - 1, ErrorCode::SpoolBudgetExceeded},
      {"xz with trailing bytes",
       "{\"mode\":\"SOLID_XZ_FRAME\",\"raw_size\":" + size + at(xzOffset, xz.size() + 4) + "}", kGiB,
       ErrorCode::StreamCorrupt},
      {"xz cut short", "{\"mode\":\"SOLID_XZ_FRAME\",\"raw_size\":" + size + at(xzOffset, xz.size() - 1) + "}", kGiB,
       ErrorCode::StreamCorrupt},
      {"xz past raw size", "{\"mode\":\"SOLID_XZ_FRAME\",\"raw_size\":1000" + at(xzOffset, xz.size()) + "}", kGiB,
       ErrorCode::SpoolBudgetExceeded},
      {"member count too large",
       "{\"mode\":\"SOLID_ZSTD_FRAME\",\"raw_size\":1,\"file_count\":4503599627370496" + at(8, one.size()) + "}", kGiB,
       ErrorCode::SpoolBudgetExceeded},
  };
  // The spool limit varies per case; "spool budget" sets it one byte below the content size plus 1
  // MiB, which the first streaming case reserves for this frame.
  for (const Case& c : cases) {
    JsonDocument document = descriptor(c.json);
    BudgetAllocator budget(kGiB, c.spoolLimit);
    auto stream = streamSolidFramePayload(&budget, io, path, document.root(), end);
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_EQ(stream.error(), c.error) << c.name << ": " << errorName(stream.error());
    EXPECT_EQ(budget.spoolUsed(), 0u) << c.name;
    EXPECT_EQ(budget.memoryUsed(), 0u) << c.name;
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << c.name;
  }
  // The structured JSONL entry point refuses a frame mode, and refuses a JSONL descriptor whose
  // codec is br.
  JsonDocument frame =
      descriptor("{\"mode\":\"SOLID_ZSTD_FRAME\",\"payload_codec\":\"zstd\"" + at(8, one.size()) + "}");
  auto wrongMode = streamStructuredJsonlPayload(nullptr, io, path, frame.root(), end, "struct-jsonl-test-stream");
  EXPECT_EQ(wrongMode.error(), ErrorCode::UnsupportedSolidMode);
  JsonDocument brotliJsonl =
      descriptor("{\"mode\":\"STRUCT_JSONL\",\"payload_codec\":\"br\"" + at(8, one.size()) + "}");
  auto wrongCodec =
      streamStructuredJsonlPayload(nullptr, io, path, brotliJsonl.root(), end, "struct-jsonl-test-stream");
  EXPECT_EQ(wrongCodec.error(), ErrorCode::UnsupportedSolidPayloadCodec);
}

// Every byte the decoders write, per process: a frame whose output passes the
// declared size must stop there, not be cut back afterwards.
uint64_t gBytesWritten = 0;
// Failed writes pass their result through uncounted.
Result<size_t> countingWrite(void* context, int fd, const void* buffer, size_t length) {
  Result<size_t> written = posixSystemIoOps().write(context, fd, buffer, length);
  if (written.ok()) gBytesWritten += *written;
  return written;
}

TEST_F(PayloadFileTest, DecodersStopAtTheDeclaredSize) {
  const std::string content = testing::wordText(3 * kMiB, 5);
  const std::string zstd = testing::zstdCompress(content, 3, false);
  const std::string xz = xzCompress(content);
  const uint64_t end = writeArchive(zstd + xz);
  // Kept static so the table pointed to by `counting` outlives this scope. The write hook is a
  // plain function, which is why the total lives in a global.
  static SystemIoOps ops = posixSystemIoOps();
  ops.write = countingWrite;
  const SystemIo counting(&ops, nullptr, 1, kMiB);
  // The declared raw size is a third of the content, so both frames would decode far past it.
  const uint64_t declared = content.size() / 3;
  const struct {
    const char* mode;
    uint64_t offset;
    uint64_t length;
  } frames[] = {{"SOLID_ZSTD_FRAME", 8, zstd.size()}, {"SOLID_XZ_FRAME", 8 + zstd.size(), xz.size()}};
  for (const auto& frame : frames) {
    JsonDocument document = descriptor(std::string("{\"mode\":\"") + frame.mode + "\",\"raw_size\":" +
                                       std::to_string(declared) + ",\"offset\":" + std::to_string(frame.offset) +
                                       ",\"stored_size\":" + std::to_string(frame.length) + "}");
    // Reset per frame so each mode's total is checked on its own.
    gBytesWritten = 0;
    auto stream = streamSolidFramePayload(nullptr, counting, path, document.root(), end);
    EXPECT_EQ(stream.error(), ErrorCode::SpoolBudgetExceeded) << frame.mode;
    // No more than the declared size may ever be written, so the decoder must stop at the limit
    // rather than write more and cut back.
    EXPECT_LE(gBytesWritten, declared) << frame.mode;
    // Some output must have been written, showing the limit was hit during decoding rather than
    // before it began.
    EXPECT_GT(gBytesWritten, 0u) << frame.mode;
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << frame.mode;
  }
}

}  // namespace
}  // namespace vex
