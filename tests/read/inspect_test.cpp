/*
 * Exercises inspection of archives built on disk by the read fixture. Each helper writes a
 * manifest and the fixed 100-byte payload to an archive file and runs inspectArchive on it. It
 * then either checks the error code or renders the resulting InspectionReport through the JSON and
 * text writers. The tests cover counts and mode tallies for chunked and solid storage, the entry
 * limit, range checks of stored offsets against the payload, manifest shape errors, escaping of
 * mode names taken from the archive, and tallying of many distinct modes. Because a report refers
 * to its archive path, that path is kept in a global between writing and rendering.
 */
#include "read/inspect_command.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_executable.h"
#include "read/read_fixture.h"

namespace vex {
namespace {

using testing::FakeExecutable;
using testing::MadeTrailer;
using testing::TempDir;
using testing::writeArchive;

const std::string kPayload(100, 'p');  // payload region [8, 108)

// A report keeps a view of its archive path, so the path must outlive it.
std::string gArchivePath;

// Rewrites the same i.vex on each call, so a test may call it repeatedly, but only the latest
// report's path stays valid. The default limit of one million entries keeps the limit out of the
// way unless a test passes its own.
Result<InspectionReport> inspect(const TempDir& dir, const std::string& manifest, uint64_t entryLimit = 1000000) {
  gArchivePath = writeArchive(dir, "i.vex", manifest, kPayload);
  return inspectArchive(SystemIo::posix(), gArchivePath, entryLimit);
}

// Collapses the result to ErrorCode::None on success, so tables of cases can compare a single
// value.
ErrorCode inspectError(const TempDir& dir, const std::string& manifest, uint64_t entryLimit = 1000000) {
  Result<InspectionReport> report = inspect(dir, manifest, entryLimit);
  return report.ok() ? ErrorCode::None : report.error();
}

// A writer failure fails the surrounding test instead of being returned; whatever text was written
// is still handed back.
std::string json(const InspectionReport& report) {
  StringWriter out;
  EXPECT_TRUE(writeInspectReportJson(report, out).ok());
  return out.text();
}

// Same as json, but for the line-oriented text form, whose field order and punctuation differ from
// the JSON.
std::string text(const InspectionReport& report) {
  StringWriter out;
  EXPECT_TRUE(writeInspectReportText(report, out).ok());
  return out.text();
}

// Builds a solid-storage manifest around a descriptor object; files defaults to an empty list, so
// counts come from the descriptor alone. For example, solidManifest("{}") gives
// {"files":[],"solid":{},"storage":"solid"}.
std::string solidManifest(const std::string& descriptor, const std::string& files = "[]") {
  return R"({"files":)" + files + R"(,"solid":)" + descriptor + R"(,"storage":"solid"})";
}

TEST(Inspect, ChunkedArchiveReports) {
  TempDir dir;
  std::string manifest =
      R"({"chunks":[{"id":0,"mode":"RAW","offset":8,"stored_size":10},)"
      R"({"id":1,"mode":"ZSTD_FRAME","offset":18,"stored_size":20},{"id":2,"mode":"RAW","offset":null,"stored_size":0}],)"
      R"("entry_representation":3,"files":[{"path":"d","type":"dir"},{"path":"d/a","type":"file","size":30},)"
      R"({"path":"d/b","type":"file","size":4},{"path":"l","type":"symlink","link_target":"d/a"}],"storage":"chunked"})";
  // The name holds a double quote, so the JSON output must escape it while the text output prints
  // it as is. The entry limit of 3 is exactly the two files plus one directory, so it passes.
  std::string archive = writeArchive(dir, "c\"1.vex", manifest, kPayload);
  Result<InspectionReport> report = inspectArchive(SystemIo::posix(), archive, 3);
  ASSERT_TRUE(report.ok()) << errorName(report.error());
  // The total is the 8 bytes before the payload, the 100 payload bytes, the manifest, and a
  // trailer the test takes as 18 bytes for manifests under 256 bytes and 22 otherwise.
  const uint64_t trailer = manifest.size() < 256 ? 18 : 22;
  const uint64_t size = 8 + kPayload.size() + manifest.size() + trailer;
  std::string name = archive;
  std::string escaped = dir.path() + "/c\\\"1.vex";
  // JSON keys come out in sorted order. stored_payload_bytes is the sum of chunk stored sizes,
  // 10+20+0=30, and raw_bytes the sum of file sizes, 30+4=34. Chunk 2, with a null offset, still
  // counts among the three chunks and under RAW.
  EXPECT_EQ(json(*report), "{\n"
                           "  \"archive\": \"" + escaped + "\",\n"
                           "  \"archive_size\": " + std::to_string(size) + ",\n"
                           "  \"chunks\": 3,\n"
                           "  \"decoder_ready\": true,\n"
                           "  \"decoder_requirements\": [],\n"
                           "  \"dirs\": 1,\n"
                           "  \"entry_representation\": 3,\n"
                           "  \"files\": 2,\n"
                           "  \"manifest_and_footer_bytes\": " + std::to_string(manifest.size() + trailer) + ",\n"
                           "  \"manifest_integrity\": \"sha256-prefix-16\",\n"
                           "  \"modes\": {\"RAW\": 2, \"ZSTD_FRAME\": 1},\n"
                           "  \"payload_end\": 108,\n"
                           "  \"raw_bytes\": 34,\n"
                           "  \"storage\": \"chunked\",\n"
                           "  \"stored_payload_bytes\": 30,\n"
                           "  \"symlinks\": 1\n"
                           "}\n");
  // Text lists the same values in a fixed, unsorted order and prints modes compactly, without a
  // space after each colon.
  EXPECT_EQ(text(*report), "archive: " + name + "\n"
                           "archive_size: " + std::to_string(size) + "\n"
                           "payload_end: 108\n"
                           "stored_payload_bytes: 30\n"
                           "manifest_and_footer_bytes: " + std::to_string(manifest.size() + trailer) + "\n"
                           "manifest_integrity: sha256-prefix-16\n"
                           "raw_bytes: 34\n"
                           "files: 2\n"
                           "dirs: 1\n"
                           "symlinks: 1\n"
                           "entry_representation: 3\n"
                           "storage: chunked\n"
                           "chunks: 3\n"
                           "decoder_ready: true\n"
                           "decoder_requirements: []\n"
                           "modes: {\"RAW\":2, \"ZSTD_FRAME\":1}\n");
  // Files plus directories against the entry limit; links do not count.
  EXPECT_EQ(inspectArchive(SystemIo::posix(), archive, 2).error(), ErrorCode::EntryLimitExceeded);
  // For solid storage the limit is compared with file_count plus dir_count from the descriptor:
  // 3+2=5 exceeds 4 but not 5.
  EXPECT_EQ(inspectError(dir, solidManifest(R"({"mode":"SOLID_XZ_FRAME","file_count":3,"dir_count":2})"), 4),
            ErrorCode::EntryLimitExceeded);
  EXPECT_EQ(inspectError(dir, solidManifest(R"({"mode":"SOLID_XZ_FRAME","file_count":3,"dir_count":2})"), 5),
            ErrorCode::None);
}

TEST(Inspect, SolidArchives) {
  TempDir dir;
  // Decoder helpers are looked up relative to this fake executable, in a helpers directory beside
  // it, as the later part of the test shows.
  FakeExecutable exe(dir / "vex");
  std::string manifest = solidManifest(
      R"({"mode":"SOLID_MCM_FRAME","solid_stream":"entries-v2","content_bytes":500,"file_count":3,"dir_count":1,"offset":8})");
  std::string archive = writeArchive(dir, "s.vex", manifest, kPayload);
  // The descriptor gives no stored_size, so the stored bytes run from offset 8 to the payload end
  // at 108, giving 100. Raw bytes come from content_bytes, and counts from file_count and
  // dir_count.
  Result<InspectionReport> report = readInspection(nullptr, exe.io(), archive);
  ASSERT_TRUE(report.ok()) << errorName(report.error());
  // With an empty files list and an entries stream, the report has no symlink count, which both
  // writers render as null.
  EXPECT_FALSE(report->symlinks.has_value());
  EXPECT_EQ(report->storedPayloadBytes, 100u);
  EXPECT_EQ(report->rawBytes, 500u);
  EXPECT_EQ(report->files, 3u);
  EXPECT_EQ(report->dirs, 1u);
  EXPECT_EQ(report->chunks, 0u);
  std::string listed = json(*report);
  // The mcm decoder is required and is unavailable before a helpers directory exists, so
  // decoder_ready is false. JSON sorts the requirement's keys, while text keeps the order decoder,
  // source, available.
  EXPECT_NE(listed.find("  \"decoder_ready\": false,\n"
                        "  \"decoder_requirements\": [{\"available\": false, \"decoder\": \"mcm\", \"source\": \"bundled\"}],\n"),
            std::string::npos);
  EXPECT_NE(listed.find("  \"modes\": {\"SOLID_MCM_FRAME\": 1},\n"), std::string::npos);
  EXPECT_NE(listed.find("  \"symlinks\": null\n}\n"), std::string::npos);
  std::string lines = text(*report);
  EXPECT_NE(lines.find("\nsymlinks: null\n"), std::string::npos);
  EXPECT_NE(lines.find("\ndecoder_ready: false\n"
                       "decoder_requirements: [{\"decoder\":\"mcm\",\"source\":\"bundled\",\"available\":false}]\n"),
            std::string::npos);

  // With the helper present the archive is ready.
  testing::makeDirs(dir / "helpers");
  // An executable file at helpers/mcm is enough for the requirement to count as available.
  testing::writeFile(dir / "helpers/mcm", "#!/bin/sh\n", 0755);
  report = readInspection(nullptr, exe.io(), archive);
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->decoderReady);

