// JQF frames decoded in memory and from a cursor: the blocks written out by
// hand field by field, the rules that refuse malformed ones, and the bound
// that keeps a small block from producing a large text.
#include "decode/jqf_decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "core/system_fd.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::TempDir;

// Appends each item with its length prefix, in order; an empty list yields an empty string, so a
// section of zero strings adds no bytes at all.
std::string strings(std::initializer_list<std::string_view> items) {
  std::string out;
  for (std::string_view item : items) out += lengthPrefixed(item);
  return out;
}

// Lays out a JQF1 block as magic, line count, piece count, the pieces, then the columns, with no
// column count written. Every well-formed case here gives one column fewer than pieces, and each
// line interleaves them: jqf1(1, {"a", "c"}, {"b"}) decodes to "abc\n".
std::string jqf1(uint64_t lines, std::initializer_list<std::string_view> pieces,
                 std::initializer_list<std::string_view> columns) {
  return "JQF1" + leb128(lines) + leb128(pieces.size()) + strings(pieces) + strings(columns);
}

// Wraps whole blocks, each length-prefixed after a block count; every nested block keeps its own
// four-byte magic, so the decoder can tell block kinds apart and refuse nested JQF4.
std::string jqf4(std::initializer_list<std::string_view> blocks) {
  return "JQF4" + leb128(blocks.size()) + strings(blocks);
}

// Holds the outcome of one decode: error is None on success, and length stays 0 unless the decode
// succeeded.
struct Decoded {
  ErrorCode error = ErrorCode::None;
  std::string text;
  uint64_t length = 0;
};

// A limit of UINT64_MAX puts no bound on the text, and a null budget leaves allocation
// unaccounted; only the bound test passes both.
Decoded decodeInMemory(const std::string& frame, uint64_t limit = UINT64_MAX, BudgetAllocator* budget = nullptr) {
  BudgetBuffer text;
  BufferTextSink sink(text);
  Result<uint64_t> length = decodeJqfFrame(budget, frame, limit, sink);
  // The sink's text is copied even on failure, so tests can check that a refused frame emitted
  // nothing.
  Decoded decoded{length.error(), std::string(text.view()), length ? *length : 0};
  // The returned length must equal the bytes the sink received, so a decoder that reports one size
  // and writes another fails here.
  if (length) {
    EXPECT_EQ(*length, text.size());
  }
  return decoded;
}

