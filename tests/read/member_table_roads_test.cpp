// The list command loads manifests for their members only: "chunks" values
// are checked but not kept. These cases hold that road to the outcome of a
// whole load on damaged chunk tables of every encoding and compression, on
// the fuzzer's inputs and on archives written by `vex pack`. (Every manifest
// the other tests build goes through both roads too, after each program.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container/open_archive.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/manifest_roads/manifest_roads.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::compareManifestRoads;
using testing::compareManifestRoadsInEachForm;
using testing::ManifestBytes;

// Both roads over the bytes, their zstd, xz and brotli forms and, for binary
// bytes, their rebuilt text; also checks that `expected` is what the whole
// road gives, so that a case cannot drift into testing something else.
void expectSameOutcome(std::string_view label, std::string_view manifest, ErrorCode expected) {
  EXPECT_EQ(errorName(testing::memberTableOutcome(manifest, ManifestParts::All).error), errorName(expected)) << label;
  // An empty string means the two roads reached the same outcome; any other text is printed with
  // the label.
  EXPECT_EQ(compareManifestRoadsInEachForm(manifest), "") << label;
  // The xz and brotli forms get their own labels, so a failure names the compression it came from.
  EXPECT_EQ(compareManifestRoads(testing::xzCompress(manifest, 0)), "") << label << " as xz";
  EXPECT_EQ(compareManifestRoads(testing::brotliCompress(manifest, 5)), "") << label << " as brotli";
}

// A JSON string of 64 characters, the length of a hex SHA-256, used as each chunk's raw_sha256.
const std::string kDigest = "\"" + std::string(64, 'a') + "\"";

// A chunked JSON manifest with this "chunks" value, a file and a directory.
std::string withChunks(std::string_view chunks, std::string_view fileChunks = "[0]") {
  // The chunks text is spliced in as is, so a damaged value makes damaged JSON. withChunks("[]")
  // begins {"chunks":[],, so substr(1) drops its opening brace and lets a row put another key
  // before it.
  return R"({"chunks":)" + std::string(chunks) + R"(,"files":[{"path":"a","type":"file","size":4,"chunks":)" +
         std::string(fileChunks) + R"(},{"path":"d","type":"dir","mtime_ns":5}],"storage":"chunked"})";
}

// With 40 keys this writes k0 to k39, then either "last" or a second "k7", so the repeat sits 33
// keys after the first k7 in a 41-key object.
std::string wideObject(size_t keys, bool repeatOne) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + (repeatOne ? "\"k7\":0}" : "\"last\":0}");
}

