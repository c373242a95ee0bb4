// The chunked binary manifest as written: its flags, its exact bytes for small
// cases, and its rebuild through the reader's decoder.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/binary_manifest.h"
#include "container/chunked_manifest_writer.h"
#include "core/failure_detail.h"
#include "support/archive_maker.h"

namespace vex {
namespace {

using testing::ManifestBytes;

// Every entry built here has modePresent set to 1, so it claims a recorded mode unless a test
// clears it; size and the chunk range keep their defaults, which is how directory and link entries
// are left.
PackedEntry entry(std::string_view path, uint8_t kind, uint64_t mode, uint64_t mtime) {
  PackedEntry packed;
  packed.path = path;
  packed.kind = kind;
  packed.mode = mode;
  packed.mtimeNs = mtime;
  packed.modePresent = 1;
  return packed;
}

// Stored and raw size are equal and the whole digest is one repeated byte, so two records made
// with the same digestByte carry identical digests; the id is left for addChunk to assign.
ChunkRecord chunk(std::string_view mode, uint8_t digestByte, uint64_t offset, uint64_t size) {
  ChunkRecord record;
  record.mode = mode;
  record.offset = offset;
  record.storedSize = size;
  record.rawSize = size;
  std::memset(record.digest, digestByte, sizeof(record.digest));
  return record;
}

// Declaration order matters: payload is built with &budget, so budget must come first and is
// therefore constructed first.
struct Payload {
  BudgetAllocator budget{1ull << 30, 1ull << 30};
  ChunkedPayload payload{&budget};