// The example texts of the format, byte for byte.
TEST(JqfDecode, WrittenExamplesRebuildTheirTexts) {
  // Each case pairs a frame with the exact text it must rebuild; the name is streamed with each
  // failure to identify the case.
  struct Case {
    const char* name;
    std::string frame;
    std::string text;
  } cases[] = {
      {"one line, two pieces", jqf1(1, {"a", "c"}, {"b"}), "abc\n"},
      {"JQF1 of two lines",
       std::string("\x4A\x51\x46\x31\x02\x02\x05\x7B\x22\x61\x22\x3A\x01\x7D\x04\x31\x0A\x32\x32", 19),
       "{\"a\":1}\n{\"a\":22}\n"},
      {"JQF3 of two shapes",
       std::string("\x4A\x51\x46\x33\x02\x02\x02\x00\x01\x02\x05\x7B\x22\x61\x22\x3A\x01\x7D\x00\x03\x05\x7B\x22\x62"
                   "\x22\x3A\x05\x2C\x22\x61\x22\x3A\x01\x7D\x01\x00\x03\x31\x0A\x33\x01\x32",
                   42),
       "{\"a\":1}\n{\"b\":2,\"a\":3}\n"},
      {"a key twice a line, one column each", jqf1(2, {"{\"k\":", ",\"k\":", "}"}, {"1\n3", "2\n4"}),
       "{\"k\":1,\"k\":2}\n{\"k\":3,\"k\":4}\n"},
      {"a key twice a line, one shared column", jqf1(2, {"{\"k\":", ",\"k\":", "}"}, {"1\n2\n3\n4", "1\n2\n3\n4"}),
       "{\"k\":1,\"k\":2}\n{\"k\":3,\"k\":4}\n"},
      {"shared columns that differ are cut on their own",
       jqf1(2, {"{\"k\":", ",\"k\":", "}"}, {"1\n2\n3\n4", "1\n2\n3\n5"}),
       "{\"k\":1,\"k\":1}\n{\"k\":2\n3\n4,\"k\":2\n3\n5}\n"},
      {"a column with more values than lines keeps them in the last",
       jqf1(2, {"[", "]"}, {"a\nb\nc"}), "[a]\n[b\nc]\n"},
      {"JQF2 of two templates",
       "JQF2" + leb128(3) + leb128(2) + leb128(0) + leb128(1) + leb128(0) + leb128(2) + strings({"a", "b"}) +
           strings({"1\n3"}) + leb128(2) + strings({"c", "d"}) + strings({"2"}),
       "a1b\nc2d\na3b\n"},
      {"JQF3 slots naming one column take turns",
       "JQF3" + leb128(2) + leb128(2) + leb128(1) + leb128(0) + leb128(1) + leb128(3) + strings({"<", ",", ">"}) +
           leb128(0) + leb128(0) + leb128(2) + strings({"(", ")"}) + leb128(0) + strings({"1\n2\n3"}),
       "<1,2>\n(3)\n"},
      {"JQF4 of two blocks", jqf4({jqf1(1, {"a", "c"}, {"b"}), jqf1(1, {"x", "z"}, {"y"})}), "abc\nxyz\n"},
  };
  // Each frame is decoded with no text bound and must succeed with its text byte for byte.
  for (const Case& c : cases) {
    const Decoded decoded = decodeInMemory(c.frame);
    EXPECT_EQ(decoded.error, ErrorCode::None) << c.name;
    EXPECT_EQ(decoded.text, c.text) << c.name;
  }
}

// Only the header; callers append one template index per line, then the templates, each a piece
// count, its pieces and its own columns.
std::string jqf2Header(uint64_t lines, uint64_t templates) { return "JQF2" + leb128(lines) + leb128(templates); }
// Columns are counted once in the header because JQF3 shapes name them by index, so one column can
// feed slots in several shapes.
std::string jqf3Header(uint64_t lines, uint64_t shapes, uint64_t columns) {
  return "JQF3" + leb128(lines) + leb128(shapes) + leb128(columns);
}

