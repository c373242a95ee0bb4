/*
 * Checks decodeBinaryManifest, which turns a binary manifest built with ManifestBytes, a writer of
 * varints, single bytes, length-prefixed texts and raw bytes, into the JSON text of a manifest.
 * rebuilt decodes, confirms parseManifestJson takes the result and returns it for exact or
 * substring comparison, while decodeError reduces a decode to its error code. The first varint is
 * a flag word whose bit 7 picks solid storage over chunked; chunked bodies carry entry and chunk
 * tables, solid bodies one payload description with an optional entry table. Damaged inputs are
 * listed as cases so each failure, and which of two faults wins, is fixed by error code.
 */
#include "container/binary_manifest.h"

#include <gtest/gtest.h>

#include "support/archive_maker.h"
#include "container/manifest_tree.h"
#include "core/failure_detail.h"

namespace vex {
namespace {

using testing::ManifestBytes;
using testing::toHex;

// A null budget is passed throughout; the decoded text comes back in a BudgetBuffer.
Result<BudgetBuffer> decode(const ManifestBytes& manifest) { return decodeBinaryManifest(nullptr, manifest.bytes()); }

std::string rebuilt(const ManifestBytes& manifest) {
  Result<BudgetBuffer> text = decode(manifest);
  EXPECT_TRUE(text.ok()) << errorName(text.error());
  // After a failed decode the empty string makes the caller's comparison fail as well.
  if (!text.ok()) return {};
  // Whatever it says, it must be one JSON text the manifest parser takes.
  Result<std::optional<Manifest>> parsed = parseManifestJson(nullptr, text->view(), true);
  EXPECT_TRUE(parsed.ok() && *parsed) << text->view();
  return std::string(text->view());
}

ErrorCode decodeError(const ManifestBytes& manifest) {
  Result<BudgetBuffer> text = decode(manifest);
  return text.ok() ? ErrorCode::None : text.error();
}

// 32 bytes, the length of a SHA-256 digest, printed as 64 hex digits in raw_sha256.
std::string digestOf(char fill) { return std::string(32, fill); }

// Chunked manifests without names: flags, storage kind 0, chunk size 4, raw bytes 10.
ManifestBytes chunked(uint64_t flags) { return ManifestBytes().varint(flags | 0x10).varint(0).varint(4).varint(10); }

// The top-level keys come out in sorted order; each test splices its chunk list, dictionaries,
// encoder and files between this head and kChunkedTail.
constexpr const char* kChunkedHead =
    R"({"chunker":{"cdc_avg":0,"cdc_max":0,"cdc_min":0,"chunk_size":4,"chunker":"fixed","raw_bytes":10},"chunks":[)";
constexpr const char* kChunkedTail =
    R"(],"format":"VEX","manifest_codec":"vex-binary-v1","policy":"","source_name":"","storage":"chunked","version":1})";

TEST(ChunkedManifest, EmptyTables) {
  // Flags 0x50 set bits 4 and 6, then come storage kind 0, a chunk size of 4194304, 0 raw bytes, 0
  // entries and 0 chunks.
  ManifestBytes manifest = ManifestBytes().varint(0x50).varint(0).varint(4194304).varint(0).varint(0).varint(0);
  EXPECT_EQ(rebuilt(manifest),
            R"({"chunker":{"cdc_avg":0,"cdc_max":0,"cdc_min":0,"chunk_size":4194304,"chunker":"fixed","raw_bytes":0},)"
            R"("chunks":[],"dictionaries":[],"encoder":"vex-kap/0.1.0","files":[],"format":"VEX",)"
            R"("manifest_codec":"vex-binary-v1","policy":"","source_name":"","storage":"chunked","version":1})");
}

TEST(ChunkedManifest, MtimeModeTableWithEveryChunkKind) {
  // Digest references (bit 2), compact duplicates (bit 5), mtime modes (bit 6), representation 3.
  ManifestBytes manifest = chunked(0x4 | 0x20 | 0x40 | 0x20000);
  // The entry table: a count, then per entry a kind byte (0 directory, 1 file, 3 symlink), a path,
  // a mode and an mtime mode with its value when it has one.
  manifest.varint(4);
  // Modes equal to 0755 for a directory, 0644 for a file or 0777 for a symlink are left out of the
  // JSON; others, like 0600, are printed in decimal.
  manifest.byte(0).text("d").varint(493).varint(0);
  // Mode 0600 prints as 384; mtime mode 3 carries 1000, then come size 10 and a count of two chunk
  // ids, 0 and 1.
  manifest.byte(1).text("d/f").varint(0600).varint(3).varint(1000).varint(10).varint(2).varint(0).varint(1);
  manifest.byte(1).text("e").varint(420).varint(5).varint(0).varint(0);  // mtime mode 5 reads as 1
  // Mtime mode 2 subtracts its delta from the running mtime, 1000 − 1 = 999; the same step from
  // the starting 0 is the before-the-epoch failure below.
  manifest.byte(3).text("l").varint(511).varint(2).varint(1).text("d/f");
  // The chunk table: a count, then per chunk a kind byte selecting its mode, followed by raw size,
  // stored size, offset and a digest reference, except for a compact duplicate.
  manifest.varint(5);
  // Reference 0 means the 32 digest bytes follow inline; a reference k reuses the digest of chunk
  // k − 1, so 1 reuses d0 here and 4 reuses d1 below.
  manifest.byte(0).varint(4).varint(4).varint(8).varint(0).raw(digestOf('\x11'));
  manifest.byte(1).varint(6).varint(0).varint(0).varint(1);
  // A compact duplicate stores only its basis chunk id, 1, and prints that chunk's sizes, offset
  // and digest.
  manifest.byte(2).varint(1);
  // The final 0 names chunk 0 as the basis of this patch.
  manifest.byte(3).varint(4).varint(5).varint(0).varint(0).raw(digestOf('\x22')).varint(0);
  // Offset 100, stored size 2, digest through reference 4 and basis chunk 3.
  manifest.byte(4).varint(1).varint(2).varint(100).varint(4).varint(3);
  const std::string d0 = toHex(digestOf('\x11'));
  const std::string d1 = toHex(digestOf('\x22'));
  // Patch and delta chunks print these codec members, which no byte of the chunk entry supplies.
  const std::string patch = R"(,"delta_encoding":"same-size-patch-v1","payload_codec":"zstd","payload_zstd_level":9})";
  const std::string delta = R"(,"delta_encoding":"copy-insert-run-v1","payload_codec":"zstd","payload_zstd_level":9})";
  // Bit 17 of the flags prints entry_representation 3 and is what lets the symlink entry through.
  EXPECT_EQ(rebuilt(manifest),
            std::string(kChunkedHead) +
                R"({"id":0,"mode":"RAW","offset":8,"raw_sha256":")" + d0 + R"(","raw_size":4,"stored_size":4},)" +
                R"({"id":1,"mode":"ZSTD_FRAME","offset":null,"raw_sha256":")" + d0 + R"(","raw_size":6,"stored_size":0},)" +
                R"({"id":2,"mode":"CDC_DUP","offset":null,"raw_sha256":")" + d0 +
                R"(","raw_size":6,"stored_size":0,"basis_chunk_id":1},)" +
                R"({"id":3,"mode":"REF_PATCH_BASIC","offset":0,"raw_sha256":")" + d1 +
                R"(","raw_size":4,"stored_size":5,"basis_chunk_id":0)" + patch + "," +
                R"({"id":4,"mode":"REF_DELTA_BASIC","offset":100,"raw_sha256":")" + d1 +
                R"(","raw_size":1,"stored_size":2,"basis_chunk_id":3)" + delta +
                R"(],"dictionaries":[],"encoder":"vex-kap/0.1.0","entry_representation":3,"files":[)"
                R"({"path":"d","type":"dir"},)"
                R"({"path":"d/f","type":"file","mode":384,"mtime_ns":1000,"size":10,"chunks":[0,1]},)"
                R"({"path":"e","type":"file","mtime_ns":1000,"size":0,"chunks":[]},)"
                R"({"path":"l","type":"symlink","mtime_ns":999,"link_target":"d/f"})" +
                kChunkedTail);
}

