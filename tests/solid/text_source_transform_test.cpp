// The text-source transform and the "VTX1" container built from real files:
// the written examples byte for byte, what is stored unchanged, the limits
// on templates and columns, and real sources that come back byte for byte.
#include "solid/text_source_transform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/name_arena.h"
#include "decode/text_source_decode.h"
#include "pack/source_collection.h"
#include "solid/structured_text_source_stream.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/test_bytes.h"
#include "structured_build_test.h"

namespace vex {
namespace {

using testing::leb128;
using testing::TempDir;
using testing::toHex;

// Runs transformTextSource through testing::transformedBy. An empty optional means the transform
// declined the text, and the case table below checks exactly that flag.
std::optional<std::string> transformed(std::string_view text) {
  return testing::transformedBy([](auto... args) { return transformTextSource(args...); }, text);
}

// Runs decodeTextSourceFrame through testing::decodedBy. Every frame the transform accepts is
// checked against its source text with this.
std::string decoded(const std::string& frame) {
  return testing::decodedBy([](auto&&... args) { return decodeTextSourceFrame(args...); }, frame);
}

// The text is 36 bytes, 11 + 12 + 13 for its three lines, each ended by a line feed. The next test
// pins its exact frame.
const std::string kExampleText = "int a = 1;\nint b = 22;\nreturn a_b2;\n";

// The frame is fixed byte for byte both by its hex and by its length of 71. The frame must also
// decode back to the same text.
TEST(TextSourceTransform, WrittenExampleGivesItsFrame) {
  ASSERT_EQ(kExampleText.size(), 36u);
  const std::optional<std::string> frame = transformed(kExampleText);
  ASSERT_TRUE(frame);
  EXPECT_EQ(toHex(*frame),
            "5458463203020600000102030801200120" "3d20013b000102010305012001013b030405"
            "0207696e740a696e74020361" "0a620204310a3232010672657475726e0103615f62010132");
  EXPECT_EQ(frame->size(), 71u);
  EXPECT_EQ(decoded(*frame), kExampleText);
}

// Each row names a text and says whether the transform must take it. The 31-byte and 32-byte lines
// of one token mark where acceptance starts for that shape. CR LF ends, a missing final line feed,
// a NUL byte, an invalid 0xFF byte and a line with no token are all declined. Tabs, UTF-8
// sequences and DEL are kept as literal bytes.
TEST(TextSourceTransform, TakesOnlyTextsItCanHoldExactly) {
  const std::string body = "value = compute(first, second) + 42;\n";
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  } cases[] = {
      {"31 bytes", std::string(30, 'a') + "\n", false},
      {"32 bytes", std::string(31, 'a') + "\n", true},
      {"no final line feed", body + "x = 1;", false},
      {"CR LF line ends", "int a = 1;\r\nint b = 2;\r\nint c = 3;\r\n", false},
      {"a NUL byte", body + std::string("x\0y;\n", 5), false},
      {"not UTF-8", body + "s = \"\xFF\";\n", false},
      {"indented with tabs", "if (x) {\n\treturn 1;\n\t\treturn 22;\n}\n", true},
      {"UTF-8 and DEL are literal bytes", "s = \"\xC3\xA9t\xC3\xA9\"; \x7F\nt = 2;\nu = 3;\nv = 4;\n", true},
      {"no token at all", std::string(40, '-') + "\n", false},
  };
  // A case is checked for its taken flag alone when the transform declines it. A taken case must
  // also decode back to its exact text, and each failure is labelled by the row's name.
  for (const Case& c : cases) {
    const std::optional<std::string> frame = transformed(c.text);
    EXPECT_EQ(frame.has_value(), c.taken) << c.name;
    if (frame) {
      EXPECT_EQ(decoded(*frame), c.text) << c.name;
    }
  }
}

TEST(TextSourceTransform, EmptyLinesShareOneTemplate) {
  const std::string text = "alpha beta\n\n\ngamma delta\n\n";
  // The eight added line feeds bring the empty lines up to eleven, as counted in the comment
  // below.
  const std::optional<std::string> frame = transformed(text + std::string(8, '\n'));
  ASSERT_TRUE(frame);
  // Lines: two of "\x01 \x01" and eleven empty ones, two templates.
  EXPECT_EQ(frame->substr(0, 6), "TXF2" + leb128(13) + leb128(2));
  // Both 13 and 2 fit in one LEB128 byte each, so the first six bytes are the four-byte magic plus
  // those two counts. The run 11, 0, 0 must appear somewhere in the frame; its 11 matches the
  // number of empty lines.
  EXPECT_NE(frame->find(leb128(11) + leb128(0) + leb128(0)), std::string::npos);
  EXPECT_EQ(decoded(*frame), text + std::string(8, '\n'));
}

TEST(TextSourceTransform, LimitsOnTemplatesAndColumnsLeaveTheTextUnchanged) {
  // Each line "<k pluses>x" has a skeleton of its own.
  std::string text;
  for (uint64_t line = 0; line < kTextSourceMaxTemplates; ++line) {
    text += std::string(line % 200, '+') + std::string(line / 200, '-') + "x\n";
  }
  ASSERT_TRUE(transformed(text));
  // No earlier line has more than 199 pluses, so a line of 400 pluses is one template past the
  // limit. The whole text is then declined.
  EXPECT_FALSE(transformed(text + std::string(400, '+') + "x\n"));

  // Lines of 65,535 tokens (repeated so that the frame stays within its
  // size), then a line whose one token is one column too many.
  std::string line;
  // Each "t " is one token, so the line holds exactly kTextSourceMaxColumns tokens.
  for (uint64_t token = 0; token < kTextSourceMaxColumns; ++token) line += "t ";
  line += "\n";
  std::string lines;
  for (int repeat = 0; repeat < 16; ++repeat) lines += line;
  ASSERT_TRUE(transformed(lines));
  EXPECT_FALSE(transformed(lines + "x;\n"));
}

TEST(TextSourceTransform, RealSourcesComeBackByteForByte) {
  // Heavily commented headers make frames larger than the transform
  // allows; those are stored as they are.
  int taken = 0;
  // Frames the transform declines are skipped. At least three of these five headers must be taken,
  // and each taken one must decode back exactly.
  for (const char* path : {"/usr/include/stdio.h", "/usr/include/zstd.h", "/usr/include/lzma/container.h",
                           "/usr/include/c++/12/bits/stl_vector.h", "/usr/include/sodium/crypto_box.h"}) {
    const std::string text = testing::readFile(path);
    const std::optional<std::string> frame = transformed(text);
    if (!frame) continue;
    ++taken;
    EXPECT_EQ(decoded(*frame), text) << path;
  }
  EXPECT_GE(taken, 3);
}

TEST(TextSourceTransform, FrameEncoderChecksItsColumns) {
  const std::string_view columns[] = {"a"};
  const uint64_t counts[] = {1, 1};
  // Two counts are passed against a single column. The encoder rejects this mismatch with
  // InvalidTextSourceTransform.
  EXPECT_EQ(encodeTxf2Frame(nullptr, {}, {}, columns, counts).error(), ErrorCode::InvalidTextSourceTransform);
}

// build packs a collected directory with the text-source stream. Its result holds an empty
// optional when the stream does not apply. expectDigestOfRebuild decodes the container with no
// bound on its size and hands the result to the base check.
class TextSourceStreamTest : public testing::StructuredBuildTest {
 protected:
  Result<std::optional<StructuredContainerBuild>> build(const std::string& source, MetadataProfile profile) {
    return buildStructuredTextSourceStream(nullptr, io_, collect(source), profile);
  }
  void expectDigestOfRebuild(const StructuredContainerBuild& build) {
    StructuredBuildTest::expectDigestOfRebuild(
        build, decodeTextSourceStream(nullptr, build.container.view(), StreamBound{UINT64_MAX}));
  }
};

TEST_F(TextSourceStreamTest, WrittenExampleGivesItsContainer) {
  ::mkdir((dir_ / "src").c_str(), 0700);
  testing::writeFile(dir_ / "src/a.c", kExampleText);
  auto built = build(dir_ / "src", MetadataProfile::Content);
  ASSERT_TRUE(built.ok() && built->has_value());
  const std::string container(built->value().container.view());
  // The head is given with an explicit length of 27 because it holds NUL bytes that would
  // otherwise end the literal. The head plus the 71-byte frame gives the 98 bytes checked below.
  const std::string head("VTX1\x02" "\x00\x03src\xED\x03\x00" "\x02\x07src/a.c\xA4\x03\x00\x24\x47", 27);
  EXPECT_EQ(container, head + *transformed(kExampleText));
  EXPECT_EQ(container.size(), 98u);
  EXPECT_EQ(built->value().entriesLength, 63u);
  expectDigestOfRebuild(built->value());
}

TEST_F(TextSourceStreamTest, StoresOtherFilesUnchanged) {
  ::mkdir((dir_ / "t").c_str(), 0755);
  testing::writeFile(dir_ / "t/main.JS", "let value = compute(first, second);\n");
  testing::writeFile(dir_ / "t/run.sh", "#!/bin/sh\nexec program --flag value\n");
  testing::writeFile(dir_ / "t/short.py", "x = 1\n");
  testing::writeFile(dir_ / "t/data.bin", testing::randomBytes(100, 7));
  // The kinds must come out the same under each of the three metadata profiles.
  for (const MetadataProfile profile : {MetadataProfile::Exact, MetadataProfile::Seconds, MetadataProfile::Content}) {
    auto built = build(dir_ / "t", profile);
    ASSERT_TRUE(built.ok() && built->has_value());
    expectDigestOfRebuild(built->value());
    const std::string_view container = built->value().container.view();
    const auto kindOf = [&](std::string_view path) {
      // A path is found by its one-byte length followed by its bytes; the byte before that is its
      // kind. The lookup gives -1 when the path is missing or sits at offset 0, where no byte
      // precedes it.
      const size_t at = container.find(std::string(1, static_cast<char>(path.size())) + std::string(path));
      return at == std::string_view::npos || at == 0 ? -1 : container[at - 1];
    };
    // run.sh alone is expected to carry kind 2. main.JS, the 6-byte short.py and the random
    // data.bin carry 1.
    EXPECT_EQ(kindOf("t/run.sh"), 2);
    EXPECT_EQ(kindOf("t/main.JS"), 1);
    EXPECT_EQ(kindOf("t/short.py"), 1);
    EXPECT_EQ(kindOf("t/data.bin"), 1);
  }
}

// An empty tree gives no build, and neither does a lone 10-byte text. A 36-byte line of words
// makes the stream apply, and adding a symlink takes it out again.
TEST_F(TextSourceStreamTest, DoesNotApplyWithoutATransformedFile) {
  ::mkdir((dir_ / "d").c_str(), 0755);
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  testing::writeFile(dir_ / "d/notes.txt", "ten bytes\n");
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  testing::writeFile(dir_ / "d/long.txt", "a line of words that is long enough\n");
  EXPECT_TRUE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
  ASSERT_EQ(::symlink("notes.txt", (dir_ / "d/link").c_str()), 0);
  EXPECT_FALSE(build(dir_ / "d", MetadataProfile::Exact)->has_value());
}

}  // namespace
}  // namespace vex
