// The solid manifest builder: its JSON text, the flags and bytes of its binary
// form, the choice between them, and the binary form rebuilt by the reader.
#include "container/solid_manifest_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/binary_manifest.h"
#include "core/varint.h"
#include "support/archive_maker.h"

namespace vex {
namespace {

using namespace manifest_flags;

// The mode is always marked present. In Candidate's counts, kind 0 counts as a directory and kind
// 1 as a file, and only kind 1 adds its size to the content bytes.
PackedEntry entry(std::string_view path, uint8_t kind, uint64_t mode, uint64_t mtime, uint64_t size = 0) {
  PackedEntry packed;
  packed.path = path;
  packed.kind = kind;
  packed.mode = mode;
  packed.mtimeNs = mtime;
  packed.size = size;
  packed.modePresent = 1;
  return packed;
}

// A link is kind 3 with mode 0777 and mtime 9, so Candidate counts it as neither a file nor a
// directory.
PackedEntry link(std::string_view path, std::string_view target) {
  PackedEntry packed = entry(path, 3, 0777, 9);
  packed.linkTarget = target;
  return packed;
}

// A zstd candidate over `entries`, listed as "data-v1" unless `stream` says
// otherwise; counts and content bytes follow the entries.
struct Candidate {
  explicit Candidate(std::vector<PackedEntry> list, std::string_view stream = "data-v1") : entries(std::move(list)) {
    inputs.policy = "maximum";
    inputs.sourceName = "src";
    inputs.stream = stream;
    inputs.rawSize = 1000;
    // The digest bytes run 0xA0, 0xA1 and upward. Each position is distinct, so a short or shifted
    // copy shows in the hex.
    for (size_t i = 0; i < sizeof inputs.rawDigest; ++i) inputs.rawDigest[i] = static_cast<uint8_t>(0xA0 + i);
    inputs.storedSize = 400;
    inputs.frameKind = "SOLID_ZSTD_FRAME";
    inputs.payloadCodec = "zstd";
    inputs.level = 19;
    // Only data-v1 lists the entries. The JSON case shows entries-v2 writing an empty files array.
    inputs.listEntries = stream == "data-v1";
    for (const PackedEntry& packed : entries) {
      inputs.fileCount += packed.kind == 1;
      inputs.directoryCount += packed.kind == 0;
      inputs.contentBytes += packed.kind == 1 ? packed.size : 0;
    }
    // Several cases edit entries after construction and expect the encoder to see the change. So
    // inputs works from this member's storage, and a Candidate must stay where it was built while
    // its inputs are in use.
    inputs.entries = entries;
  }

  std::string json() const {
    // Both helpers record a test failure and return an empty string on error. A later comparison
    // then fails with the error name shown, instead of the code dereferencing a failed result.
    auto text = writeSolidManifestJson(nullptr, inputs);
    EXPECT_TRUE(text.ok()) << errorName(text.error());
    return text.ok() ? std::string(text->view()) : std::string();
  }
  std::string binary() const {
    auto bytes = encodeSolidBinaryManifest(nullptr, inputs);
    EXPECT_TRUE(bytes.ok()) << errorName(bytes.error());
    return bytes.ok() ? std::string(bytes->view()) : std::string();
  }