TEST(ChunkedManifest, MembersTextLeavesChunkObjectsAndIdsOut) {
  // Without bit 6 no mtime is printed for these entries.
  ManifestBytes manifest = chunked(0x4);
  manifest.varint(2);
  manifest.byte(1).text("f").varint(0600).varint(0).varint(10).varint(2).varint(0).varint(1);
  manifest.byte(1).text("g").varint(0644).varint(0).varint(0).varint(0);
  manifest.varint(2);
  manifest.byte(0).varint(4).varint(4).varint(8).varint(0).raw(digestOf('\x11'));
  manifest.byte(1).varint(6).varint(3).varint(12).varint(1);
  const std::string files = R"({"path":"f","type":"file","mode":384,"size":10,"chunks":[0,1]},)"
                            R"({"path":"g","type":"file","size":0,"chunks":[]})";
  EXPECT_NE(rebuilt(manifest).find(files), std::string::npos);
  // ManifestParts::Members prints the chunks array empty and empties every file's chunk ids, where
  // the full decode above listed [0,1].
  Result<BudgetBuffer> members = decodeBinaryManifest(nullptr, manifest.bytes(), ManifestParts::Members);
  ASSERT_TRUE(members.ok()) << errorName(members.error());
  EXPECT_EQ(members->view(), std::string(kChunkedHead) +
                                 R"(],"dictionaries":[],"encoder":"vex-kap/0.1.0","files":[)"
                                 R"({"path":"f","type":"file","mode":384,"size":10,"chunks":[]},)"
                                 R"({"path":"g","type":"file","size":0,"chunks":[]})" +
                                 kChunkedTail);
}