TEST(MemberTableRoads, JsonChunkTablesValidAndDamaged) {
  // The cut row keeps 40 bytes of withChunks("[" + chunk + "]"): the 11 bytes {"chunks":[ and then
  // the first 29 bytes of this object, so the text ends inside it.
  const std::string chunk = R"({"id":0,"mode":"RAW","offset":8,"raw_sha256":)" + kDigest +
                            R"(,"raw_size":4,"stored_size":4})";
  // 5000 nested arrays that must load as None, so both roads have to accept that depth.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    std::string manifest;
    ErrorCode error;
  } cases[] = {
      {"one chunk", withChunks("[" + chunk + "]"), ErrorCode::None},
      {"empty array", withChunks("[]"), ErrorCode::None},
      {"object", withChunks(R"({"id":0})"), ErrorCode::None},
      {"string", withChunks(R"("x\u00e9\ud83d\ude00\n")"), ErrorCode::None},
      {"null", withChunks("null"), ErrorCode::None},
      {"number kinds", withChunks("[1e400,18446744073709551616,-0,1.5,-1,0]"), ErrorCode::None},
      {"nested chunks keys", withChunks(R"([{"chunks":[{"chunks":1}],"files":[]}])"), ErrorCode::None},
      {"deep nesting", withChunks("[" + deep + "]"), ErrorCode::None},
      {"wide object", withChunks("[" + wideObject(40, false) + "]"), ErrorCode::None},
      {"file chunk lists of every kind", withChunks("[]", R"({"x":["\u0041"]})"), ErrorCode::None},
      {"trailing comma", withChunks("[" + chunk + ",]"), ErrorCode::UnreadableManifest},
      {"repeated key in a chunk", withChunks(R"([{"id":0,"id":1}])"), ErrorCode::UnreadableManifest},
      {"repeated key in a wide chunk", withChunks("[" + wideObject(40, true) + "]"), ErrorCode::UnreadableManifest},
      {"repeated escaped key", withChunks(R"([{"id":0,"\u0069d":1}])"), ErrorCode::UnreadableManifest},
      {"invalid UTF-8", withChunks("[\"\xff\"]"), ErrorCode::UnreadableManifest},
      {"overlong UTF-8", withChunks("[\"\xc0\xaf\"]"), ErrorCode::UnreadableManifest},
      {"short escape", withChunks(R"(["\u12"])"), ErrorCode::UnreadableManifest},
      {"lone high surrogate", withChunks(R"(["\ud800"])"), ErrorCode::UnreadableManifest},
      {"lone low surrogate", withChunks(R"(["\udc00"])"), ErrorCode::UnreadableManifest},
      {"raw control byte", withChunks("[\"a\x01\"]"), ErrorCode::UnreadableManifest},
      {"unknown escape", withChunks(R"(["\x"])"), ErrorCode::UnreadableManifest},
      {"leading zero", withChunks("[01]"), ErrorCode::UnreadableManifest},
      {"bare fraction point", withChunks("[1.]"), ErrorCode::UnreadableManifest},
      {"lone minus", withChunks("[-]"), ErrorCode::UnreadableManifest},
      {"broken literal", withChunks("[tru]"), ErrorCode::UnreadableManifest},
      {"missing colon", withChunks(R"([{"a" 1}])"), ErrorCode::UnreadableManifest},
      {"number as key", withChunks("[{1:2}]"), ErrorCode::UnreadableManifest},
      {"unclosed nesting", withChunks(std::string(100, '[')), ErrorCode::UnreadableManifest},
      {"cut inside the chunks", withChunks("[" + chunk + "]").substr(0, 40), ErrorCode::UnreadableManifest},
      {"invalid UTF-8 in a file's chunk list", withChunks("[]", "[0,\"\xff\"]"), ErrorCode::UnreadableManifest},
      {"repeated key in a file's chunk list", withChunks("[]", R"([{"a":1,"a":2}])"), ErrorCode::UnreadableManifest},
      {"chunks twice at the root", "{\"chunks\":[]," + withChunks("[]").substr(1), ErrorCode::UnreadableManifest},
      {"chunks twice, once escaped", "{\"\\u0063hunks\":[]," + withChunks("[]").substr(1),
       ErrorCode::UnreadableManifest},
      {"chunks twice in a file",
       R"({"chunks":[],"files":[{"path":"a","type":"dir","chunks":[],"chunks":[]}],"storage":"chunked"})",
       ErrorCode::UnreadableManifest},
      {"damaged chunks and an unsafe path",
       "{\"chunks\":[\"\xff\"]," R"("files":[{"path":"../a","type":"dir"}],"storage":"chunked"})",
       ErrorCode::UnreadableManifest},
      {"unsafe path", R"({"chunks":[],"files":[{"path":"../a","type":"dir"}],"storage":"chunked"})",
       ErrorCode::UnsafePath},
      {"files only inside the chunks", R"({"chunks":{"files":[{"path":"a","type":"dir"}]},"storage":"chunked"})",
       ErrorCode::MissingFiles},
      {"file without a size", R"({"chunks":[],"files":[{"path":"a","type":"file","chunks":[]}]})",
       ErrorCode::ExpectedInteger},
      {"chunks as the root", R"("chunks")", ErrorCode::ExpectedObject},
  };
  // Every row goes through both roads, and the damaged-text rows expect UnreadableManifest even
  // though the member-only road keeps no chunk values. The "damaged chunks and an unsafe path" row
  // shows that bad chunk text is reported before the path. The "files only inside the chunks" row
  // shows that a nested "files" key does not count.
  for (const Case& c : cases) expectSameOutcome(c.name, c.manifest, c.error);
}

// A chunked binary manifest without names: flags, storage 0, chunk size 4,
// raw bytes 10, then the tables.
ManifestBytes chunked(uint64_t flags) { return ManifestBytes().varint(flags | 0x10).varint(0).varint(4).varint(10); }

