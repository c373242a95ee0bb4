// Text-source frames and "VTX1" containers decoded in memory: the written
// examples byte for byte, the rules that refuse malformed frames, and counts
// that a small frame cannot make expensive.
#include "decode/text_source_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"

namespace vex {
namespace {

using testing::leb128;
using testing::lengthPrefixed;

// Bytes written as hexadecimal pairs, blanks between them ignored.
std::string hexBytes(std::string_view hex) {
  // Each position that is not a space or comma takes exactly two characters, read as base 16, so
  // "54 58" gives the bytes 0x54 and 0x58. Commas are skipped like spaces, which lets the
  // container below group its fields.
  std::string out;
  for (size_t at = 0; at < hex.size();) {
    if (hex[at] == ' ' || hex[at] == ',') {
      ++at;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    at += 2;
  }
  return out;
}

// Holds the error code and the text the sink collected, kept even on failure so a test can check
// that nothing was produced.
struct Decoded {
  ErrorCode error = ErrorCode::None;
  std::string text;
};

// The decoder writes into a BudgetBuffer through a BufferTextSink. limit is the largest text the
// caller accepts, and budget, when given, limits the memory the decoder may take.
Decoded decodeFrame(const std::string& frame, uint64_t limit = UINT64_MAX, BudgetAllocator* budget = nullptr) {
  BudgetBuffer text;
  BufferTextSink sink(text);
  Result<uint64_t> length = decodeTextSourceFrame(budget, frame, limit, sink);
  // On success the returned length must equal the bytes the sink received, so a count that drifts
  // from the output fails every success case.
  if (length) {
    EXPECT_EQ(*length, text.size());
  }
  // The view is copied into a std::string so the text outlives the local BudgetBuffer.
  return Decoded{length.error(), std::string(text.view())};
}

// "TXF2" of its fields: line ids, templates (use count, skeleton, slot
// columns) and columns (value count, text).
struct Template {
  // uses is the number of lines declared to name this template. The skeleton holds literal text
  // with a \x01 byte for each slot, and columns gives, for each slot in order, the index of the
  // column that fills it.
  uint64_t uses;
  std::string skeleton;
  std::vector<uint64_t> columns;
};
struct Column {
  // values is how many values the column holds. text joins them with line feeds, and the last
  // value keeps any line feeds that follow, as in "p\nq".
  uint64_t values;
  std::string text;
};
// The frame is the magic and then the line, template and column counts as LEB128. Each line is a
// template index. Each template writes its uses, its slot count, its length-prefixed skeleton and
// then its slot column indices. Each column writes its value count and its length-prefixed text.
// The counts come from the vectors, so frames whose header counts disagree with their contents are
// built by hand.
std::string txf2(const std::vector<uint64_t>& lines, const std::vector<Template>& templates,
                 const std::vector<Column>& columns) {
  std::string frame = "TXF2" + leb128(lines.size()) + leb128(templates.size()) + leb128(columns.size());
  for (uint64_t id : lines) frame += leb128(id);
  for (const Template& line : templates) {
    frame += leb128(line.uses) + leb128(line.columns.size()) + lengthPrefixed(line.skeleton);
    for (uint64_t column : line.columns) frame += leb128(column);
  }
  for (const Column& column : columns) frame += leb128(column.values) + lengthPrefixed(column.text);
  return frame;
}

// A token count, a skeleton whose \x01 bytes take the tokens in order, and the tokens joined by
// line feeds. Unlike txf2 it adds no line feed of its own.
std::string txf1(uint64_t tokens, std::string_view skeleton, std::string_view values) {
  return "TXF1" + leb128(tokens) + lengthPrefixed(skeleton) + lengthPrefixed(values);
}

const std::string kExampleText = "int a = 1;\nint b = 22;\nreturn a_b2;\n";
// The frame is written as fixed bytes rather than built with txf2, so the decoder is held to a
// layout that does not depend on the helper.
const std::string kExampleFrame = hexBytes(
    "54 58 46 32 03 02 06 00 00 01 02 03 08 01 20 01 20 3D 20 01 3B 00 01 02 01 03 05 01 20 01 01 3B 03 04 05 02 07 69"
    " 6E 74 0A 69 6E 74 02 03 61 0A 62 02 04 31 0A 32 32 01 06 72 65 74 75 72 6E 01 03 61 5F 62 01 01 32");

TEST(TextSourceDecode, WrittenExamplesRebuildTheirTexts) {
  // 71 bytes; a slip in the hex above shows up here first.
  ASSERT_EQ(kExampleFrame.size(), 71u);
  // Example: in "values split at line feeds" the one template is used twice and its column holds
  // "x\ny", so each use takes the next value, giving "x;" and "y;", each closed by a line feed. In
  // the last TXF1 case three slots take "a", "b" and then everything left, "c\nd", giving
  // "a+b=c\nd".
  struct Case {
    const char* name;
    std::string frame;
    std::string text;
  } cases[] = {
      {"the three-line source", kExampleFrame, kExampleText},
      {"one slot", txf2({0}, {{1, "a\x01", {0}}}, {{1, "b"}}), "ab\n"},
      {"values split at line feeds", txf2({0, 0}, {{2, "\x01;", {0}}}, {{2, "x\ny"}}), "x;\ny;\n"},
      {"the last value keeps its line feeds", txf2({0}, {{1, "\x01", {0}}}, {{1, "p\nq"}}), "p\nq\n"},
      {"empty lines share an empty template", txf2({0, 1, 1}, {{1, "\x01", {0}}, {2, "", {}}}, {{1, "t"}}), "t\n\n\n"},
      {"a column no slot names is empty", txf2({0}, {{1, "x", {}}}, {{0, ""}}), "x\n"},
      {"TXF1 without tokens", txf1(0, "abc", ""), "abc"},
      {"TXF1 tokens in order, the last to the end", txf1(3, "\x01+\x01=\x01", "a\nb\nc\nd"), "a+b=c\nd"},
  };
  for (const Case& c : cases) {
    const Decoded decoded = decodeFrame(c.frame);
    // errorName puts the failing code in the message, next to the case name.
    EXPECT_EQ(decoded.error, ErrorCode::None) << c.name << ": " << errorName(decoded.error);
    EXPECT_EQ(decoded.text, c.text) << c.name;
  }
}

TEST(TextSourceDecode, RefusesMalformedFrames) {
  // Frames with header counts or lengths that txf2 cannot produce are spelled out. In "a skeleton
  // past the frame", one line and one template with uses 1 and no slots declare a 9-byte skeleton,
  // but only "ab" follows.
  struct Case {
    const char* name;
    std::string frame;
    ErrorCode error;
  } cases[] = {
      {"three bytes", "TXF", ErrorCode::UnsupportedTextSourceTransform},
      {"another magic", "TXF3" + leb128(0), ErrorCode::UnsupportedTextSourceTransform},
      {"no templates", txf2({}, {}, {}), ErrorCode::InvalidSolidStream},
      {"no lines", "TXF2" + leb128(0) + leb128(1) + leb128(0), ErrorCode::InvalidSolidStream},
      {"K = 0 with a line", "TXF2" + leb128(1) + leb128(0) + leb128(0) + leb128(0), ErrorCode::InvalidSolidStream},
      {"a line id past the templates", txf2({1}, {{1, "x", {}}}, {}), ErrorCode::InvalidSolidStream},
      {"a slot column past the columns", txf2({0}, {{1, "\x01", {1}}}, {{1, "v"}}), ErrorCode::InvalidSolidStream},
      {"a skeleton past the frame",
       "TXF2" + leb128(1) + leb128(1) + leb128(0) + leb128(0) + leb128(1) + leb128(0) + leb128(9) + "ab",
       ErrorCode::TruncatedBinaryManifest},
      {"slots the skeleton lacks", txf2({0}, {{1, "x\x01", {0, 0}}}, {{2, "v\nw"}}),
       ErrorCode::TextSourceTokenCountMismatch},
      {"a skeleton with more slots than declared", txf2({0}, {{1, "\x01\x01", {0}}}, {{1, "v"}}),
       ErrorCode::TextSourceTokenCountMismatch},
      {"an empty column with text", txf2({0}, {{1, "x", {}}}, {{0, "v"}}), ErrorCode::TextSourceTokenCountMismatch},
      {"two values without their line feed", txf2({0, 0}, {{2, "\x01", {0}}}, {{2, "xy"}}),
       ErrorCode::TruncatedTextSourceTokens},
      {"a byte after the last column", txf2({0}, {{1, "x", {}}}, {}) + "!", ErrorCode::TrailingTextSourceBytes},
      {"a template used more often than declared", txf2({0, 0}, {{1, "x", {}}}, {}),
       ErrorCode::TextSourceTokenCountMismatch},
      {"a column with values left over", txf2({0}, {{1, "\x01", {0}}}, {{2, "a\nb"}}),
       ErrorCode::TextSourceTokenCountMismatch},
      {"a column that runs out", txf2({0, 0}, {{2, "\x01", {0}}}, {{1, "a"}}), ErrorCode::TextSourceTokenCountMismatch},
      {"TXF1 with one placeholder too many", txf1(1, "\x01\x01", "a"), ErrorCode::TextSourceTokenCountMismatch},
      {"TXF1 with a token left over", txf1(2, "\x01", "a\nb"), ErrorCode::TextSourceTokenCountMismatch},
      {"TXF1 without tokens but with token text", txf1(0, "abc", "x"), ErrorCode::TextSourceTokenCountMismatch},
      {"TXF1 tokens without their line feed", txf1(3, "\x01\x01\x01", "ab"), ErrorCode::TruncatedTextSourceTokens},
      {"TXF1 with a trailing byte", txf1(0, "a", "") + "x", ErrorCode::TrailingTextSourceBytes},
      {"TXF1 tokens past the frame", "TXF1" + leb128(1) + lengthPrefixed("\x01") + leb128(5) + "ab",
       ErrorCode::TruncatedBinaryManifest},
      {"a cut varint", "TXF2" + std::string(1, '\x80'), ErrorCode::TruncatedVarint},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeFrame(c.frame).error, c.error) << c.name;
}

TEST(TextSourceDecode, SmallFramesNeverCostLargeTexts) {
  // One short line used by a million lines is a text of a million bytes:
  // refused by the caller's size before any of it is produced.
  const std::string repeated = txf2(std::vector<uint64_t>(1000000, 0), {{1000000, "", {}}}, {});
  // A 1 MiB budget for the decoder.
  BudgetAllocator budget(1 << 20, 1);
  // The million lines, each closed by a line feed, make 1000000 bytes. A limit of 999999 is
  // refused with FileSizeMismatch while the sink is still empty.
  const Decoded small = decodeFrame(repeated, 999999, &budget);
  EXPECT_EQ(small.error, ErrorCode::FileSizeMismatch);
  EXPECT_TRUE(small.text.empty());
  // At exactly 1000000, with no budget, the same frame decodes in full.
  EXPECT_EQ(decodeFrame(repeated, 1000000).text.size(), 1000000u);

  // Counts far beyond the bytes that follow fail on the bytes, within a
  // budget of a few kilobytes.
  BudgetAllocator tiny(4096, 1);
  // 2^63 - 1 as LEB128: a few bytes that declare far more entries than any 4096-byte budget could
  // hold.
  const std::string huge = leb128(UINT64_MAX >> 1);
  // The four frames put that count in the header counts, in a template's slot count, in a column's
  // value count and in a TXF1 token count.
  for (const std::string& frame :
       {"TXF2" + huge + huge + huge + leb128(0), "TXF2" + leb128(1) + leb128(1) + huge + leb128(0) + leb128(1) + huge,
        "TXF2" + leb128(1) + leb128(1) + leb128(1) + leb128(0) + leb128(1) + leb128(1) + lengthPrefixed("\x01") +
            leb128(0) + huge + lengthPrefixed("a\nb"),
        "TXF1" + huge + lengthPrefixed("\x01\x01") + lengthPrefixed("a")}) {
    // An error other than OutOfMemory shows that the count was checked against the bytes left, not
    // used to reserve space.
    const ErrorCode error = decodeFrame(frame, UINT64_MAX, &tiny).error;
    EXPECT_NE(error, ErrorCode::None);
    EXPECT_NE(error, ErrorCode::OutOfMemory);
  }
}

// A "VTX1" container of its entries.
std::string entry(uint8_t kind, std::string_view path, uint64_t mode, uint64_t mtime) {
  // A kind byte, the length-prefixed path, then mode and mtime as LEB128. Kind 1 carries stored
  // bytes and kind 2 a text-source frame, as the mixed container below shows.
  return std::string(1, static_cast<char>(kind)) + lengthPrefixed(path) + leb128(mode) + leb128(mtime);
}

Result<BudgetBuffer> decodeStream(const std::string& container, uint64_t limit = UINT64_MAX) {
  // No budget is given. limit becomes the StreamBound, the largest output stream accepted.
  return decodeTextSourceStream(nullptr, container, StreamBound{limit});
}

TEST(TextSourceStream, WrittenContainerRebuildsItsEntriesStream) {
  const std::string container =
      hexBytes("56 54 58 31 02, 00 03 73 72 63 ED 03 00, 02 07 73 72 63 2F 61 2E 63 A4 03 00 24 47") + kExampleFrame;
  // 27 bytes of header and entries, then the 71-byte frame.
  ASSERT_EQ(container.size(), 98u);
  auto stream = decodeStream(container);
  ASSERT_TRUE(stream.ok()) << errorName(stream.error());
  const std::string expected =
      "VSOL2" + hexBytes("02 00 03 73 72 63 ED 03 00 01 07 73 72 63 2F 61 2E 63 A4 03 00 24") + kExampleText;
  // 5 bytes of magic, 22 bytes of entry fields and the 36-byte example text (11 + 12 + 13).
  EXPECT_EQ(expected.size(), 63u);
  EXPECT_EQ(std::string(stream->view()), expected);
  // Exactly that size is enough; one byte less is not.
  EXPECT_TRUE(decodeStream(container, 63).ok());
  // The limit covers the whole output stream, so 62 is one byte short of the 63 produced.
  EXPECT_EQ(decodeStream(container, 62).error(), ErrorCode::SolidStreamSizeMismatch);

  // Zero entries give the new magic and a zero count. The explicit length keeps the NUL the
  // literal would otherwise end at.
  EXPECT_EQ(std::string(decodeStream("VTX1" + leb128(0))->view()), std::string("VSOL2\0", 6));
  // A file stored as it is, and one whose frame is a "TXF1".
  const std::string mixed = "VTX1" + leb128(2) + entry(1, "n.txt", 420, 7) + leb128(3) + lengthPrefixed("hi\n") +
                            entry(2, "t.c", 420, 9) + leb128(2) + lengthPrefixed(txf1(1, "\x01;", "x"));
  // The stored file keeps its size 3 but loses the length prefix of its bytes. The frame entry
  // changes from kind 2 to kind 1, and its TXF1 frame becomes the 2-byte text "x;", matching its
  // size.
  EXPECT_EQ(std::string(decodeStream(mixed)->view()), "VSOL2" + leb128(2) + entry(1, "n.txt", 420, 7) + leb128(3) +
                                                          "hi\n" + entry(1, "t.c", 420, 9) + leb128(2) + "x;");
}

TEST(TextSourceStream, RefusesMalformedContainers) {
  // A complete kind-2 entry whose frame yields "ab\n", 3 bytes, matching its declared size.
  const std::string one =
      entry(2, "a.c", 420, 0) + leb128(3) + lengthPrefixed(txf2({0}, {{1, "a\x01", {0}}}, {{1, "b"}}));
  // Example: the size checks reuse that frame, which makes 3 bytes, with a declared size of 4 or
  // 2, and both are FileSizeMismatch. "a frame past the end" declares a 90-byte frame with only 4
  // bytes after it.
  struct Case {
    const char* name;
    std::string container;
    ErrorCode error;
  } cases[] = {
      {"three bytes", "VTX", ErrorCode::UnsupportedSolidStream},
      {"another magic", "VJQ1" + leb128(0), ErrorCode::UnsupportedSolidStream},
      {"an entry missing", "VTX1" + leb128(2) + one, ErrorCode::TruncatedSolidEntry},
      {"a symbolic link", "VTX1" + leb128(1) + entry(3, "l", 0777, 0) + leb128(1) + lengthPrefixed("t"),
       ErrorCode::UnsupportedSolidEntryType},
      {"a frame of 3 bytes", "VTX1" + leb128(1) + entry(2, "a.c", 420, 0) + leb128(3) + lengthPrefixed("TXF"),
       ErrorCode::UnsupportedTextSourceTransform},
      {"a frame with a trailing byte",
       "VTX1" + leb128(1) + entry(2, "a.c", 420, 0) + leb128(2) + lengthPrefixed(txf2({0}, {{1, "x", {}}}, {}) + "!"),
       ErrorCode::TrailingTextSourceBytes},
      {"a text shorter than its size",
       "VTX1" + leb128(1) + entry(2, "a.c", 420, 0) + leb128(4) +
           lengthPrefixed(txf2({0}, {{1, "a\x01", {0}}}, {{1, "b"}})),
       ErrorCode::FileSizeMismatch},
      {"a text longer than its size",
       "VTX1" + leb128(1) + entry(2, "a.c", 420, 0) + leb128(2) +
           lengthPrefixed(txf2({0}, {{1, "a\x01", {0}}}, {{1, "b"}})),
       ErrorCode::FileSizeMismatch},
      {"stored bytes other than the size", "VTX1" + leb128(1) + entry(1, "a", 420, 0) + leb128(2) + lengthPrefixed("x"),
       ErrorCode::FileSizeMismatch},
      {"a frame past the end", "VTX1" + leb128(1) + entry(2, "a.c", 420, 0) + leb128(3) + leb128(90) + "TXF2",
       ErrorCode::TruncatedBinaryManifest},
      {"an unsafe path", "VTX1" + leb128(1) + entry(0, "../x", 493, 0), ErrorCode::UnsafePath},
      {"a path that is not UTF-8", "VTX1" + leb128(1) + entry(0, "\xFF", 493, 0), ErrorCode::InvalidUtf8Path},
      {"a byte after the last entry", "VTX1" + leb128(1) + one + "x", ErrorCode::TrailingSolidBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeStream(c.container).error(), c.error) << c.name;
}

}  // namespace
}  // namespace vex