TEST(JqfDecode, MalformedFramesFailWithTheirErrors) {
  // A shape of two pieces "a" and "b" whose one slot names column 0; reused for both shapes in the
  // JQF3 cases, so a column index or line use can be made invalid while the shapes stay valid.
  const std::string oneShape = leb128(2) + strings({"a", "b"}) + leb128(0);
  struct Case {
    const char* name;
    std::string frame;
    ErrorCode error;
  } cases[] = {
      {"three bytes", "JQF", ErrorCode::UnsupportedSolidStream},
      {"unknown magic", "JQF5" + leb128(1), ErrorCode::UnsupportedSolidStream},
      {"no line count", "JQF1", ErrorCode::TruncatedVarint},
      {"an eleven-byte varint", "JQF1" + std::string(10, '\x80') + "\x01", ErrorCode::OversizedVarint},
      {"no lines", jqf1(0, {"a", "b"}, {""}), ErrorCode::InvalidSolidStream},
      {"one piece", "JQF1" + leb128(1) + leb128(1) + strings({"a"}), ErrorCode::InvalidSolidStream},
      {"a piece past the block", "JQF1" + leb128(1) + leb128(2) + leb128(9) + "ab", ErrorCode::TruncatedBinaryManifest},
      {"a byte after the last column", jqf1(1, {"a", "c"}, {"b"}) + "x", ErrorCode::TrailingSolidBytes},
      {"a column short of line feeds", jqf1(3, {"a", "c"}, {"1\n2"}), ErrorCode::TruncatedSolidFileData},
      {"JQF2 with one template", jqf2Header(1, 1) + leb128(0) + leb128(2) + strings({"a", "b", "c"}),
       ErrorCode::InvalidSolidStream},
      {"JQF2 with 4097 templates", jqf2Header(1, 4097) + leb128(0), ErrorCode::InvalidSolidStream},
      {"JQF2 template index out of range", jqf2Header(2, 2) + leb128(0) + leb128(2), ErrorCode::InvalidSolidStream},
      {"JQF2 template no line uses", jqf2Header(2, 2) + leb128(0) + leb128(0) + leb128(2) + strings({"a", "b", "1\n2"}) +
                                         leb128(2) + strings({"c", "d", "3"}),
       ErrorCode::InvalidSolidStream},
      {"JQF2 column short of values", jqf2Header(3, 2) + leb128(0) + leb128(0) + leb128(1) + leb128(2) +
                                          strings({"a", "b", "1"}) + leb128(2) + strings({"c", "d", "3"}),
       ErrorCode::TruncatedSolidFileData},
      {"JQF3 with one shape", jqf3Header(1, 1, 1) + leb128(0) + oneShape + strings({"1"}),
       ErrorCode::InvalidSolidStream},
      {"JQF3 without columns", jqf3Header(2, 2, 0), ErrorCode::InvalidSolidStream},
      {"JQF3 with 4097 columns", jqf3Header(2, 2, 4097), ErrorCode::InvalidSolidStream},
      {"JQF3 column index out of range", jqf3Header(2, 2, 1) + leb128(0) + leb128(1) + oneShape + leb128(2) +
                                             strings({"c", "d"}) + leb128(1),
       ErrorCode::InvalidSolidStream},
      {"JQF3 column no slot names", jqf3Header(2, 2, 2) + leb128(0) + leb128(1) + oneShape + oneShape +
                                        strings({"1\n2", "x"}),
       ErrorCode::InvalidSolidStream},
      {"JQF3 shape no line uses", jqf3Header(2, 2, 1) + leb128(0) + leb128(0) + oneShape + oneShape +
                                      strings({"1\n2"}),
       ErrorCode::InvalidSolidStream},
      {"JQF3 one piece", jqf3Header(2, 2, 1) + leb128(0) + leb128(1) + leb128(1) + strings({"a"}),
       ErrorCode::InvalidSolidStream},
      {"JQF4 without blocks", "JQF4" + leb128(0), ErrorCode::InvalidSolidStream},
      {"JQF4 inside JQF4", jqf4({jqf4({jqf1(1, {"a", "c"}, {"b"})})}), ErrorCode::InvalidSolidStream},
      {"JQF4 block of three bytes", jqf4({"JQF"}), ErrorCode::UnsupportedSolidStream},
      {"JQF4 block of another magic", jqf4({"VJQ1xx"}), ErrorCode::UnsupportedSolidStream},
      {"JQF4 block past the frame", "JQF4" + leb128(1) + leb128(50) + jqf1(1, {"a", "c"}, {"b"}),
       ErrorCode::TruncatedBinaryManifest},
      {"a byte after the last JQF4 block", jqf4({jqf1(1, {"a", "c"}, {"b"})}) + "x", ErrorCode::TrailingSolidBytes},
  };
  // Each case must fail with exactly its own error, not just any failure.
  for (const Case& c : cases) {
    const Decoded decoded = decodeInMemory(c.frame);
    EXPECT_EQ(decoded.error, c.error) << c.name;
  }
}