  // A data stream counts the links among its listed files.
  report = inspect(dir, solidManifest(R"({"mode":"SOLID_BR_FRAME","stored_size":40})",
                                      R"([{"path":"l","type":"symlink"},{"path":"f","type":"file"},7])"));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->symlinks, 1u);
  EXPECT_EQ(report->storedPayloadBytes, 40u);
  EXPECT_EQ(report->storage, "solid");
}

TEST(Inspect, PayloadRanges) {
  TempDir dir;
  // Wraps chunk fields into a chunked manifest with one chunk and no files, so only that chunk's
  // range decides the result.
  auto chunk = [](const std::string& fields) {
    return R"({"chunks":[{"id":0,)" + fields + R"(}],"files":[],"storage":"chunked"})";
  };
  // Each case is checked against the payload region [8, 108): a chunk passes when offset >= 8 and
  // offset + stored_size <= 108. So 100+8 reaches the end exactly, 100+9 overshoots by one, an
  // empty chunk at 108 is allowed, and offset 109 is not. Only modes treated as zstd are checked,
  // including a patch mode with no payload_codec. RAW, xz-coded modes and chunks without an offset
  // are left alone. Sums of stored or file sizes that pass 2^64 are reported instead of wrapping.
  struct Case {
    const char* label;
    std::string manifest;
    ErrorCode error;
  } cases[] = {
      {"offset below the payload", chunk(R"("mode":"ZSTD_FRAME","offset":7,"stored_size":1)"), ErrorCode::PayloadOutOfRange},
      {"offset at the end, empty", chunk(R"("mode":"ZSTD_FRAME","offset":108,"stored_size":0)"), ErrorCode::None},
      {"offset past the end", chunk(R"("mode":"ZSTD_DICT_FRAME","offset":109)"), ErrorCode::PayloadOutOfRange},
      {"size past the end", chunk(R"("mode":"ZSTD_FRAME","offset":100,"stored_size":9)"), ErrorCode::PayloadOutOfRange},
      {"size to the end", chunk(R"("mode":"ZSTD_FRAME","offset":100,"stored_size":8)"), ErrorCode::None},
      {"no offset", chunk(R"("mode":"ZSTD_FRAME","stored_size":1000)"), ErrorCode::None},
      {"raw chunks unchecked", chunk(R"("mode":"RAW","offset":1,"stored_size":1000)"), ErrorCode::None},
      {"zstd patch checked", chunk(R"("mode":"REF_PATCH_BASIC","offset":1)"), ErrorCode::PayloadOutOfRange},
      {"patch of another codec unchecked", chunk(R"("mode":"REF_DELTA_BASIC","payload_codec":"xz","offset":1)"),
       ErrorCode::None},
      {"stored sizes past 2^64",
       R"({"chunks":[{"mode":"RAW","stored_size":18446744073709551615},{"mode":"RAW","stored_size":1}],)"
       R"("files":[],"storage":"chunked"})",
       ErrorCode::PayloadOutOfRange},
      {"file sizes past 2^64",
       R"({"chunks":[],"files":[{"type":"file","size":18446744073709551615},{"type":"file","size":1}],)"
       R"("storage":"chunked"})",
       ErrorCode::FileSizeMismatch},
      {"solid zstd checked", solidManifest(R"({"mode":"SOLID_ZSTD_FRAME","offset":8,"stored_size":101})"),
       ErrorCode::PayloadOutOfRange},
      {"solid xz unchecked", solidManifest(R"({"mode":"SOLID_XZ_FRAME","offset":5000})"), ErrorCode::None},
      {"structured zstd checked", solidManifest(R"({"mode":"STRUCT_CSV","payload_codec":"zstd","offset":2})"),
       ErrorCode::PayloadOutOfRange},
      {"structured xz unchecked", solidManifest(R"({"mode":"TEXT_SOURCE","payload_codec":"xz","offset":2})"),
       ErrorCode::None},
  };
  // Every case reuses the same dir and archive name; the label names the case on failure.
  for (const Case& c : cases) EXPECT_EQ(inspectError(dir, c.manifest), c.error) << c.label;

  // Without a stored_size, a zstd solid stream at offset 8 is taken to run to the payload end,
  // 108-8=100 bytes.
  Result<InspectionReport> tail = inspect(dir, solidManifest(R"({"mode":"SOLID_ZSTD_FRAME","offset":8})"));
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->storedPayloadBytes, 100u);
  // An xz stream at offset 200 lies past the end at 108 but is not rejected, since xz offsets are
  // unchecked. Its stored size comes out as 0 instead of wrapping below zero.
  tail = inspect(dir, solidManifest(R"({"mode":"SOLID_XZ_FRAME","offset":200})"));
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail->storedPayloadBytes, 0u);
}