TEST(ChunkedManifest, CompactAndPlainFileTables) {
  // Bit 3 selects the compact file table: after the count come a default directory mode, 0700, and
  // a default file mode, 420.
  ManifestBytes compact = chunked(0x8);
  compact.varint(3).varint(0700).varint(420);
  // A compact entry is a kind byte, the length of the prefix it shares with the previous path, the
  // rest of its path and a presence word; with word 0 the directory takes the 0700 default,
  // printed as 448.
  compact.byte(0).varint(0).text("a").varint(0);
  // Prefix 1 keeps "a" and adds "/b"; word 7 brings a mode, an mtime and a size, 0600, 5 and 3,
  // before a chunk count of 0.
  compact.byte(1).varint(1).text("/b").varint(7).varint(0600).varint(5).varint(3).varint(0);
  // Prefix 2 keeps "a/"; word 2 brings one mtime field, which prints as 5, while the size falls to
  // 0 and the default 420 is not printed.
  compact.byte(1).varint(2).text("c").varint(2).varint(0).varint(0);
  compact.varint(0);
  EXPECT_EQ(rebuilt(compact), std::string(kChunkedHead) +
                                  R"(],"dictionaries":[],"encoder":"vex-kap/0.1.0","files":[)"
                                  R"({"path":"a","type":"dir","mode":448},)"
                                  R"({"path":"a/b","type":"file","mode":384,"mtime_ns":5,"size":3,"chunks":[]},)"
                                  R"({"path":"a/c","type":"file","mtime_ns":5,"size":0,"chunks":[]})" +
                                  kChunkedTail);

  // The plain form, with a source name and a policy in the header.
  ManifestBytes plain = ManifestBytes().varint(0).varint(0).text("src").text("maximum").varint(4).varint(0);
  // Bit 4 is clear, so the source name and policy follow the storage kind; mode 04755 prints as
  // 2048 + 493 = 2541, and without representation 3 the setuid bit is accepted.
  plain.varint(1).byte(1).text("x").varint(04755).varint(7).varint(0).varint(0).varint(0);
  std::string text = rebuilt(plain);
  EXPECT_NE(text.find(R"({"path":"x","type":"file","mode":2541,"mtime_ns":7,"size":0,"chunks":[]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("policy":"maximum","source_name":"src","storage":"chunked")"), std::string::npos);
}