  std::vector<PackedEntry> entries;
  SolidManifestInputs inputs;
};

uint64_t flagsOf(const std::string& binary) {
  size_t cursor = 2;
  // The flags varint starts at offset 2, after the two-byte lead; the expected bytes below begin
  // with VM.
  return *readVarint(binary, cursor);
}

// The two table defaults of a compact entry table (no names, 24-byte digest).
std::pair<uint64_t, uint64_t> tableDefaults(const std::string& binary) {
  size_t cursor = 2;
  const uint64_t flags = *readVarint(binary, cursor);
  (void)*readVarint(binary, cursor);  // content bytes
  if (!(flags & kSolidOneFileOneDirectory)) cursor += 2;  // small counts: one byte each
  // Without the entries-stream flag, one more varint follows, and it is skipped unread.
  if (!(flags & kSolidEntriesStream)) (void)*readVarint(binary, cursor);
  // A brotli frame leaves out three varints that the other frames carry.
  if (!(flags & kSolidBrotliFrame)) {
    for (int i = 0; i < 3; ++i) (void)*readVarint(binary, cursor);
  }
  // Skips the 24 digest bytes that the binary form keeps.
  cursor += 24;
  if (flags & kSolidProfileStored) (void)*readVarint(binary, cursor);
  (void)*readVarint(binary, cursor);  // entry count
  // The directory default comes before the file default.
  const uint64_t directories = *readVarint(binary, cursor);
  return {directories, *readVarint(binary, cursor)};
}

std::string rebuilt(const std::string& binary) {
  // Rebuilds manifest JSON text from the binary form through the reader, so it can be compared
  // with writeSolidManifestJson's output.
  auto text = decodeBinaryManifest(nullptr, binary);
  EXPECT_TRUE(text.ok()) << errorName(text.error());
  return text.ok() ? std::string(text->view()) : std::string();
}

// The "files" array of a manifest text, as written.
std::string filesOf(const std::string& text) {
  const size_t start = text.find("\"files\":[");
  const size_t end = text.find("],\"format\"");
  // If either marker is missing, the whole text is returned. A broken comparison then fails
  // visibly instead of matching two empty strings.
  return start == std::string::npos || end == std::string::npos ? text : text.substr(start, end - start);
}

TEST(SolidManifestWriter, JsonTextOfASmallCandidate) {
  Candidate candidate({entry("src", 0, 0755, 5), entry("src/f", 1, 0600, 1, 0)});
  // Set after construction, so the expected text shows 31 instead of the default 1000.
  candidate.inputs.rawSize = 31;
  const std::string hex = testing::toHex(std::string(reinterpret_cast<const char*>(candidate.inputs.rawDigest), 32));
  // The top-level keys are in alphabetical order. The directory's 0755 is written with no mode
  // field, while the file's 0600 appears as decimal 384.
  EXPECT_EQ(candidate.json(),
            "{\"chunker\":{\"chunker\":\"solid\",\"raw_bytes\":0},\"chunks\":[],\"dictionaries\":[],"
            "\"encoder\":\"vex-kap/0.1.0\",\"files\":[{\"path\":\"src\",\"type\":\"dir\",\"mtime_ns\":5},"
            "{\"path\":\"src/f\",\"type\":\"file\",\"mode\":384,\"mtime_ns\":1,\"size\":0}],\"format\":\"VEX\","
            "\"manifest_codec\":\"auto\",\"policy\":\"maximum\",\"solid\":{\"content_bytes\":0,\"dir_count\":1,"
            "\"file_count\":1,\"mode\":\"SOLID_ZSTD_FRAME\",\"metadata_profile\":\"exact\",\"offset\":8,"
            "\"payload_codec\":\"zstd\",\"payload_zstd_level\":19,\"raw_sha256\":\"" +
                hex + "\",\"raw_size\":31,\"stored_size\":400},\"source_name\":\"src\",\"storage\":\"solid\","
                      "\"version\":1}");
  // With entries-v2 and xz, the files array stays empty. The level is written as the string 9e
  // although level is 0, and a solid_stream key names the stream.
  Candidate entries({entry("src", 0, 0755, 5)}, "entries-v2");
  entries.inputs.frameKind = "SOLID_XZ_FRAME";
  entries.inputs.payloadCodec = "xz";
  entries.inputs.level = 0;
  const std::string text = entries.json();
  EXPECT_NE(text.find("\"files\":[],\"format\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"payload_codec\":\"xz\",\"payload_xz_level\":\"9e\",\"raw_sha256\""), std::string::npos);
  EXPECT_NE(text.find(",\"solid_stream\":\"entries-v2\"},\"source_name\""), std::string::npos) << text;
}

TEST(SolidManifestWriter, FlagsOfTheTypicalForms) {
  const std::vector<PackedEntry> tree = {entry("src", 0, 0755, 5), entry("src/a", 1, 0644, 6, 3),
                                         entry("src/b", 1, 0644, 7, 4)};
  // Three entries hold one directory and two files, so the count fields are present. The next line
  // differs only in the stream.
  EXPECT_EQ(flagsOf(Candidate(tree).binary()), 0x30D1u);
  EXPECT_EQ(flagsOf(Candidate(tree, "entries-v2").binary()), 0x31D4u);
  // One directory and one file: no count fields.
  EXPECT_EQ(flagsOf(Candidate({tree[0], tree[1]}).binary()), 0x30D1u | kSolidOneFileOneDirectory);

  // A single file packed by itself.
  Candidate single({entry("report.csv", 1, 0644, 7, 10)});
  // The source name equals the single entry's path.
  single.inputs.sourceName = "report.csv";
  // The whole binary form is spelled out: the two-byte lead, the flags word, the length-prefixed
  // source name, and then the fields noted on each line.
  std::string expected = "VM";
  appendVarint(expected, 0x1F080).take();
  appendLengthPrefixed(expected, "report.csv").take();
  expected += "\x0a";          // content bytes
  expected += std::string("\x00\x00\x05\x13", 4);  // stream data-v1, frame SOLID_ZSTD_FRAME, codec zstd at offset 8, level 19
  expected += std::string(reinterpret_cast<const char*>(single.inputs.rawDigest), 16);
  expected += "\xa4\x03\x07";  // mode 0o644, mtime 7
  EXPECT_EQ(testing::toHex(single.binary()), testing::toHex(expected));
  // An mtime of 0 makes the writer use the third entry representation, which adds that flag to the
  // same word.
  single.entries[0].mtimeNs = 0;
  EXPECT_EQ(flagsOf(single.binary()), 0x1F080u | kEntryRepresentation3);

  // Brotli at quality 11 is implied by a flag.
  Candidate brotli(tree, "entries-v2");
  // A brotli frame at level 11 changes the word only by kSolidBrotliFrame.
  brotli.inputs.frameKind = "SOLID_BR_FRAME";
  brotli.inputs.payloadCodec = "br";
  brotli.inputs.level = 11;
  EXPECT_EQ(flagsOf(brotli.binary()), 0x31D4u | kSolidBrotliFrame);
}

TEST(SolidManifestWriter, TableDefaultModes) {
  Candidate usual({entry("a", 0, 0700, 1), entry("b", 0, 0700, 1), entry("c", 0, 0755, 1), entry("d", 0, 0755, 1),
                   entry("e", 1, 0600, 1, 1)});
  // With two directories at 0700 and two at 0755, the directory default is 0700. The single file's
  // 0600 becomes the file default.
  EXPECT_EQ(tableDefaults(usual.binary()), std::make_pair(uint64_t{0700}, uint64_t{0600}));
  // A sticky-bit 01777 among two 0700 directories yields the defaults 0755 and 0644.
  Candidate sticky({entry("a", 0, 0700, 1), entry("b", 0, 0700, 1), entry("c", 0, 01777, 1)});
  EXPECT_EQ(tableDefaults(sticky.binary()), std::make_pair(uint64_t{0755}, uint64_t{0644}));
  // Under the content profile the defaults are 0755 and 0644, whatever modes the entries hold.
  usual.inputs.profile = MetadataProfile::Content;
  EXPECT_EQ(tableDefaults(usual.binary()), std::make_pair(uint64_t{0755}, uint64_t{0644}));
  // Under the content profile every entry takes the defaults: presence word 0.
  const std::string text = rebuilt(usual.binary());
  EXPECT_NE(text.find("{\"path\":\"a\",\"type\":\"dir\"},{\"path\":\"b\",\"type\":\"dir\"}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"metadata_profile\":\"content\""), std::string::npos);
  // The rebuilt files array must equal the JSON writer's array under the same profile.
  EXPECT_EQ(filesOf(text), filesOf(usual.json()));
}

TEST(SolidManifestWriter, RebuiltBinaryFormMatchesTheJsonText) {
  // The times carry nonzero sub-second parts and the modes differ, so the seconds and content
  // profiles have something to drop.
  const std::vector<PackedEntry> tree = {
      entry("src", 0, 0755, 1700000000123456789), entry("src/a", 1, 0640, 1700000000123456789, 3),
      entry("src/b", 1, 0644, 1600000000000000000, 4), entry("src/c", 0, 0711, 1800000000999999999),
      entry("src/c/d", 1, 0600, 1800000001000000000, 0)};
  for (MetadataProfile profile : {MetadataProfile::Exact, MetadataProfile::Seconds, MetadataProfile::Content}) {
    Candidate candidate(tree);
    candidate.inputs.profile = profile;
    const std::string json = candidate.json();
    const std::string text = rebuilt(candidate.binary());
    // Only the files arrays are compared, since the texts differ elsewhere. For one, the rebuilt
    // digest keeps 24 bytes where the JSON form writes 32.
    EXPECT_EQ(filesOf(text), filesOf(json)) << static_cast<int>(profile);
    // The binary form keeps 24 bytes of the stream digest.
    const std::string hex = testing::toHex(std::string(reinterpret_cast<const char*>(candidate.inputs.rawDigest), 24));
    EXPECT_NE(text.find("\"raw_sha256\":\"" + hex + "\"}"), std::string::npos) << text;
    EXPECT_NE(json.find("\"raw_sha256\":\"" + hex), std::string::npos);
  }
}

TEST(SolidManifestWriter, WhenTheJsonFormIsGivenUp) {
  const std::vector<PackedEntry> plain = {entry("src", 0, 0755, 5), entry("src/a", 1, 0644, 6, 3)};
  // A link in the entries makes buildSolidManifest choose a codec whose name begins with
  // vex-binary-v1. The binary form then uses the third entry representation.
  Candidate withLink({plain[0], plain[1], link("src/l", "a")}, "entries-v2");
  auto chosen = buildSolidManifest(nullptr, withLink.inputs);
  ASSERT_TRUE(chosen.ok()) << errorName(chosen.error());
  EXPECT_EQ(chosen->codec.rfind("vex-binary-v1", 0), 0u) << chosen->codec;
  EXPECT_TRUE(flagsOf(withLink.binary()) & kEntryRepresentation3);

  // Under the seconds profile a time below one second floors to 0.
  Candidate early({entry("src", 0, 0755, 999999999), plain[1]});
  early.inputs.profile = MetadataProfile::Seconds;
  EXPECT_EQ(flagsOf(early.binary()) & (kEntryRepresentation3 | kSolidSecondsProfile),
            kEntryRepresentation3 | kSolidSecondsProfile);
  // That floored time also leaves only the binary codec.
  auto binaryOnly = buildSolidManifest(nullptr, early.inputs);
  ASSERT_TRUE(binaryOnly.ok());
  EXPECT_EQ(binaryOnly->codec.rfind("vex-binary-v1", 0), 0u);

  // Otherwise the smaller of the two best forms wins, JSON on a tie.
  for (size_t files : {1, 400}) {
    std::vector<std::string> paths;
    std::vector<PackedEntry> many = {plain[0]};
    for (size_t i = 0; i < files; ++i) paths.push_back("src/file-" + std::to_string(i));
    // Every file in one set shares the mtime 6 + paths.size() and the size 3.
    for (const std::string& path : paths) many.push_back(entry(path, 1, 0644, 6 + paths.size(), 3));
    Candidate ordinary(many);
    auto best = buildSolidManifest(nullptr, ordinary.inputs);
    ASSERT_TRUE(best.ok());
    auto text = writeSolidManifestJson(nullptr, ordinary.inputs);
    auto json = chooseJsonManifestCodec(nullptr, text->view());
    auto binaryBytes = encodeSolidBinaryManifest(nullptr, ordinary.inputs);
    auto binary = chooseBinaryManifestCodec(nullptr, *binaryBytes);
    ASSERT_TRUE(json.ok() && binary.ok());
    const ManifestCodecChoice& expected = json->bytes.size() <= binary->bytes.size() ? *json : *binary;
    EXPECT_EQ(best->codec, expected.codec) << files;
    EXPECT_EQ(best->bytes.view(), expected.bytes.view()) << files;
  }
}

// Each refusal changes a single input of a valid two-entry candidate.
TEST(SolidManifestWriter, Refusals) {
  const std::vector<PackedEntry> plain = {entry("src", 0, 0755, 5), entry("src/a", 1, 0644, 6, 3)};
  Candidate mixed(plain);
  // A single entry without a mode, among entries with modes, is refused by the binary encoder.
  mixed.entries[1].modePresent = 0;
  EXPECT_EQ(encodeSolidBinaryManifest(nullptr, mixed.inputs).error(), ErrorCode::InvalidSourceModePresence);
  Candidate frame(plain);
  frame.inputs.frameKind = "SOLID_LZ4_FRAME";
  EXPECT_EQ(encodeSolidBinaryManifest(nullptr, frame.inputs).error(), ErrorCode::UnsupportedSolidMode);
  Candidate codec(plain);
  codec.inputs.payloadCodec = "lz4";
  EXPECT_EQ(encodeSolidBinaryManifest(nullptr, codec.inputs).error(), ErrorCode::UnsupportedSolidPayloadCodec);
  // The JSON writer refuses an unknown payload codec too, with the same code.
  EXPECT_EQ(writeSolidManifestJson(nullptr, codec.inputs).error(), ErrorCode::UnsupportedSolidPayloadCodec);
  Candidate stream(plain, "data-v9");
  EXPECT_EQ(encodeSolidBinaryManifest(nullptr, stream.inputs).error(), ErrorCode::UnsupportedSolidStream);
  // Kind 2 is none of the kinds the other cases use, and the JSON writer refuses it.
  Candidate kind({entry("src", 2, 0755, 5)});
  EXPECT_EQ(writeSolidManifestJson(nullptr, kind.inputs).error(), ErrorCode::UnsupportedSourceEntry);
  Candidate utf8({entry("src\xff", 0, 0755, 5)});
  // A 0xff byte never occurs in UTF-8, so the path is refused before any form is chosen.
  EXPECT_EQ(buildSolidManifest(nullptr, utf8.inputs).error(), ErrorCode::InvalidUtf8Path);
}

}  // namespace
}  // namespace vex
