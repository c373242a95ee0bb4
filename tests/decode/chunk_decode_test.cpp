// Decoding whole chunk tables of hand-made archives into the spool file, and
// the checks of the "files" array against the decoded chunks.
#include "decode/chunk_decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "container/load_manifest.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "support/chunked_archive_maker.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::ChunkedArchiveMaker;
using testing::DeltaStream;
using testing::TempDir;

// These are byte counts; the spool reserve checked below is 1 MiB beyond the decoded bytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;



// One chunk of every stored form, in two files and a directory.
ChunkedArchiveMaker everyForm() {
  // Chunk ids follow the order of the add calls, 0 to 8, as the trailing comments number them.
  // Dictionary 7 serves chunk 3. Chunk 2's frame declares no content size. Chunk 5 patches raw
  // chunk 0 at two places. Chunk 7 is empty. File a/two uses chunk 1 again after the duplicate,
  // chunk 4.
  ChunkedArchiveMaker maker;
  const std::string dictionary = testing::wordText(4000, 99);
  maker.addDictionary(7, dictionary);
  const std::string text = testing::wordText(6000, 1);
  const uint64_t raw = maker.addRaw(text);                                   // 0
  const uint64_t zstd = maker.addZstd(testing::wordText(9000, 2));                  // 1
  maker.addZstd(testing::wordText(3000, 3), 1, false);                              // 2: no declared size
  maker.addDictFrame(testing::wordText(2500, 4), 7);                                // 3
  maker.addDuplicate(zstd);                                                  // 4
  std::string patched = text;
  patched[10] = '#';
  patched.replace(3000, 5, "#####");
  maker.addPatch(raw, patched);                                              // 5
  const std::string& basis = maker.rawBytes(zstd);
  // rebuilt repeats by hand what the delta stream below does: "head", then 2,000 bytes from offset
  // 100, then 300 '=', then 40 bytes from offset 0. That makes 2,344 bytes in all.
  const std::string rebuilt = "head" + basis.substr(100, 2000) + std::string(300, '=') + basis.substr(0, 40);
  maker.addDelta(zstd, DeltaStream().insert("head").copy(100, 2000).run('=', 300).copy(0, 40).end().bytes(),
                 rebuilt);                                                   // 6
  maker.addRaw("");                                                          // 7
  maker.addZstd(testing::noiseBytes(5000, 8));                                             // 8
  maker.addFile("a/one", {0, 1, 2, 3});
  maker.addDir("a");
  maker.addFile("a/two", {4, 5, 6, 7, 8, 1});
  return maker;
}

// spoolDir comes from PrivateSpoolTest; the tests check that it holds no name after each decode.
class ChunkDecodeTest : public testing::PrivateSpoolTest {
 protected:

  struct Decoded {
    // The payload starts as an error, so a Decoded is complete before decodeChunk has run.
    Result<SpooledPayload> payload = ErrorCode::OperationUnsupported;
    Manifest manifest;
  };

  // decode writes the archive, opens it, loads the manifest and decodes the chunk table. It uses
  // EXPECT because it returns a value. The manifest is moved into Decoded before decodeChunk
  // receives its root, so the root comes from the copy that the caller keeps.
  Decoded decode(const ChunkedArchiveMaker& maker, BudgetAllocator& budget) {
    const std::string path = maker.writeTo(dir / "archive.vex");
    auto opened = openArchive(&budget, io, path);
    EXPECT_TRUE(opened.ok());
    auto manifest = loadManifest(&budget, opened->manifest.view());
    EXPECT_TRUE(manifest.ok()) << errorName(manifest.error());
    Decoded decoded;
    decoded.manifest = std::move(*manifest);
    decoded.payload = decodeChunk(&budget, io, path, decoded.manifest.root(), opened->manifestStart);
    return decoded;
  }

  SystemIo io = SystemIo::posix();
  TempDir dir;
};