TEST(ChunkedManifest, DamagedTablesFailWithTheirErrors) {
  const std::string digest = digestOf('\x33');
  // oneFile sets bit 6 and writes one file with mtime mode 0, size 0 and no chunk ids; each case
  // then appends its chunk table.
  auto oneFile = [](uint64_t flags, std::string_view path, uint64_t mode) {
    ManifestBytes m = chunked(flags | 0x40);
    m.varint(1).byte(1).text(path).varint(mode).varint(0).varint(0).varint(0);
    return m;
  };
  // The cases also fix precedence: a bad chunk kind is reported before an unsafe path, so paths
  // are judged after the chunk table is read.
  struct Case {
    const char* name;
    ManifestBytes manifest;
    ErrorCode error;
  } cases[] = {
      {"entry kind 2", chunked(0x40).varint(1).byte(2).text("x").varint(0).varint(0).varint(0),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"symlink without representation 3",
       chunked(0x40).varint(1).byte(3).text("l").varint(511).varint(0).text("t").varint(0),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"absolute link target",
       chunked(0x40 | 0x20000).varint(1).byte(3).text("l").varint(511).varint(0).text("/etc").varint(0),
       ErrorCode::UnsafeLinkTarget},
      {"unsafe path", oneFile(0, "../x", 420).varint(0), ErrorCode::UnsafePath},
      {"unsafe path but bad chunk kind first", oneFile(0, "../x", 420).varint(1).byte(7),
       ErrorCode::UnsupportedChunkMode},
      {"setuid mode under representation 3", oneFile(0x20000, "x", 04755).varint(0),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"invalid UTF-8 path", oneFile(0, "\xff", 420).varint(0), ErrorCode::InvalidUtf8Path},
      {"trailing byte", oneFile(0, "x", 420).varint(0).byte(0), ErrorCode::TrailingBinaryManifestBytes},
      {"first digest reference", chunked(0x4).varint(0).varint(1).byte(0).varint(1).varint(1).varint(8).varint(1),
       ErrorCode::InvalidBinaryChunkDigestRef},
      {"duplicate of itself", chunked(0x20).varint(0).varint(1).byte(2).varint(0),
       ErrorCode::InvalidBinaryChunkDigestRef},
      {"short digest", chunked(0).varint(0).varint(1).byte(0).varint(1).varint(1).varint(8).raw(digest.substr(0, 31)),
       ErrorCode::TruncatedBinaryManifest},
      {"mtime before the epoch", chunked(0x40).varint(1).byte(0).text("d").varint(493).varint(2).varint(1),
       ErrorCode::InvalidMtimeDelta},
      {"prefix longer than the previous path", chunked(0x8).varint(1).varint(493).varint(420).byte(0).varint(1),
       ErrorCode::InvalidBinaryPathPrefix},
      {"presence word 8", chunked(0x8).varint(1).varint(493).varint(420).byte(0).varint(0).text("d").varint(8),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"entry count beyond the data", chunked(0x40).varint(1000), ErrorCode::TruncatedBinaryManifest},
      {"oversized chunk size", ManifestBytes().varint(0x50).varint(0).raw(std::string(10, '\xff')),
       ErrorCode::OversizedVarint},
      {"truncated chunk count", oneFile(0, "x", 420).byte(0x80), ErrorCode::TruncatedVarint},
  };
  // The failure detail is shared state, so it is cleared first and what is left after the loop
  // comes only from these inputs.
  clearFailureDetailForTesting();
  // Ten 0xff bytes overrun the longest varint accepted, and a lone 0x80 sets the continuation bit
  // with nothing after it.
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.manifest), c.error) << c.name;
  // The detail left is the path byte of the invalid UTF-8 case; the cases after it did not replace
  // it.
  EXPECT_EQ(failureDetailText(), "\xff");
  clearFailureDetailForTesting();
}

// Solid manifests: flags (bit 7 always), optional names, then the body.
ManifestBytes solid(uint64_t flags) { return ManifestBytes().varint(flags | 0x80); }

// A solid chunker prints only raw_bytes, and chunks and dictionaries stay empty.
constexpr const char* kSolidHead =
    R"({"chunker":{"chunker":"solid","raw_bytes":12},"chunks":[],"dictionaries":[],"encoder":"vex-kap/0.1.0","files":[)";

