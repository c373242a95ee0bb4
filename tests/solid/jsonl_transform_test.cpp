// The JSON-lines transform and the "VJQ1" container built from real files:
// the written examples byte for byte, what is not transformable, and texts
// that come back byte for byte through the decoder.
#include "solid/jsonl_transform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/name_arena.h"
#include "decode/jqf_decode.h"
#include "decode/json_string_token.h"
#include "decode/structured_container.h"
#include "pack/source_collection.h"
#include "solid/structured_jsonl_stream.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "structured_build_test.h"

namespace vex {
namespace {

using testing::leb128;
using testing::TempDir;
using testing::toHex;

std::optional<std::string> transformed(std::string_view text) {
  return testing::transformedBy([](auto... args) { return transformJsonlText(args...); }, text);
}

std::string decoded(const std::string& frame) {
  return testing::decodedBy([](auto&&... args) { return decodeJqfFrame(args...); }, frame);
}

TEST(JsonlTransform, WrittenExamplesGiveTheirBlocks) {
  EXPECT_EQ(toHex(*transformed("{\"a\":1}\n{\"a\":22}\n")), "4a5146310202057b2261223a017d04310a3232");
  EXPECT_EQ(toHex(*transformed("{\"a\":1}\n{\"b\":2,\"a\":3}\n")),
            "4a51463302020200010205" "7b2261223a017d0003057b2262223a052c2261223a017d0100" "03310a330132");
  // One line: N = 1 and one column with one value.
  EXPECT_EQ(*transformed("{\"a\":1}\n"), "JQF1" + leb128(1) + leb128(2) + "\x05{\"a\":\x01}" + "\x01" "1");
  // The same key twice in a line goes to two columns.
  EXPECT_EQ(*transformed("{\"k\":1,\"k\":2}\n{\"k\":3,\"k\":4}\n"),
            "JQF1" + leb128(2) + leb128(3) + "\x05{\"k\":\x05,\"k\":\x01}" + "\x03" "1\n3" "\x03" "2\n4");
  // Blanks stay where they stand.
  EXPECT_EQ(*transformed("{\"a\": 1 ,\"b\":2}\n"),
            "JQF1" + leb128(1) + leb128(3) + "\x06{\"a\": \x05,\"b\":\x01}" + "\x02" "1 " "\x01" "2");
}

TEST(JsonlTransform, FindsTheFirstStringToken) {
  EXPECT_EQ(findJsonStringToken("{\"k\":"), "\"k\"");
  EXPECT_EQ(findJsonStringToken(", \"a\\\"b\" :"), "\"a\\\"b\"");
  EXPECT_EQ(findJsonStringToken("{\"k\tx\":"), "");
  EXPECT_EQ(findJsonStringToken("{\"open"), "");
  EXPECT_EQ(findJsonStringToken("}"), "");
}

TEST(JsonlTransform, RefusesTextsItCannotTakeApart) {
  const char* texts[] = {
      "",
      "{\"a\":1}",                   // no final line feed
      "{\"a\":1}\r\n",               // a carriage return anywhere
      "{\"a\":\"x\r\"}\n",
      "{\"a\":1}\n\n",                // an empty line
      "{}\n",                          // no members
      "{ }\n",
      "{\"a\":1} \n",                 // not ending with a brace
      "[1]\n",
      "{\"a\" 1}\n",                  // no colon
      "{a:1}\n",                       // an unquoted key
      "{\"a\":[1]]}\n",               // "]" at depth 0
      "{\"a\":\"x\ty\"}\n",           // a control byte in a string
      "{\"a\":1}}\n",                 // a brace that does not end the line
      "{\"a\":1,\n",
      "{\"a\":\"unterminated}\n",
      "{\"k\x01\":1}\n",
  };
  for (const char* text : texts) EXPECT_FALSE(transformed(text).has_value()) << text;
}

TEST(JsonlTransform, TextsComeBackByteForByte) {
  const std::string texts[] = {
      "{\"a\":1,}\n",                                      // a trailing comma: the last piece is ",}"
      "{\"a\":,\"b\":2}\n",                                // an empty value
      "{\"x}\":[1,{\"y\":\"]\"}]}\n",                      // brackets inside strings
      "{\"a\":tru e}\n",                                   // values are never validated
      "{\"a\":1}\n{\"b\":2}\n{\"a\":3,\"b\":4}\n{\"b\":5,\"a\":6}\n{\"a\" : 7}\n",
      "{\"ts\":\"2024-01-01T00:00:00Z\",\"n\":-1.5e+10,\"u\":\"\\u00e9\\ud83d\\ude00\",\"o\":{\"p\":[1,2,{}]},"
      "\"z\":null}\n{\"ts\":\"x\",\"n\":0,\"u\":\"\xc3\xa9\",\"o\":{},\"z\":true}\n",
      "{\"e\":\"\\\\\",\"f\":\"\\\"}\"}\n",
  };
  for (const std::string& text : texts) {
    const auto block = transformed(text);
    ASSERT_TRUE(block.has_value()) << text;
    EXPECT_EQ(decoded(*block), text);
  }
}

TEST(JsonlTransform, ShapesAndColumnsStopAt4096) {
  const auto lines = [](int distinctKeys, bool sameColumns) {
    std::string text;
    for (int i = 0; i < distinctKeys; ++i) {
      // Distinct shapes by spacing (one column) or by key (a column each).
      text += sameColumns ? "{" + std::string(static_cast<size_t>(i), ' ') + "\"k\":1}\n"
                          : "{\"k" + std::to_string(i) + "\":1}\n";
    }
    return text;
  };
  for (const bool sameColumns : {true, false}) {
    const std::string limit = lines(4096, sameColumns);
    const auto block = transformed(limit);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->substr(0, 4), "JQF3");
    EXPECT_EQ(decoded(*block), limit);
    EXPECT_FALSE(transformed(lines(4097, sameColumns)).has_value());
  }
}

TEST(JsonlTransform, ABadColumnIdIsRefusedByTheBlockWriter) {
  const std::string_view pieces[] = {"{\"a\":", "}"};
  const uint32_t columnIds[] = {1};
  const JsonlColumn columns[] = {{"1", 1}};
  JsonlShape shape{pieces, columnIds, 1};
  EXPECT_EQ(encodeJqf1Block(nullptr, shape, 1, columns).error(), ErrorCode::InvalidStructuredJsonlField);
}

// A container built from files on disk.
class StructuredJsonlBuildTest : public testing::StructuredBuildTest {
 protected:
  Result<std::optional<StructuredJsonlBuild>> build(const std::string& source, MetadataProfile profile) {
    return buildStructuredJsonlStream(nullptr, io_, collect(source), profile);
  }
  void expectDigestOfRebuild(const StructuredJsonlBuild& build) {
    StructuredBuildTest::expectDigestOfRebuild(
        build, decodeStructuredJsonlStream(nullptr, build.container.view(), StreamBound{UINT64_MAX}));
  }
};

TEST_F(StructuredJsonlBuildTest, WrittenExampleGivesItsContainer) {
  std::string text;
  for (int n = 1; n <= 4; ++n) text += "{\"level\":\"info\",\"n\":" + std::to_string(n) + "}\n";
  ASSERT_EQ(text.size(), 92u);
  testing::writeFile(dir_ / "a.jsonl", text);
  auto built = build(dir_ / "a.jsonl", MetadataProfile::Content);
  ASSERT_TRUE(built.ok() && built->has_value());
  const std::string block = *transformed(text);
  ASSERT_EQ(block.size(), 60u);
  const std::string container(built->value().container.view());
  EXPECT_EQ(container.size(), 79u);
  EXPECT_EQ(container, "VJQ1" + std::string("\x01\x02\x07" "a.jsonl" "\xA4\x03\x00\x5C\x3C", 15) + block);
  const std::string plain = "VSOL2" + std::string("\x01\x01\x07" "a.jsonl" "\xA4\x03\x00\x5C", 14) + text;
  EXPECT_EQ(built->value().entriesLength, 111u);
  EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(built->value().entriesDigest), kSha256Bytes)),
            toHex(testing::referenceSha256(plain)));
}