TEST(Inspect, ManifestShapeErrors) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string manifest;
    ErrorCode error;
  } cases[] = {
      {"root not an object", "[]", ErrorCode::ExpectedObject},
      {"other storage", R"({"storage":"tape"})", ErrorCode::UnsupportedStorage},
      {"no chunks", R"({"files":[]})", ErrorCode::MissingChunks},
      {"chunks not an array", R"({"chunks":{},"files":[]})", ErrorCode::InvalidChunks},
      {"chunk not an object", R"({"chunks":[1],"files":[]})", ErrorCode::ExpectedObject},
      {"chunk without mode", R"({"chunks":[{}],"files":[]})", ErrorCode::ExpectedString},
      {"no files", R"({"chunks":[]})", ErrorCode::MissingFiles},
      {"files not an array", R"({"chunks":[],"files":1})", ErrorCode::InvalidFiles},
      {"file not an object", R"({"chunks":[],"files":[[]]})", ErrorCode::ExpectedObject},
      {"file without type", R"({"chunks":[],"files":[{"path":"a"}]})", ErrorCode::ExpectedString},
      {"other file types not counted", R"({"chunks":[],"files":[{"type":"fifo"}]})", ErrorCode::None},
      {"solid without descriptor", R"({"storage":"solid"})", ErrorCode::MissingSolidDescriptor},
      {"solid descriptor not an object", R"({"solid":[],"storage":"solid"})", ErrorCode::ExpectedObject},
      {"solid without mode", R"({"solid":{},"storage":"solid"})", ErrorCode::ExpectedString},
      {"structured without codec", R"({"solid":{"mode":"STRUCT_JSONL"},"storage":"solid"})", ErrorCode::ExpectedString},
  };
  // Manifests without a storage key are treated as chunked, so they must carry chunks and files
  // arrays. A fifo entry is accepted but counted as neither file, dir nor link, and a structured
  // mode must name its payload_codec.
  for (const Case& c : cases) EXPECT_EQ(inspectError(dir, c.manifest), c.error) << c.label;

  // A legacy trailer is reported as unverified.
  std::string path = dir / "legacy.vex";
  std::string manifest = R"({"chunks":[],"files":[]})";
  // An empty payload with the short legacy trailer still parses. The integrity field, however,
  // reports the manifest as unverified instead of the sha256-prefix-16 value given for the normal
  // trailer.
  testing::writeFile(path, testing::makeArchive("", manifest, MadeTrailer::LegacyShort));
  Result<InspectionReport> legacy = inspectArchive(SystemIo::posix(), path, 10);
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->manifestIntegrity, "unverified-legacy-footer");
  // A path with no file behind it fails with FileNotFound.
  EXPECT_EQ(inspectArchive(SystemIo::posix(), dir / "none.vex", 10).error(), ErrorCode::FileNotFound);
}