TEST(SolidManifest, ListedDataStreamWithCompactEntries) {
  // 0x30D1 sets bits 0, 4, 6, 7, 12 and 13; bit 0 selects the compact entry table that ends the
  // body.
  ManifestBytes manifest = solid(0x30D1);
  manifest.varint(12).varint(1).varint(1).varint(0);  // raw bytes, files, directories, "data-v1"
  manifest.varint(0).varint(5).varint(19);            // zstd frame, codec zstd at offset 8, level 19
  // The digest is printed as stored, here 24 bytes, in hex.
  manifest.raw(digestOf('\xab').substr(0, 24));
  // Compact defaults 493 and 420 match the usual modes, so neither is printed.
  manifest.varint(2).varint(493).varint(420);
  manifest.byte(0).varint(0).text("d").varint(0);
  // Word 6 brings an mtime and a size but no mode; solid entries end there, with no chunk ids.
  manifest.byte(1).varint(1).text("/f").varint(6).varint(1000000000).varint(12);
  EXPECT_EQ(rebuilt(manifest),
            std::string(kSolidHead) +
                R"({"path":"d","type":"dir"},{"path":"d/f","type":"file","mtime_ns":1000000000,"size":12}],)"
                R"("format":"VEX","manifest_codec":"vex-binary-v1","policy":"","solid":{"content_bytes":12,)"
                R"("dir_count":1,"file_count":1,"mode":"SOLID_ZSTD_FRAME","metadata_profile":"exact","offset":8,)"
                R"("payload_codec":"zstd","payload_zstd_level":19,"raw_sha256":")" +
                toHex(digestOf('\xab').substr(0, 24)) + R"("},"source_name":"","storage":"solid","version":1})");
}

TEST(SolidManifest, SingleFileAndEntryStreamForms) {
  // Without bit 4 the name follows the flags, and the single file takes it as its path.
  ManifestBytes single = solid(0x1F080).text("report.csv");
  single.varint(5).varint(0).varint(4).varint(7).varint(11).raw(digestOf('\x01').substr(0, 16)).varint(420).varint(0);
  std::string text = rebuilt(single);
  // Neither mode nor mtime is printed for the file, and its 16 digest bytes come out as 32 hex
  // digits.
  EXPECT_NE(text.find(R"("files":[{"path":"report.csv","type":"file","size":5}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("solid":{"content_bytes":5,"dir_count":0,"file_count":1,"mode":"SOLID_BR_FRAME",)"
                      R"("metadata_profile":"exact","offset":8,"payload_br_quality":11,"payload_codec":"br",)"
                      R"("raw_sha256":"01010101010101010101010101010101"},"source_name":"report.csv")"),
            std::string::npos)
      << text;

  // "entries-v2" without an entry table, brotli implied, content profile stored, sizes stored.
  ManifestBytes entries = solid(0x4 | 0x8 | 0x10 | 0x100 | 0x2);
  // The final 2 is the stored metadata profile, printed as content; profile 3 is refused below.
  entries.varint(100).varint(5).varint(2).varint(90).varint(100).raw(digestOf('\x02')).varint(2);
  text = rebuilt(entries);
  EXPECT_NE(text.find(R"("files":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("dir_count":2,"file_count":5)"), std::string::npos);
  EXPECT_NE(text.find(R"("metadata_profile":"content")"), std::string::npos);
  // Stored sizes come out in the solid object as raw_size 100 and stored_size 90.
  EXPECT_NE(text.find(R"(,"raw_size":100,"stored_size":90,"solid_stream":"entries-v2"})"), std::string::npos) << text;
}

// A solid body without entries whose frame and codec fields are given.
ManifestBytes solidWithCodec(uint64_t code, uint64_t level, uint64_t offset) {
  // Four zero counts and stream fields, then the codec code; what follows depends on the code.
  ManifestBytes m = solid(0x4 | 0x10 | 0x100 | 0x1000 | 0x2000);
  m.varint(0).varint(0).varint(0).varint(0).varint(code);
  // Codes 9 and 10 store no level; their printed level comes from the code alone.
  if (code != 9 && code != 10) m.varint(level);
  // Codes 5 to 10 store no offset: in the table 5, 6 and 7 print offset 8, and 8, 9 and 10 print
  // none.
  if (code < 5 || code > 10) m.varint(offset);
  return m.raw(digestOf('\x05'));
}