TEST_F(StructuredJsonlBuildTest, StoresWhatTheTransformDoesNotShrinkAsItIs) {
  ::mkdir((dir_ / "t").c_str(), 0750);
  ::mkdir((dir_ / "t/sub").c_str(), 0700);
  std::string logs;
  for (int n = 0; n < 50; ++n) logs += "{\"level\":\"info\",\"msg\":\"tick\",\"n\":" + std::to_string(n) + "}\n";
  testing::writeFile(dir_ / "t/sub/logs.jsonl", logs);
  testing::writeFile(dir_ / "t/empty.jsonl", "");
  testing::writeFile(dir_ / "t/notes.txt", "not json\n");
  testing::writeFile(dir_ / "t/one.jsonl", "{\"a\":1}\n");
  for (const MetadataProfile profile : {MetadataProfile::Exact, MetadataProfile::Seconds, MetadataProfile::Content}) {
    auto built = build(dir_ / "t", profile);
    ASSERT_TRUE(built.ok() && built->has_value());
    expectDigestOfRebuild(built->value());
    const std::string_view container = built->value().container.view();
    // Only the log file is worth a frame; the empty file is stored raw.
    const auto kindOf = [&](std::string_view path) {
      const size_t at = container.find(std::string(1, static_cast<char>(path.size())) + std::string(path));
      return at == std::string_view::npos || at == 0 ? -1 : container[at - 1];
    };
    EXPECT_EQ(kindOf("t/sub/logs.jsonl"), 2);
    EXPECT_EQ(kindOf("t/empty.jsonl"), 1);
    EXPECT_EQ(kindOf("t/one.jsonl"), 1);
    EXPECT_EQ(kindOf("t/notes.txt"), 1);
    EXPECT_EQ(kindOf("t/sub"), 0);
  }
}