TEST(MemberTableRoads, BinaryChunkTablesValidAndDamaged) {
  // 32 filler bytes of one value, the length of a binary SHA-256 digest, used wherever a chunk
  // record carries a digest.
  const std::string digest(32, '\x42');
  // One file of two chunks, in the mtime-mode form (bit 6).
  auto fileTable = [](uint64_t flags, std::string_view path = "a") {
    // The chunk table is left for each row to append, starting with its chunk count, as in
    // fileTable(0).varint(0) for no chunks.
    ManifestBytes m = chunked(flags | 0x40);
    m.varint(2).byte(0).text("d").varint(0755).varint(0);
    m.byte(1).text(path).varint(0644).varint(0).varint(10).varint(2).varint(0).varint(1);
    return m;
  };
  // Digest references (bit 2) and compact duplicates (bit 5).
  auto withReferences = [&](uint64_t flags) {
    // Appends a chunk count of 4 and four records, each led by a different byte from 0 to 3; the
    // row using this expects no error.
    ManifestBytes m = fileTable(flags | 0x4 | 0x20).varint(4);
    m.byte(0).varint(4).varint(4).varint(8).varint(0).raw(digest);
    m.byte(1).varint(6).varint(3).varint(12).varint(1);
    m.byte(2).varint(1);
    m.byte(3).varint(4).varint(5).varint(15).varint(0).raw(digest).varint(0);
    return m;
  };
  // A RAW chunk of one byte at offset 8.
  auto rawChunk = [&](ManifestBytes m) { return m.byte(0).varint(1).varint(1).varint(8).raw(digest); };
  // A lone file of `size` bytes and `count` chunks, before its chunk ids.
  auto loneFile = [](uint64_t size, uint64_t count) {
    return chunked(0x40).varint(1).byte(1).text("a").varint(0644).varint(0).varint(size).varint(count);
  };
  // A second header form, without the 0x40 bit that fileTable uses; its row expects a clean load.
  ManifestBytes compact = chunked(0x8).varint(2).varint(0700).varint(0644);
  compact.byte(0).varint(0).text("d").varint(0);
  compact.byte(1).varint(1).text("/f").varint(7).varint(0600).varint(5).varint(3).varint(1).varint(0);
  compact.varint(1).byte(1).varint(3).varint(3).varint(8).raw(digest);

  struct Case {
    const char* name;
    ManifestBytes manifest;
    ErrorCode error;
  } cases[] = {
      {"every chunk kind with references", withReferences(0x20000), ErrorCode::None},
      {"compact file table", compact, ErrorCode::None},
      {"no chunks", fileTable(0).varint(0), ErrorCode::None},
      {"chunk kind 5", fileTable(0).varint(1).byte(5), ErrorCode::UnsupportedChunkMode},
      {"bad chunk kind before an unsafe path", fileTable(0, "../a").varint(1).byte(5),
       ErrorCode::UnsupportedChunkMode},
      {"unsafe path after a sound chunk table", rawChunk(fileTable(0, "../a").varint(1)), ErrorCode::UnsafePath},
      {"digest reference to itself", fileTable(0x4).varint(1).byte(0).varint(1).varint(1).varint(8).varint(1),
       ErrorCode::InvalidBinaryChunkDigestRef},
      {"digest reference ahead",
       fileTable(0x4).varint(2).byte(0).varint(1).varint(1).varint(8).varint(0).raw(digest).byte(0).varint(1).varint(1)
           .varint(8).varint(3),
       ErrorCode::InvalidBinaryChunkDigestRef},
      {"duplicate of a later chunk", fileTable(0x20).varint(2).byte(2).varint(1),
       ErrorCode::InvalidBinaryChunkDigestRef},
      {"short digest", fileTable(0).varint(1).byte(0).varint(1).varint(1).varint(8).raw(digest.substr(0, 31)),
       ErrorCode::TruncatedBinaryManifest},
      {"cut chunk count", fileTable(0).byte(0x80), ErrorCode::TruncatedVarint},
      {"oversized raw size", fileTable(0).varint(1).byte(0).raw(std::string(10, '\xff')), ErrorCode::OversizedVarint},
      {"cut basis", fileTable(0).varint(1).byte(4).varint(1).varint(1).varint(8).raw(digest),
       ErrorCode::TruncatedVarint},
      {"more chunks than stored", rawChunk(fileTable(0).varint(3)), ErrorCode::TruncatedBinaryManifest},
      {"byte after the chunk table", fileTable(0).varint(0).byte(0), ErrorCode::TrailingBinaryManifestBytes},
      {"file chunk ids cut", loneFile(3, 2).varint(0), ErrorCode::TruncatedVarint},
      {"file chunk id oversized", loneFile(1, 1).raw(std::string(10, '\xff')), ErrorCode::OversizedVarint},
      {"file of many chunks", rawChunk(loneFile(1000, 1000).raw(std::string(1000, '\0')).varint(1)), ErrorCode::None},
  };
  // A bad chunk kind is reported ahead of the unsafe path ../a, while after a sound chunk table
  // the path error wins. The many-chunks row writes 1000 zero bytes where loneFile's 1000 chunk
  // ids go, then a one-record chunk table, and expects no error.
  for (const Case& c : cases) expectSameOutcome(c.name, c.manifest.bytes(), c.error);
}