TEST_F(ChunkDecodeTest, DecodesEveryStoredFormIntoTheSpool) {
  ChunkedArchiveMaker maker = everyForm();
  BudgetAllocator budget(kGiB, kGiB);
  Decoded decoded = decode(maker, budget);
  ASSERT_TRUE(decoded.payload.ok()) << errorName(decoded.payload.error());
  SpooledPayload& payload = *decoded.payload;

  // Every chunk once, in id order, except the duplicate (4), which shares
  // the range of the chunk it repeats (1).
  std::string expected;
  // There is one range per chunk id, including the duplicate, and the ranges are laid out back to
  // back in id order.
  ASSERT_EQ(payload.ranges().size(), maker.chunkCount());
  for (size_t id = 0; id < maker.chunkCount(); ++id) {
    EXPECT_EQ(payload.ranges()[id].length, maker.rawBytes(id).size()) << id;
    if (id == 4) {
      EXPECT_EQ(payload.ranges()[id].offset, payload.ranges()[1].offset);
      continue;
    }
    EXPECT_EQ(payload.ranges()[id].offset, expected.size()) << id;
    expected += maker.rawBytes(id);
  }
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << "the spool file has no name";
  EXPECT_EQ(testing::readFile(payload.spool.path()), expected);
  // The reserve is the decoded bytes plus 1 MiB, and the budget is charged that amount. With no
  // chunks the reserve is exactly 1 MiB, as the empty-table test shows.
  EXPECT_EQ(payload.reservedSpool(), expected.size() + kMiB);
  EXPECT_EQ(budget.spoolUsed(), expected.size() + kMiB);

  // The total counts file bytes, so chunk 1, which a/two uses a second time, is counted twice.
  auto total = validateFileChunks(&budget, decoded.manifest.root(), payload.chunkLengths());
  ASSERT_TRUE(total.ok()) << errorName(total.error());
  EXPECT_EQ(*total, maker.fileBytes());

  const int spoolFd = payload.spool.fd();
  releaseSpooledPayload(payload);
  // A -1 from F_GETFD shows that releaseSpooledPayload closed the spool descriptor. The spool
  // budget returns to 0.
  EXPECT_EQ(fcntl(spoolFd, F_GETFD), -1) << "closed, and so gone";
  EXPECT_EQ(budget.spoolUsed(), 0u);
}

// The frame is compressed with the first dictionary's text. The second entry for id kCount - 1
// holds different text, so decoding succeeds only if the first entry of a repeated id is the one
// used.
TEST_F(ChunkDecodeTest, ManyDictionariesAreFoundByIdAtOnce) {
  // 100,000 dictionaries and as many chunks that all name the last one; the
  // first dictionary of a repeated id is the one used.
  constexpr uint64_t kCount = 100000;
  ChunkedArchiveMaker maker;
  const std::string dictionary = testing::wordText(64, 9);
  for (uint64_t id = 0; id < kCount; ++id) maker.addDictionary(id, dictionary);
  maker.addDictionary(kCount - 1, testing::wordText(64, 10));
  const std::string text = testing::wordText(200, 11);
  const std::string frame = testing::zstdCompress(text, 3, true, dictionary);
  for (uint64_t i = 0; i < kCount; ++i) {
    // Each chunk stores the same frame with the mode written as given, and dict_id is then pointed
    // at the repeated id.
    const uint64_t id = maker.addChunk("ZSTD_DICT_FRAME", text, frame);
    maker.setChunkField(id, "dict_id", std::to_string(kCount - 1));
  }
  BudgetAllocator budget(kGiB, kGiB);
  Decoded decoded = decode(maker, budget);
  ASSERT_TRUE(decoded.payload.ok()) << errorName(decoded.payload.error());
  EXPECT_EQ(decoded.payload->ranges().size(), kCount);
}

TEST_F(ChunkDecodeTest, EmptyChunkTable) {
  ChunkedArchiveMaker maker;
  BudgetAllocator budget(kGiB, kGiB);
  Decoded decoded = decode(maker, budget);
  ASSERT_TRUE(decoded.payload.ok());
  EXPECT_TRUE(decoded.payload->ranges().empty());
  EXPECT_EQ(decoded.payload->reservedSpool(), kMiB);
  EXPECT_EQ(testing::readFile(decoded.payload->spool.path()), "");
  auto total = validateFileChunks(&budget, decoded.manifest.root(), decoded.payload->chunkLengths());
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 0u);
}