TEST(SolidManifest, PayloadCodecs) {
  struct Case {
    uint64_t code, level, offset;
    const char* members;
  } cases[] = {
      {5, 19, 0, R"("offset":8,"payload_codec":"zstd","payload_zstd_level":19,)"},
      {1, 19, 4096, R"("offset":4096,"payload_codec":"zstd","payload_zstd_level":19,)"},
      {6, 3, 0, R"("offset":8,"payload_codec":"xz","payload_xz_level":"9e",)"},
      {7, 1, 0, R"("offset":8,"payload_br_quality":11,"payload_codec":"br",)"},
      {8, 16, 0, R"("payload_codec":"mcm","payload_mcm_level":"h6",)"},
      {4, 6, 77, R"("offset":77,"payload_codec":"mcm","payload_mcm_level":"m6",)"},
      {9, 0, 0, R"("payload_codec":"mcm","payload_mcm_level":"m6",)"},
      {10, 0, 0, R"("payload_codec":"mcm","payload_mcm_level":"h6",)"},
  };
  for (const Case& c : cases) {
    std::string text = rebuilt(solidWithCodec(c.code, c.level, c.offset));
    EXPECT_NE(text.find(c.members), std::string::npos) << c.code << " " << text;
  }
  // Code 8 takes level 16 above but not 7, and 300 is refused as too large for the field rather
  // than as an unsupported codec.
  EXPECT_EQ(decodeError(solidWithCodec(8, 7, 0)), ErrorCode::UnsupportedSolidPayloadCodec);
  EXPECT_EQ(decodeError(solidWithCodec(8, 300, 0)), ErrorCode::ValueTooLarge);
  EXPECT_EQ(decodeError(solidWithCodec(11, 1, 8)), ErrorCode::UnsupportedSolidPayloadCodec);
  EXPECT_EQ(decodeError(solidWithCodec(0, 1, 8)), ErrorCode::UnsupportedSolidPayloadCodec);
  // The codec is judged after the entries: trailing bytes come first.
  EXPECT_EQ(decodeError(solidWithCodec(11, 1, 8).byte(0)), ErrorCode::TrailingBinaryManifestBytes);
}

TEST(SolidManifest, DamagedBodiesFailWithTheirErrors) {
  // plainTable: no names, 1 raw byte, one file, no directories, stream 0, frame kind 0, codec 5 at
  // level 3, then the digest; the caller appends the entry table.
  auto plainTable = [](uint64_t flags) {
    return solid(flags | 0x10 | 0x3000).varint(1).varint(1).varint(0).varint(0).varint(0).varint(5).varint(3)
        .raw(digestOf('\x07'));
  };
  // compactTable also sets bit 0, so its entry table starts with the two default modes.
  auto compactTable = [](uint64_t flags) {
    return solid(flags | 0x1 | 0x10 | 0x3000).varint(1).varint(1).varint(0).varint(0).varint(0).varint(5).varint(3)
        .raw(digestOf('\x07'));
  };
  // An entry of kind 2 fails with different errors in the plain and compact tables, and an empty
  // link target is as unsafe as an absolute one.
  struct Case {
    const char* name;
    ManifestBytes manifest;
    ErrorCode error;
  } cases[] = {
      {"stream 2", solid(0x10).varint(0).varint(0).varint(0).varint(2), ErrorCode::UnsupportedSolidStream},
      {"frame kind 7", solid(0x10).varint(0).varint(0).varint(0).varint(0).varint(7), ErrorCode::UnsupportedSolidMode},
      {"no entry table for a data stream", solid(0x14).varint(0).varint(0).varint(0).varint(0),
       ErrorCode::UnsupportedBinaryManifest},
      {"single file without a name", solid(0x4010 | 0x8 | 0x100 | 0x3000).varint(0).raw(digestOf('\x01')),
       ErrorCode::UnsupportedBinaryManifest},
      {"profile 3", solid(0x2 | 0x8 | 0x10 | 0x104 | 0x3000).varint(0).varint(0).varint(0).raw(digestOf('\x01')).varint(3),
       ErrorCode::UnsupportedMetadataProfile},
      {"short digest", solid(0x8 | 0x10 | 0x104 | 0x3000).varint(0).varint(0).varint(0).raw(std::string(31, 'x')),
       ErrorCode::TruncatedBinaryManifest},
      {"plain entry kind 2", plainTable(0).varint(1).byte(2).text("x").varint(0).varint(0),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"compact entry kind 2", compactTable(0).varint(1).varint(493).varint(420).byte(2).varint(0).text("x").varint(0),
       ErrorCode::UnsupportedSourceEntry},
      {"plain symlink without representation 3", plainTable(0).varint(1).byte(3).text("l").varint(511).varint(0),
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"empty link target", plainTable(0x20000).varint(1).byte(3).text("l").varint(511).varint(0).text(""),
       ErrorCode::UnsafeLinkTarget},
      {"unsafe path", plainTable(0).varint(1).byte(0).text("a//b").varint(0).varint(0), ErrorCode::UnsafePath},
      {"invalid UTF-8 compact path",
       compactTable(0).varint(1).varint(493).varint(420).byte(0).varint(0).text("\xc0\xaf").varint(0),
       ErrorCode::InvalidUtf8Path},
      {"trailing byte", plainTable(0).varint(0).byte(1), ErrorCode::TrailingBinaryManifestBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.manifest), c.error) << c.name;
  clearFailureDetailForTesting();
}