TEST(Inspect, ModeNamesFromTheArchiveAreEscapedInText) {
  TempDir dir;
  Result<InspectionReport> report =
      inspect(dir, R"({"chunks":[{"mode":"RAW\u001b[8m"}],"files":[],"storage":"chunked"})");
  ASSERT_TRUE(report.ok());
  EXPECT_NE(text(*report).find("modes: {\"RAW\\x1b[8m\":1}\n"), std::string::npos);
  EXPECT_NE(json(*report).find("\"modes\": {\"RAW\\u001b[8m\": 1}"), std::string::npos);
}

TEST(Inspect, ManyDistinctModeNamesAreTalliedInOnePass) {
  // 300,000 chunks, each with a mode name of its own, then the first again.
  TempDir dir;
  std::string manifest = R"({"chunks":[)";
  constexpr int kChunks = 300000;
  // Each chunk gets its own mode name, m0 to m299999, and a final chunk repeats m0, so the tally
  // holds 300,000 names.
  for (int i = 0; i < kChunks; ++i) manifest += R"({"mode":"m)" + std::to_string(i) + R"("},)";
  manifest += R"({"mode":"m0"}],"files":[],"storage":"chunked"})";
  Result<InspectionReport> report = inspect(dir, manifest);
  ASSERT_TRUE(report.ok()) << errorName(report.error());
  // The tally keeps names in order of first appearance: m0 stays first with a count of 2, and
  // m299999 comes last with 1.
  ASSERT_EQ(report->modes.size(), size_t{kChunks});
  EXPECT_EQ(report->modes.front().name, "m0");
  EXPECT_EQ(report->modes.front().count, 2u);
  EXPECT_EQ(report->modes.back().name, "m299999");
  EXPECT_EQ(report->modes.back().count, 1u);
}

}  // namespace
}  // namespace vex