// Each case applies one change to a fresh everyForm archive and expects one exact error code. A
// refusal must also leave the spool budget at 0 and no file in the spool directory.
TEST_F(ChunkDecodeTest, RefusesBrokenTablesAndLeavesNothingBehind) {
  using Change = std::function<void(ChunkedArchiveMaker&)>;
  struct Case {
    const char* name;
    Change change;
    ErrorCode error;
  } cases[] = {
      {"no chunks", [](auto& m) { m.setRootField("chunks", std::nullopt); }, ErrorCode::MissingChunks},
      {"chunks not an array", [](auto& m) { m.setRootField("chunks", "{}"); }, ErrorCode::InvalidChunks},
      {"chunk not an object", [](auto& m) { m.setRootField("chunks", "[1]"); }, ErrorCode::ExpectedObject},
      {"raw size missing", [](auto& m) { m.setChunkField(8, "raw_size", std::nullopt); }, ErrorCode::ExpectedInteger},
      {"negative raw size", [](auto& m) { m.setChunkField(3, "raw_size", "-1"); }, ErrorCode::ExpectedInteger},
      {"id out of order", [](auto& m) { m.setChunkField(2, "id", "3"); }, ErrorCode::NonContiguousChunkIds},
      {"mode not a string", [](auto& m) { m.setChunkField(0, "mode", "0"); }, ErrorCode::ExpectedString},
      {"raw size above 8 MiB", [](auto& m) { m.setChunkField(1, "raw_size", "8388609"); },
       ErrorCode::MemoryBudgetExceeded},
      {"offset inside the header", [](auto& m) { m.setChunkField(0, "offset", "7"); }, ErrorCode::PayloadOutOfRange},
      {"stored bytes past the payload", [](auto& m) { m.setChunkField(8, "stored_size", "100000"); },
       ErrorCode::PayloadOutOfRange},
      {"stored bytes without offset", [](auto& m) { m.setChunkField(1, "offset", "\"8\""); },
       ErrorCode::MissingPayloadOffset},
      {"unknown mode", [](auto& m) { m.setChunkField(2, "mode", "\"BROTLI_FRAME\""); },
       ErrorCode::UnsupportedChunkMode},
      {"unknown mode outside the payload", [](auto& m) {
         m.setChunkField(2, "mode", "\"BROTLI_FRAME\"");
         m.setChunkField(2, "offset", "4");
       }, ErrorCode::PayloadOutOfRange},
      {"raw length differs", [](auto& m) { m.setChunkField(7, "raw_size", "1"); }, ErrorCode::ChunkSizeMismatch},
      {"frame shorter than raw size", [](auto& m) { m.setChunkField(1, "raw_size", "9001"); },
       ErrorCode::ChunkSizeMismatch},
      {"frame declares more than raw size", [](auto& m) { m.setChunkField(1, "raw_size", "8999"); },
       ErrorCode::DecodedPayloadTooLarge},
      {"undeclared frame decodes to more", [](auto& m) { m.setChunkField(2, "raw_size", "2999"); },
       ErrorCode::StreamTooLong},
      {"digest in upper case", [](auto& m) {
         // Digests are compared as exact lowercase text; uppercase hex is refused even though it
         // names the same value.
         std::string hex = testing::sha256Hex(m.rawBytes(0));
         for (char& c : hex) c = static_cast<char>(std::toupper(c));
         m.setChunkField(0, "raw_sha256", "\"" + hex + "\"");
       }, ErrorCode::ChunkDigestMismatch},
      {"digest of 63 digits", [](auto& m) {
         m.setChunkField(0, "raw_sha256", "\"" + testing::sha256Hex(m.rawBytes(0)).substr(1) + "\"");
       }, ErrorCode::ChunkDigestMismatch},
      {"digest missing", [](auto& m) { m.setChunkField(1, "raw_sha256", std::nullopt); }, ErrorCode::ExpectedString},
      {"no dictionaries", [](auto& m) { m.setRootField("dictionaries", std::nullopt); }, ErrorCode::MissingDictionary},
      {"dictionaries not an array", [](auto& m) { m.setRootField("dictionaries", "{}"); },
       ErrorCode::InvalidDictionaries},
      {"dictionary of five characters", [](auto& m) {
         // setRootField replaces the whole dictionaries array. Five base64 characters cannot be
         // padded correctly. The next two cases keep the same four characters: size 4 fails the
         // size check, and size 3 passes it but then fails on a digest of different text.
         m.setRootField("dictionaries", "[{\"bytes_b64\":\"Zm9vY\",\"id\":7,\"sha256\":\"\",\"size\":3}]");
       }, ErrorCode::InvalidPadding},
      {"dictionary size", [](auto& m) {
         m.setRootField("dictionaries", "[{\"bytes_b64\":\"Zm9v\",\"id\":7,\"sha256\":\"" + testing::sha256Hex("foo") +
                                            "\",\"size\":4}]");
       }, ErrorCode::DictionarySizeMismatch},
      {"dictionary digest", [](auto& m) {
         m.setRootField("dictionaries", "[{\"bytes_b64\":\"Zm9v\",\"id\":7,\"sha256\":\"" + testing::sha256Hex("fo") +
                                            "\",\"size\":3}]");
       }, ErrorCode::DictionaryDigestMismatch},
      {"dictionary id missing", [](auto& m) { m.setChunkField(3, "dict_id", std::nullopt); },
       ErrorCode::ExpectedInteger},
      {"duplicate of itself", [](auto& m) { m.setChunkField(4, "basis_chunk_id", "4"); },
       ErrorCode::BasisChunkUnavailable},
      {"duplicate of a later chunk", [](auto& m) { m.setChunkField(4, "basis_chunk_id", "6"); },
       ErrorCode::BasisChunkUnavailable},
      {"duplicate without basis", [](auto& m) { m.setChunkField(4, "basis_chunk_id", std::nullopt); },
       ErrorCode::ExpectedInteger},
      {"patch coded with xz", [](auto& m) { m.setChunkField(5, "payload_codec", "\"xz\""); },
       ErrorCode::UnsupportedPayloadCodec},
      {"patch of a missing basis", [](auto& m) { m.setChunkField(5, "basis_chunk_id", "9"); },
       ErrorCode::BasisChunkUnavailable},
      {"patch of a basis of another size", [](auto& m) { m.setChunkField(5, "basis_chunk_id", "1"); },
       ErrorCode::PatchTargetSizeMismatch},
      {"delta longer than raw size", [](auto& m) { m.setChunkField(6, "raw_size", "2000"); },
       ErrorCode::ChunkSizeMismatch},
  };
  for (const Case& c : cases) {
    ChunkedArchiveMaker maker = everyForm();
    c.change(maker);
    BudgetAllocator budget(kGiB, kGiB);
    Decoded decoded = decode(maker, budget);
    const uint64_t memoryAfterLoad = budget.memoryUsed();
    ASSERT_FALSE(decoded.payload.ok()) << c.name;
    EXPECT_EQ(decoded.payload.error(), c.error) << c.name << ": " << errorName(decoded.payload.error());
    EXPECT_EQ(budget.spoolUsed(), 0u) << c.name;
    EXPECT_EQ(budget.memoryUsed(), memoryAfterLoad) << c.name;
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty()) << c.name;
  }
}