TEST(MemberTableRoads, FuzzRegressionInputs) {
  // VEX_TEST_SOURCE_DIR comes from the build, so fixtures are read from the source tree.
  const std::filesystem::path fixtures =
      std::filesystem::path(VEX_TEST_SOURCE_DIR) / "container" / "fixtures";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    ++seen;
    const std::string path = entry.path().string();
    // Each fixture is first checked as raw manifest bytes in every form.
    EXPECT_EQ(compareManifestRoadsInEachForm(testing::readFile(path)), "") << path;
    Result<OpenedArchive> opened = openArchive(nullptr, SystemIo::posix(), path);
    // Fixtures that also open as archives are checked again through the manifest the archive
    // holds; the others stop at the raw check.
    if (opened.ok()) {
      EXPECT_EQ(compareManifestRoadsInEachForm(opened->manifest.view()), "") << path;
    }
  }
  // Requiring at least 8 fixtures keeps the loop from passing over a nearly empty directory.
  EXPECT_GE(seen, 8u);
}

TEST(MemberTableRoads, PackedArchives) {
  testing::TempDir dir;
  const std::string tree = dir / "tree";
  testing::makeDirs(tree + "/docs/deep");
  testing::makeDirs(tree + "/empty");
  testing::makeDirs(tree + "/many");
  // 200000 bytes is larger than the 65536 chunk size used below and smaller than 4194304.
  testing::writeFile(tree + "/docs/readme.txt", std::string(200000, 'r'));
  testing::writeFile(tree + "/docs/deep/noise.bin", testing::referenceSha256("seed") + std::string(5000, 'n'));
  testing::writeFile(tree + "/docs/none", "");
  // 30 files of 100 to 129 bytes, each filled with one letter; i % 26 makes files 26 to 29 reuse a
  // to d.
  for (int i = 0; i < 30; ++i) {
    testing::writeFile(tree + "/many/" + std::to_string(i), std::string(100 + i, static_cast<char>('a' + i % 26)));
  }
  // A relative link to a file inside the tree, so the packed tree also holds a symbolic link.
  ASSERT_EQ(::symlink("docs/readme.txt", (tree + "/link").c_str()), 0);
  // Only the ultrafast objective writes archives in this build.
  for (std::string chunkSize : {"65536", "4194304"}) {
    const std::string archive = dir / ("packed-" + chunkSize + ".vex");
    // Packs the same tree once per chunk size; a nonzero exit stops the test with pack's stderr in
    // the message.
    testing::RunResult packed = testing::runVex({"pack", tree, archive, "--chunk-size", chunkSize});
    ASSERT_EQ(packed.exitCode, 0) << chunkSize << ": " << packed.err;
    Result<OpenedArchive> opened = openArchive(nullptr, SystemIo::posix(), archive);
    ASSERT_TRUE(opened.ok()) << chunkSize;
    std::string_view manifest = opened->manifest.view();
    // The full load of each packed manifest must succeed before the two roads are compared in each
    // form.
    EXPECT_EQ(testing::memberTableOutcome(manifest, ManifestParts::All).error, ErrorCode::None) << chunkSize;
    EXPECT_EQ(compareManifestRoadsInEachForm(manifest), "") << chunkSize;
  }
}

}  // namespace
}  // namespace vex