  // A failed ASSERT here returns only from this helper, so the calling test records the failure
  // but carries on.
  void add(const PackedEntry& packed) { ASSERT_TRUE(payload.entries.push(packed).ok()); }
  // A file whose chunks are the next `count` records.
  void addFile(std::string_view path, uint64_t size, uint64_t count, uint64_t mtime = 5) {
    PackedEntry file = entry(path, 1, 0644, mtime);
    file.size = size;
    // The file's range starts at the current length of chunkIds, and each pushed id equals its own
    // position, so the first file with count 2 gets ids 0 and 1; these match chunk records only if
    // addChunk is called in the same order.
    file.chunkIdStart = payload.chunkIds.size();
    file.chunkIdCount = count;
    for (uint64_t i = 0; i < count; ++i) ASSERT_TRUE(payload.chunkIds.push(payload.chunkIds.size()).ok());
    add(file);
  }
  void addChunk(ChunkRecord record) {
    // A chunk's id is its index in the chunks table, the numbering addFile assumes.
    record.id = payload.chunks.size();
    ASSERT_TRUE(payload.chunks.push(record).ok());
  }
  // The fixed 4096 and 77 reappear as the third and fourth header varints in every expected byte
  // string below.
  Result<BudgetBuffer> encode() { return encodeChunkedBinaryManifest(&budget, 4096, 77, payload); }
  std::string bytes() {
    auto manifest = encode();
    EXPECT_TRUE(manifest.ok()) << errorName(manifest.error());
    // On failure the error name is logged and an empty string comes back, so later comparisons
    // fail instead of reading a bad result.
    return manifest.ok() ? std::string(manifest->view()) : "";
  }
  std::string rebuilt() {
    std::string manifest = bytes();
    // The writer's bytes are fed straight to the reader's decoder, so a round trip checks both
    // sides agree on the layout.
    auto json = decodeBinaryManifest(&budget, manifest);
    EXPECT_TRUE(json.ok()) << errorName(json.error());
    return json.ok() ? std::string(json->view()) : "";
  }
};

TEST(ChunkedManifestWriter, EmptyRunIsHeaderAndTwoEmptyTables) {
  Payload run;
  // With no entries the flag word is 0x50 and both table counts are zero, with nothing after them.
  EXPECT_EQ(run.bytes(), ManifestBytes().varint(0x50).byte(0).varint(4096).varint(77).varint(0).varint(0).bytes());
}

TEST(ChunkedManifestWriter, RepeatedDigestsBecomeReferences) {
  Payload run;
  run.addFile("a", 8, 2);
  run.addChunk(chunk("RAW", 7, 8, 4));
  run.addChunk(chunk("RAW", 7, 12, 4));
  std::string digest(32, '\x07');
  // The file's mtime of 5 appears as varint 2 then 10, and the two chunk records differ in their
  // tails: the first ends with 0 and the 32 literal digest bytes, the second, with the same
  // digest, ends with just 1.
  EXPECT_EQ(run.bytes(), ManifestBytes()
                             .varint(0x54).byte(0).varint(4096).varint(77).varint(1)
                             .byte(1).text("a").varint(0644).varint(2).varint(10).varint(8).varint(2).varint(0).varint(1)
                             .varint(2)
                             .byte(0).varint(4).varint(4).varint(8).varint(0).raw(digest)
                             .byte(0).varint(4).varint(4).varint(12).varint(1)
                             .bytes());
  // The decoded JSON still shows the 0x07 digest on the chunk at offset 12, so the short second
  // record rebuilds the full digest.
  EXPECT_NE(run.rebuilt().find("\"offset\":12,\"raw_sha256\":\"0707"), std::string::npos);
}

TEST(ChunkedManifestWriter, DuplicatesUseCompactRecordsAndLiteralDigests) {
  Payload run;
  run.addFile("a", 12, 3);
  run.addChunk(chunk("RAW", 7, 8, 4));
  run.addChunk(chunk("RAW", 7, 12, 4));
  ChunkRecord duplicate = chunk("CDC_DUP", 7, 0, 0);
  // The duplicate stores nothing (offset 0, stored size 0) yet declares 4 raw bytes and names
  // chunk 0 as its basis.
  duplicate.rawSize = 4;
  duplicate.hasBasis = true;
  duplicate.basisId = 0;
  run.addChunk(duplicate);
  std::string manifest = run.bytes();
  EXPECT_EQ(manifest[2], '\x70');
  EXPECT_EQ(manifest.substr(manifest.size() - 2), std::string("\x02\x00", 2)) << "kind 2, then the basis id";
  EXPECT_NE(run.rebuilt().find("\"mode\":\"CDC_DUP\",\"offset\":null"), std::string::npos);
}

TEST(ChunkedManifestWriter, EntryRepresentationAndModePresence) {
  {
    Payload run;
    run.add(entry("d", 0, 0, 9));  // a mode word of 0 under modes that were recorded
    EXPECT_EQ(run.bytes()[2], '\xD0');  // 0x20050 as a varint: D0 80 08
    // The reader decodes this flag word as entry representation 3.
    EXPECT_NE(run.rebuilt().find("\"entry_representation\":3"), std::string::npos);
  }
  {
    Payload run;
    PackedEntry link = entry("l", 3, 0777, 9);
    link.linkTarget = "target";
    run.add(link);
    // A kind-3 entry carries its linkTarget through to the rebuilt JSON.
    EXPECT_NE(run.rebuilt().find("\"link_target\":\"target\""), std::string::npos);
  }
  {
    Payload run;
    PackedEntry first = entry("a", 0, 0, 9);
    first.modePresent = 0;
    run.add(first);
    // Two entries that both lack a mode are accepted and set a different flag word from the
    // recorded-mode case above.
    run.add(first);
    std::string manifest = run.bytes();
    EXPECT_EQ(manifest.substr(2, 3), std::string("\xD0\x80\x18", 3)) << "0x60050";
    EXPECT_NE(run.rebuilt().find("\"posix_mode_recorded\":false"), std::string::npos);
    PackedEntry withMode = first;
    withMode.mode = 0755;
    // withMode copies first, so modePresent is still 0 while the mode word is 0755; encoding again
    // on the same payload then refuses it.
    run.add(withMode);
    EXPECT_EQ(run.encode().error(), ErrorCode::InvalidSourceModePresence);
  }
  {
    Payload run;
    run.add(entry("a", 0, 0755, 9));
    PackedEntry unrecorded = entry("b", 0, 0, 9);
    unrecorded.modePresent = 0;
    run.add(unrecorded);
    // Mixing an entry with a recorded mode and one without is refused even though the unrecorded
    // entry's mode word is 0.
    EXPECT_EQ(run.encode().error(), ErrorCode::InvalidSourceModePresence);
  }
}

TEST(ChunkedManifestWriter, MtimesAreStoredByModeAfterThePreviousEntry) {
  Payload run;
  for (uint64_t mtime : {0, 7, 7, 3}) run.add(entry("d", 0, 0755, mtime));
  // The empty prefix leaves only table bytes, found anywhere in the manifest. The mtime bytes fit
  // the change from the previous entry doubled, with a drop stored odd: 0 gives 0, 0 to 7 gives 2
  // then 14, a repeat gives 1, and 7 to 3 gives 2 then 7.
  std::string entryTable = ManifestBytes("")
                               .byte(0).text("d").varint(0755).varint(0)
                               .byte(0).text("d").varint(0755).varint(2).varint(14)
                               .byte(0).text("d").varint(0755).varint(1)
                               .byte(0).text("d").varint(0755).varint(2).varint(7)
                               .bytes();
  std::string manifest = run.bytes();
  EXPECT_NE(manifest.find(entryTable), std::string::npos);
}

TEST(ChunkedManifestWriter, RefusesWhatNoReaderCouldTake) {
  {
    Payload run;
    run.add(entry("bad\xff", 0, 0755, 9));
    clearFailureDetailForTesting();
    // The byte 0xff can never appear in valid UTF-8, so the path is refused.
    EXPECT_EQ(run.encode().error(), ErrorCode::InvalidUtf8Path);
  }
  {
    Payload run;
    run.add(entry("odd", 2, 0755, 9));
    // Kind 2 is not one the writer accepts.
    EXPECT_EQ(run.encode().error(), ErrorCode::UnsupportedSourceEntry);
  }
  {
    Payload run;
    run.addChunk(chunk("ZSTD_DICT_FRAME", 1, 8, 1));
    // ZSTD_DICT_FRAME is a chunk mode the writer refuses to encode.
    EXPECT_EQ(run.encode().error(), ErrorCode::UnsupportedChunkMode);
  }
  {
    Payload run;
    run.addChunk(chunk("REF_DELTA_BASIC", 1, 8, 1));
    // This delta mode needs a basis, and the record has hasBasis left unset.
    EXPECT_EQ(run.encode().error(), ErrorCode::MissingBasisChunk);
  }
}

}  // namespace
}  // namespace vex