// Each case flips the lowest bit of one stored byte. Byte 0 of chunk 1 falls in its zstd frame's
// magic number, so the codec fails before any digest can be checked.
TEST_F(ChunkDecodeTest, DamagedStoredBytes) {
  // A changed byte in a raw chunk, or in the raw block of a zstd frame, is
  // found by the digest; a frame whose structure breaks fails in the codec.
  struct Case {
    uint64_t chunk;
    uint64_t at;
    ErrorCode error;
  } cases[] = {{0, 2500, ErrorCode::ChunkDigestMismatch},
               {8, 2500, ErrorCode::ChunkDigestMismatch},
               {1, 0, ErrorCode::CodecFailed}};
  for (const Case& c : cases) {
    ChunkedArchiveMaker maker = everyForm();
    std::string archive = maker.archive();
    archive[maker.storedOffset(c.chunk) + c.at] ^= 0x01;
    testing::writeFile(dir / "damaged.vex", archive);
    BudgetAllocator budget(kGiB, kGiB);
    auto opened = openArchive(&budget, io, dir / "damaged.vex");
    ASSERT_TRUE(opened.ok());
    auto manifest = loadManifest(&budget, opened->manifest.view());
    ASSERT_TRUE(manifest.ok());
    auto payload = decodeChunk(&budget, io, dir / "damaged.vex", manifest->root(), opened->manifestStart);
    ASSERT_FALSE(payload.ok()) << c.chunk;
    EXPECT_EQ(payload.error(), c.error) << c.chunk << ": " << errorName(payload.error());
  }
}