TEST(BinaryManifestHeader, MagicsFlagsAndNames) {
  // The empty string, stray letters and JSON text all lack a known magic and are refused.
  for (std::string bytes : {std::string(), std::string("V"), std::string("XY"), std::string("{\"a\":1}")}) {
    EXPECT_EQ(decodeBinaryManifest(nullptr, bytes).error(), ErrorCode::NotBinaryManifest) << bytes;
  }
  // ManifestBytes("") writes no magic, so the same body can follow each magic in turn.
  ManifestBytes body = ManifestBytes("").varint(0x50).varint(0).varint(4).varint(0).varint(0).varint(0);
  std::string expected = rebuilt(ManifestBytes("VM").raw(body.bytes()));
  // VM, VM2 and VMAN1 each lead into the same body and decode to the same text.
  EXPECT_EQ(rebuilt(ManifestBytes("VM2").raw(body.bytes())), expected);
  EXPECT_EQ(rebuilt(ManifestBytes("VMAN1").raw(body.bytes())), expected);

  // Names are read before the storage kind is judged, so a name running past the end reports
  // truncation even with storage kind 2.
  struct Case {
    const char* name;
    ManifestBytes manifest;
    ErrorCode error;
  } cases[] = {
      {"bit 19", ManifestBytes().varint(0x80000), ErrorCode::UnsupportedBinaryManifest},
      {"bit 18 alone", ManifestBytes().varint(0x40000 | 0x80), ErrorCode::UnsupportedBinaryManifest},
      {"chunked with a solid-only bit", ManifestBytes().varint(0x1000).varint(0), ErrorCode::UnsupportedBinaryManifest},
      {"names past the end", ManifestBytes().varint(0).varint(2).varint(5).raw("ab"), ErrorCode::TruncatedBinaryManifest},
      {"storage kind 2", ManifestBytes().varint(0).varint(2).text("").text(""), ErrorCode::UnsupportedBinaryManifest},
      {"bits 4 and 15", ManifestBytes().varint(0x8090), ErrorCode::UnsupportedBinaryManifest},
      {"bits 5 and 14", ManifestBytes().varint(0x40A0), ErrorCode::UnsupportedBinaryManifest},
      {"bits 6 and 16", ManifestBytes().varint(0x100C0), ErrorCode::UnsupportedBinaryManifest},
      {"bits 10 and 11", ManifestBytes().varint(0xC80), ErrorCode::UnsupportedBinaryManifest},
      {"bits 3 and 10", ManifestBytes().varint(0x488), ErrorCode::UnsupportedBinaryManifest},
      {"bits 1 and 9", ManifestBytes().varint(0x282), ErrorCode::UnsupportedBinaryManifest},
      {"solid with bits 0 and 2", ManifestBytes().varint(0x85), ErrorCode::UnsupportedBinaryManifest},
      {"invalid UTF-8 source name", ManifestBytes().varint(0).varint(0).text("\xfe").text(""),
       ErrorCode::InvalidUtf8Path},
      {"truncated flags", ManifestBytes().byte(0x80), ErrorCode::TruncatedVarint},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.manifest), c.error) << c.name;
  clearFailureDetailForTesting();

  // Bit 15 alone keeps the source name; bits 17 and 18 add their members.
  ManifestBytes named = solid(0x8000 | 0x60000 | 0x4 | 0x8 | 0x100 | 0x3000).text("name");
  named.varint(0).varint(0).varint(0).raw(digestOf('\x09'));
  std::string text = rebuilt(named);
  // Bits 17 and 18 print their members just before files, and with only the source name stored the
  // policy prints empty.
  EXPECT_NE(text.find(R"("entry_representation":3,"posix_mode_recorded":false,"files":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("policy":"","solid")"), std::string::npos);
  EXPECT_NE(text.find(R"("source_name":"name")"), std::string::npos);
}

}  // namespace
}  // namespace vex