TEST_F(StructuredJsonlBuildTest, DoesNotApplyWithoutAFileItShrinks) {
  ::mkdir((dir_ / "d").c_str(), 0755);
  ::mkdir((dir_ / "d/only").c_str(), 0755);
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  testing::writeFile(dir_ / "d/plain.txt", "hello\n");
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  std::string logs;
  for (int n = 0; n < 50; ++n) logs += "{\"n\":" + std::to_string(n) + "}\n";
  testing::writeFile(dir_ / "d/logs.jsonl", logs);
  EXPECT_TRUE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  ASSERT_EQ(::symlink("plain.txt", (dir_ / "d/link").c_str()), 0);
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
}

TEST(Jqf4Frame, CutsLargeTextsIntoSegmentsOnLineEnds) {
  // Lines of 1 KiB, a little over 64 MiB in all.
  const std::string line = "{\"k\":\"" + std::string(1024 - 9, 'v') + "\"}\n";
  std::string text;
  while (text.size() <= kJsonlSegmentTarget) text += line;
  auto frame = buildJqf4Frame(nullptr, text);
  ASSERT_TRUE(frame.ok() && frame->has_value());
  const std::string bytes((*frame)->view());
  EXPECT_EQ(bytes.substr(0, 5), "JQF4\x02");
  EXPECT_EQ(decoded(bytes), text);
  // Exactly 64 MiB is one bare block.
  text.resize(kJsonlSegmentTarget - kJsonlSegmentTarget % line.size());
  EXPECT_EQ(std::string((*buildJqf4Frame(nullptr, text))->view().substr(0, 4)), "JQF1");
  // A text whose only line end past 64 MiB - 1 is its last: one segment.
  std::string long_last = text.substr(0, text.size() - line.size()) + "{\"k\":\"" + std::string(4096, 'w') + "\"}\n";
  ASSERT_GT(long_last.size(), kJsonlSegmentTarget);
  EXPECT_EQ(std::string((*buildJqf4Frame(nullptr, long_last))->view().substr(0, 4)), "JQF1");
  text.append(line).push_back('\r');
  EXPECT_FALSE(buildJqf4Frame(nullptr, text)->has_value());
}

}  // namespace
}  // namespace vex