TEST(JqfDecode, TemplateAndColumnCountsReachTheirLimits) {
  // 4096 templates, one line each.
  std::string jqf2 = jqf2Header(4096, 4096);
  // Reaches the upper bound in all three counts: 4096 lines, 4096 shapes and 4096 columns, while
  // 4097 is refused in the malformed cases.
  std::string jqf3 = jqf3Header(4096, 4096, 4096);
  std::string expected;
  for (int line = 0; line < 4096; ++line) {
    // Line n uses template or shape n, so each of the 4096 is used by exactly one line and none is
    // left unused, which would be refused.
    jqf2 += leb128(line);
    jqf3 += leb128(line);
  }
  for (int shape = 0; shape < 4096; ++shape) {
    const std::string piece = std::to_string(shape);
    // Template n has two pieces, its number and ";", and its own column holding the single value
    // "v".
    jqf2 += leb128(2) + strings({piece, ";", "v"});
    // Shape n's one slot names column n, so every column is named by exactly one slot.
    jqf3 += leb128(2) + strings({piece, ";"}) + leb128(shape);
    // For shape 12 the line is "12" + "v" + ";" = "12v;\n"; both layouts must give the same 4096
    // lines.
    expected += piece + "v;\n";
  }
  // All 4096 columns are written after the shapes, each holding the one value "v".
  for (int column = 0; column < 4096; ++column) jqf3 += lengthPrefixed("v");
  EXPECT_EQ(decodeInMemory(jqf2).text, expected);
  EXPECT_EQ(decodeInMemory(jqf3).text, expected);
}

TEST(JqfDecode, TextPastTheLimitFailsBeforeAnyOfItIsProduced) {
  // Text is "{\"a\":1}\n" (8 bytes) plus "{\"a\":22}\n" (9 bytes) = 17 bytes.
  const std::string block = jqf1(2, {"{\"a\":", "}"}, {"1\n22"});  // 17 bytes of text
  // A limit equal to the text size is accepted, so the bound is inclusive.
  EXPECT_EQ(decodeInMemory(block, 17).text.size(), 17u);
  // One byte under the text size fails with FileSizeMismatch and an empty sink, so the bound is
  // checked before any line is written.
  const Decoded short16 = decodeInMemory(block, 16);
  EXPECT_EQ(short16.error, ErrorCode::FileSizeMismatch);
  EXPECT_TRUE(short16.text.empty());
  // The second block of a frame gets what the first left.
  EXPECT_EQ(decodeInMemory(jqf4({block, block}), 33).error, ErrorCode::FileSizeMismatch);

  // A block of 2 MiB that claims 12 GiB of text, under a budget of 1 MiB:
  // refused from its fields alone.
  const std::string wide(4096, 'x');
  // 2^20 - 1 line feeds split each column into 2^20 values, one per line of the 2^20 declared.
  const std::string lines((1 << 20) - 1, '\n');
  // Each line is three 4096-byte pieces plus two values, about 12 KiB, times 2^20 lines gives
  // about 12 GiB of text from roughly 2 MiB of stored columns.
  const std::string bomb =
      "JQF1" + leb128(1 << 20) + leb128(3) + strings({wide, wide, wide}) + strings({lines, lines});
  // Budget of 1 MiB figures; the block itself is held by the test string, not by this budget.
  BudgetAllocator budget(1 << 20, 1 << 20);
  // The 1 GiB limit is far under the claimed 12 GiB, so the decode must be refused from the counts
  // and piece sizes, wrapped in JQF4 to cover the nested path.
  const Decoded refused = decodeInMemory(jqf4({bomb}), uint64_t{1} << 30, &budget);
  EXPECT_EQ(refused.error, ErrorCode::FileSizeMismatch);
  EXPECT_TRUE(refused.text.empty());
  // The peak stays under 1 MiB, so the refusal happens before any text buffer grows toward the
  // claimed size.
  EXPECT_LT(budget.memoryPeak(), uint64_t{1} << 20);
}