// rawTotal leaves out chunk 4, which shares chunk 1's range. A spool budget one byte short of
// rawTotal plus 1 MiB is refused, and the exact amount is enough.
TEST_F(ChunkDecodeTest, BudgetsAndCancellation) {
  ChunkedArchiveMaker maker = everyForm();
  uint64_t rawTotal = 0;
  for (size_t id = 0; id < maker.chunkCount(); ++id) rawTotal += id == 4 ? 0 : maker.rawBytes(id).size();

  BudgetAllocator tightSpool(kGiB, rawTotal + kMiB - 1);
  Decoded refused = decode(maker, tightSpool);
  ASSERT_FALSE(refused.payload.ok());
  EXPECT_EQ(refused.payload.error(), ErrorCode::SpoolBudgetExceeded);

  BudgetAllocator enough(kGiB, rawTotal + kMiB);
  EXPECT_TRUE(decode(maker, enough).payload.ok());

  // With SIGTERM signalled through onTerminationSignal, decoding ends as Cancelled and, like any
  // failure, gives back its spool and leaves no file.
  onTerminationSignal(SIGTERM);
  BudgetAllocator budget(kGiB, kGiB);
  Decoded cancelled = decode(maker, budget);
  ASSERT_FALSE(cancelled.payload.ok());
  EXPECT_EQ(cancelled.payload.error(), ErrorCode::Cancelled);
  EXPECT_EQ(budget.spoolUsed(), 0u);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
}

TEST(ValidateFileChunks, ChecksFilesAgainstTheChunkLengths) {
  const uint64_t lengths[] = {10, 20, 0};
  // The chunk lengths reach validateFileChunks as a context pointer plus a function that reads one
  // length by id.
  const ChunkLengths chunks{lengths, 3, [](const void* context, size_t id) {
                              return static_cast<const uint64_t*>(context)[id];
                            }};
  struct Case {
    std::string files;
    std::optional<uint64_t> total;
    ErrorCode error;
  } cases[] = {
      {"[]", 0, ErrorCode::None},
      {R"([{"path":"a","type":"file","chunks":[1,0,1,2],"size":50},{"path":"d","type":"dir"},)"
       R"({"path":"b","type":"file","chunks":[],"size":0}])",
       50, ErrorCode::None},
      {R"([{"path":"a","type":"file","chunks":[3],"size":0}])", std::nullopt, ErrorCode::FileChunkOutOfRange},
      {R"([{"path":"a","type":"file","chunks":[0],"size":11}])", std::nullopt, ErrorCode::FileSizeMismatch},
      {R"([{"path":"a","type":"file","chunks":[0]}])", std::nullopt, ErrorCode::ExpectedInteger},
      {R"([{"path":"a","type":"file","chunks":["0"],"size":10}])", std::nullopt, ErrorCode::ExpectedInteger},
      {R"([{"path":"a","type":"file","size":0}])", std::nullopt, ErrorCode::MissingFileChunks},
      {R"([{"path":"a","type":"file","chunks":{},"size":0}])", std::nullopt, ErrorCode::InvalidFileChunks},
      {R"([{"path":"a","type":"fifo"}])", std::nullopt, ErrorCode::UnsupportedFileEntry},
      {R"([{"path":"../a","type":"file","chunks":[],"size":0}])", std::nullopt, ErrorCode::UnsafePath},
      {R"({})", std::nullopt, ErrorCode::InvalidFiles},
  };
  for (const Case& c : cases) {
    auto document = parseJson("{\"files\":" + c.files + "}");
    ASSERT_TRUE(document.ok() && document->has_value()) << c.files;
    // A null budget is accepted here.
    auto total = validateFileChunks(nullptr, (*document)->root(), chunks);
    if (c.total) {
      ASSERT_TRUE(total.ok()) << c.files << ": " << errorName(total.error());
      EXPECT_EQ(*total, *c.total);
    } else {
      ASSERT_FALSE(total.ok()) << c.files;
      EXPECT_EQ(total.error(), c.error) << c.files << ": " << errorName(total.error());
    }
  }
  // A document with no "files" member gives MissingFiles, which is distinct from InvalidFiles for
  // a non-array.
  auto document = parseJson("{}");
  EXPECT_EQ(validateFileChunks(nullptr, (*document)->root(), chunks).error(), ErrorCode::MissingFiles);
}

}  // namespace
}  // namespace vex