class JqfFromCursor : public ::testing::Test {
 protected:
  // Decodes `frame` placed between a prefix and a suffix in a file.
  Decoded decodeAt(const std::string& frame, uint64_t frameLength, uint64_t regionEnd = UINT64_MAX) {
    // Frame bytes start at file offset 4 and "tail" follows, so a decoder that reads past the
    // frame meets real bytes instead of the end of file.
    const std::string bytes = "head" + frame + "tail";
    testing::writeFile(dir_ / "f", bytes);
    SystemFd fd(io_, ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    // By default the region ends exactly at the frame end; a larger regionEnd lets the region take
    // in "tail", so frameLength alone must bound the frame.
    const uint64_t end = regionEnd == UINT64_MAX ? 4 + frame.size() : regionEnd;
    // Opens a cursor over [4, end) with no budget; take() assumes the open succeeds.
    SolidCursor cursor = SolidCursor::open(nullptr, io_, fd.get(), 4, end).take();
    BudgetBuffer text;
    BufferTextSink sink(text);
    // frameLength can differ from frame.size(), letting tests declare a frame longer or shorter
    // than its bytes.
    Result<uint64_t> length = decodeJqfFromCursor(nullptr, cursor, frameLength, UINT64_MAX, sink);
    // The decode must leave the region end as it was.
    EXPECT_EQ(cursor.end(), end);
    if (length) {
      // On success the cursor sits exactly after frameLength bytes, having consumed nothing of the
      // tail.
      EXPECT_EQ(cursor.position(), 4 + frameLength);
    }
    return Decoded{length.error(), std::string(text.view()), length ? *length : 0};
  }

  // Holds the file written by each decodeAt call, rewritten every call.
  TempDir dir_;
  const SystemIo io_ = SystemIo::posix();
};

// The cursor decoder must match the in-memory one in error, text and length, for a single block
// and a JQF4 of two.
TEST_F(JqfFromCursor, GivesTheTextOfTheInMemoryDecoder) {
  const std::string frames[] = {
      jqf1(2, {"{\"a\":", "}"}, {"1\n22"}),
      jqf4({jqf1(1, {"a", "c"}, {"b"}), jqf1(2, {"x", "z"}, {"y\ny"})}),
  };
  for (const std::string& frame : frames) {
    const Decoded streamed = decodeAt(frame, frame.size());
    EXPECT_EQ(streamed.error, ErrorCode::None);
    // Compares against the in-memory decoder rather than fixed text, so the two paths cannot drift
    // apart.
    EXPECT_EQ(streamed.text, decodeInMemory(frame).text);
    EXPECT_EQ(streamed.length, streamed.text.size());
  }
}

TEST_F(JqfFromCursor, RefusesFramesThatDoNotFitTheirRegion) {
  const std::string frame = jqf4({jqf1(1, {"a", "c"}, {"b"})});
  // A frame length one byte past the region fails with TruncatedSolidEntry, where the in-memory
  // decoder reports a block past its frame as TruncatedBinaryManifest.
  EXPECT_EQ(decodeAt(frame, frame.size() + 1).error, ErrorCode::TruncatedSolidEntry);
  // Three bytes cannot hold the four-byte magic, so the frame is refused as unsupported rather
  // than truncated.
  EXPECT_EQ(decodeAt("JQF", 3).error, ErrorCode::UnsupportedSolidStream);
  EXPECT_EQ(decodeAt("XQF1", 4).error, ErrorCode::UnsupportedSolidStream);
  // A block that claims more than its frame holds, within a larger region.
  const std::string overlong = "JQF4" + leb128(1) + leb128(40) + jqf1(1, {"a", "c"}, {"b"});
  // The region end here equals the file end, covering "tail" too, yet the block's claimed 40 bytes
  // run past frameLength, so the frame length, not the region, bounds each block.
  EXPECT_EQ(decodeAt(overlong, overlong.size(), overlong.size() + 8).error, ErrorCode::TruncatedSolidEntry);
  // The extra byte is inside the declared frame length, so it is a trailing byte rather than a
  // truncation.
  EXPECT_EQ(decodeAt(frame + "x", frame.size() + 1).error, ErrorCode::TrailingSolidBytes);
  // Inner JQF4 is 4 + 1 + 1 + 4 = 10 bytes and the outer 4 + 1 + 1 + 10 = 16, the whole frame; the
  // nesting itself is refused.
  EXPECT_EQ(decodeAt(jqf4({jqf4({"JQF1"})}), 16).error, ErrorCode::InvalidSolidStream);
}

}  // namespace
}  // namespace vex
