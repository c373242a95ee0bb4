// Delimited-text containers decoded in memory: the columnar "VCV2" and
// "VCV3" and the older "VCV1" with its "CVF1" frames, the header rule, the
// rules that refuse malformed containers, and declared counts that a small
// container cannot make expensive.
#include "decode/delimited_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"

namespace vex {
namespace {

using testing::leb128;
using testing::lengthPrefixed;

// Tests of decodeStructuredDelimitedStream, which turns columnar containers into a VSOL2 stream,
// and of the header rule behind scanDelimitedRecord and splitDelimitedRecord. The test helpers
// build containers byte by byte. An entry starts with head, which writes a kind byte (0 for a
// directory, 1 for a raw file, 2 for a table in these cases), a length-prefixed path, and the mode
// and mtime varints. A VCV2 or VCV3 container lists all entries first, then one shared header and
// columns whose values run across the tables in entry order. A VCV1 container instead gives each
// table its own CVF1 frame. Expected outputs keep directories as they are and turn each table into
// a raw file holding its rebuilt text.
std::string head(uint8_t kind, std::string_view path, uint64_t mode = 420, uint64_t mtime = 0) {
  return std::string(1, static_cast<char>(kind)) + lengthPrefixed(path) + leb128(mode) + leb128(mtime);
}
// The size counts every byte of the rebuilt text, header line included: 12 for a,b\n1,2\n3,4\n.
// The rows count only data lines: 2 there.
std::string table(std::string_view path, uint64_t size, uint64_t rows) {
  return head(2, path) + leb128(size) + leb128(rows);
}
// Writes the header, then the column count, then the total rows over all tables. Each column
// follows as one length-prefixed text whose values are joined by line feeds, with no final one.
// For example, {"1\n3", "2\n4"} yields the rows 1,2 and 3,4.
std::string columns(std::string_view header, uint64_t count, uint64_t rows, const std::vector<std::string>& texts) {
  std::string out = lengthPrefixed(header) + leb128(count) + leb128(rows);
  for (const std::string& text : texts) out += lengthPrefixed(text);
  return out;
}
// Writes the rows before the column count, the reverse of the columnar section's order.
std::string cvf1(uint64_t rows, uint64_t count, std::string_view header, const std::vector<std::string>& texts) {
  std::string out = "CVF1" + leb128(rows) + leb128(count) + lengthPrefixed(header);
  for (const std::string& text : texts) out += lengthPrefixed(text);
  return out;
}
// The expected output form: a kind-1 head, a size varint, then the bytes with no further length
// prefix.
std::string vsol2File(std::string_view path, std::string_view text) {
  return head(1, path) + leb128(text.size()) + std::string(text);
}

// The limit becomes the StreamBound on the decoded stream. The budget is passed through, null
// unless a test gives one.
Result<BudgetBuffer> decode(const std::string& container, uint64_t limit = UINT64_MAX,
                            BudgetAllocator* budget = nullptr) {
  return decodeStructuredDelimitedStream(budget, container, StreamBound{limit});
}

std::string decodedText(const std::string& container) {
  auto stream = decode(container);
  EXPECT_TRUE(stream.ok()) << errorName(stream.error());
  // A failed decode records its error through the expectation and yields an empty string, so the
  // caller's comparison fails too.
  return stream ? std::string(stream->view()) : std::string();
}

TEST(DelimitedRecord, CountsFieldsByTheHeaderRule) {
  struct Case {
    std::string text;
    DelimitedDialect dialect;
    // nullopt marks a record the rule refuses. Refused cases are an empty record, an unclosed
    // quote, a quote inside an unquoted field, text after a closing quote, a CR, and a line feed
    // even inside quotes.
    std::optional<size_t> fields;
  } cases[] = {
      {",,", {',', true}, 3},
      {"a,", {',', true}, 2},
      {"a,\"b,c\"", {',', true}, 2},
      {"a,\"b,c\"", {',', false}, 3},
      {"\"x\"\"y\",z", {',', true}, 2},
      {"\"\",z", {',', true}, 2},
      {"a;b;c", {';', true}, 3},
      {"a\tb", {'\t', false}, 2},
      {"", {',', true}, std::nullopt},
      {"a,\"b", {',', true}, std::nullopt},
      {"a\"b,c", {',', true}, std::nullopt},
      {"\"a\"b,c", {',', true}, std::nullopt},
      {"a,b\r", {',', true}, std::nullopt},
      {"\"a\nb\",c", {',', true}, std::nullopt},
  };
  // With quoting on, "b,c" in quotes counts as one field; with it off, as two. Doubled quotes
  // inside a quoted field stay within that field.
  for (const Case& c : cases) EXPECT_EQ(scanDelimitedRecord(c.text, c.dialect), c.fields) << c.text;
  size_t ends[2];
  // ends receives one past the end of each field: "a,bc" gives 1 and 4.
  EXPECT_EQ(splitDelimitedRecord("a,bc", {',', true}, ends, 2), 2u);
  EXPECT_EQ(ends[0], 1u);
  EXPECT_EQ(ends[1], 4u);
  // "a,b,c" has a third field that does not fit the 2 slots, so the split is refused.
  EXPECT_EQ(splitDelimitedRecord("a,b,c", {',', true}, ends, 2), std::nullopt);
}

TEST(DelimitedDecode, WrittenExamplesRebuildTheirTables) {
  // One table: header a,b and the rows 1,2 and 3,4.
  const std::string one = "VCV2" + leb128(1) + table("t.csv", 12, 2) + columns("a,b", 2, 2, {"1\n3", "2\n4"});
  // The output keeps the entry count and holds the header line plus one line per row, each ending
  // in a line feed.
  EXPECT_EQ(decodedText(one), "VSOL2" + leb128(1) + vsol2File("t.csv", "a,b\n1,2\n3,4\n"));

  // Two tables of 1 and 2 rows under a directory share the columns.
  const std::string two = "VCV2" + leb128(3) + head(0, "d", 493, 5) + table("d/x.csv", 8, 1) + table("d/y.csv", 12, 2) +
                          columns("a,b", 2, 3, {"1\n3\n5", "2\n4\n6"});
  // Values are dealt out in entry order over the 3 total rows. x.csv takes the first row (1,2; 8
  // bytes) and y.csv the next two (3,4 and 5,6; 12 bytes). The directory passes through with mode
  // 493 and mtime 5.
  EXPECT_EQ(decodedText(two), "VSOL2" + leb128(3) + head(0, "d", 493, 5) + vsol2File("d/x.csv", "a,b\n1,2\n") +
                                  vsol2File("d/y.csv", "a,b\n3,4\n5,6\n"));

  // Quotes, doubled quotes and delimiters inside quotes stay as they are.
  const std::string quoted =
      "VCV2" + leb128(1) + table("q.csv", 25, 1) + columns("\"n\",v", 2, 1, {"\"a,b\"", "\"say \"\"hi\"\"\""});
  // Values are copied with their quotes. The 25 bytes are 6 for the header line and 19 for the
  // row.
  EXPECT_EQ(decodedText(quoted), "VSOL2" + leb128(1) + vsol2File("q.csv", "\"n\",v\n\"a,b\",\"say \"\"hi\"\"\"\n"));

  // "VCV3": a tab without quoting; the header a,"b,c counts 3 fields there.
  const std::string tabs =
      "VCV3\t" + std::string(1, '\0') + leb128(1) + table("t.tsv", 13, 2) + columns("a\t\"b", 2, 2, {"1\n3", "\"\n4"});
  // VCV3 puts a delimiter byte and a quoting byte after the magic. With a tab and quoting 0, the
  // lone quotes in the header and in a value are plain text, giving 5 + 4 + 4 = 13 bytes.
  EXPECT_EQ(decodedText(tabs), "VSOL2" + leb128(1) + vsol2File("t.tsv", "a\t\"b\n1\t\"\n3\t4\n"));
  // With a comma and quoting 0, the header a,"b,c" splits into 3 fields, so 3 columns are needed.
  // The size is 14: 8 header bytes plus 6 for 1,2,3.
  const std::string commaUnquoted =
      "VCV3," + std::string(1, '\0') + leb128(1) + table("u.csv", 14, 1) + columns("a,\"b,c\"", 3, 1, {"1", "2", "3"});
  EXPECT_EQ(decodedText(commaUnquoted), "VSOL2" + leb128(1) + vsol2File("u.csv", "a,\"b,c\"\n1,2,3\n"));

  // 256 columns are accepted; an empty value and the last value's line feeds
  // are kept.
  std::string wide;
  std::vector<std::string> values;
  // Builds 256 columns, the count the test accepts, one below the 257 that is refused. Column 0's
  // value is empty, so the row starts with a comma.
  for (int column = 0; column < 256; ++column) {
    wide += (column ? "," : "") + std::string("c");
    values.push_back(column == 0 ? "" : "v");
  }
  std::string row;
  for (int column = 0; column < 256; ++column) row += (column ? "," : "") + values[column];
  const std::string text = wide + "\n" + row + "\n";
  // The declared size is taken from the expected text itself.
  EXPECT_EQ(decodedText("VCV2" + leb128(1) + table("w.csv", text.size(), 1) + columns(wide, 256, 1, values)),
            "VSOL2" + leb128(1) + vsol2File("w.csv", text));

  // "VCV1": a raw file and a "CVF1" table.
  const std::string v1 = "VCV1" + leb128(3) + head(0, "d", 493, 1) + head(1, "d/raw.txt") + leb128(3) +
                         lengthPrefixed("hi\n") + head(2, "d/t.csv") + leb128(12) +
                         lengthPrefixed(cvf1(2, 2, "a,b", {"1\n3", "2\n4"}));
  // Each VCV1 entry carries its own bytes. The raw file declares 3 and holds a length-prefixed
  // body of 3. The table declares 12 and holds a length-prefixed CVF1 frame. The output has the
  // same shape as VCV2's.
  EXPECT_EQ(decodedText(v1), "VSOL2" + leb128(3) + head(0, "d", 493, 1) + vsol2File("d/raw.txt", "hi\n") +
                                 vsol2File("d/t.csv", "a,b\n1,2\n3,4\n"));
  // An empty VCV1 container still gives the VSOL2 magic and an entry count of 0.
  EXPECT_EQ(decodedText("VCV1" + leb128(0)), std::string("VSOL2\0", 6));
}

TEST(DelimitedDecode, RefusesMalformedContainers) {
  // A valid one-row section for the header a,b with values 1 and 2, whose text a,b\n1,2\n is 8
  // bytes. Most cases change one thing around it.
  const std::string ab = columns("a,b", 2, 1, {"1", "2"});
  struct Case {
    const char* name;
    std::string container;
    ErrorCode error;
  } cases[] = {
      {"three bytes", "VCV", ErrorCode::UnsupportedSolidStream},
      {"another magic", "VCV4" + leb128(0), ErrorCode::UnsupportedSolidStream},
      {"VCV3 of 5 bytes", "VCV3,", ErrorCode::TruncatedSolidEntry},
      {"VCV3 with a line feed delimiter", "VCV3\n" + std::string(1, '\1') + leb128(0), ErrorCode::InvalidSolidStream},
      {"VCV3 with quoting byte 2", "VCV3,\x02" + leb128(0), ErrorCode::InvalidSolidStream},
      {"an entry missing", "VCV2" + leb128(2) + table("t.csv", 8, 1), ErrorCode::TruncatedSolidEntry},
      {"a raw file in a columnar container", "VCV2" + leb128(1) + head(1, "r.txt") + leb128(1) + ab,
       ErrorCode::UnsupportedSolidEntryType},
      {"one column", "VCV2" + leb128(1) + table("t.csv", 4, 1) + columns("a", 1, 1, {"1"}),
       ErrorCode::InvalidSolidStream},
      {"257 columns", "VCV2" + leb128(1) + table("t.csv", 4, 1) + lengthPrefixed("a,b") + leb128(257),
       ErrorCode::InvalidSolidStream},
      {"an empty header", "VCV2" + leb128(1) + table("t.csv", 4, 1) + columns("", 2, 1, {"1", "2"}),
       ErrorCode::InvalidSolidStream},
      {"rows other than the tables'",
       "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a,b", 2, 2, {"1\n3", "2\n4"}),
       ErrorCode::InvalidSolidStream},
      {"a header of another field count",
       "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a,b,c", 2, 1, {"1", "2"}), ErrorCode::InvalidSolidStream},
      {"a quote inside an unquoted header field",
       "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a\"b,c", 2, 1, {"1", "2"}), ErrorCode::InvalidSolidStream},
      {"a header ending in an open quote",
       "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a,\"b", 2, 1, {"1", "2"}), ErrorCode::InvalidSolidStream},
      {"a header holding a CR", "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a,b\r", 2, 1, {"1", "2"}),
       ErrorCode::InvalidSolidStream},
      {"only directories", "VCV2" + leb128(1) + head(0, "d", 493) + columns("a,b", 2, 0, {"", ""}),
       ErrorCode::InvalidSolidStream},
      {"a column of too few values", "VCV2" + leb128(1) + table("t.csv", 12, 2) + columns("a,b", 2, 2, {"1\n3", "2"}),
       ErrorCode::TruncatedSolidFileData},
      {"a table shorter than its size", "VCV2" + leb128(1) + table("t.csv", 9, 1) + ab, ErrorCode::FileSizeMismatch},
      {"a table longer than its size", "VCV2" + leb128(1) + table("t.csv", 7, 1) + ab, ErrorCode::FileSizeMismatch},
      {"a byte after the last column", "VCV2" + leb128(1) + table("t.csv", 8, 1) + ab + "x",
       ErrorCode::TrailingSolidBytes},
      {"a column past the end", "VCV2" + leb128(1) + table("t.csv", 8, 1) + columns("a,b", 2, 1, {"1"}) + leb128(9),
       ErrorCode::TruncatedBinaryManifest},
      {"rows that overflow", "VCV2" + leb128(2) + table("a.csv", 8, UINT64_MAX) + table("b.csv", 8, 1),
       ErrorCode::Overflow},
      {"an unsafe path", "VCV2" + leb128(1) + head(0, "/etc", 493) + ab, ErrorCode::UnsafePath},
      {"a path that is not UTF-8", "VCV2" + leb128(1) + head(0, "\xC3", 493) + ab, ErrorCode::InvalidUtf8Path},
      {"VCV1 of another kind", "VCV1" + leb128(1) + head(3, "l") + leb128(1) + lengthPrefixed("t"),
       ErrorCode::UnsupportedSolidEntryType},
      {"VCV1 raw bytes other than the size", "VCV1" + leb128(1) + head(1, "r") + leb128(2) + lengthPrefixed("x"),
       ErrorCode::FileSizeMismatch},
      {"VCV1 with a frame of another magic", "VCV1" + leb128(1) + head(2, "t.csv") + leb128(8) + lengthPrefixed("CVF2"),
       ErrorCode::UnsupportedSolidStream},
      {"CVF1 without rows",
       "VCV1" + leb128(1) + head(2, "t.csv") + leb128(4) + lengthPrefixed(cvf1(0, 2, "a,b", {"", ""})),
       ErrorCode::InvalidSolidStream},
      {"CVF1 with a semicolon header",
       "VCV1" + leb128(1) + head(2, "t.csv") + leb128(8) + lengthPrefixed(cvf1(1, 2, "a;b", {"1", "2"})),
       ErrorCode::InvalidSolidStream},
      {"CVF1 with a trailing byte",
       "VCV1" + leb128(1) + head(2, "t.csv") + leb128(8) + lengthPrefixed(cvf1(1, 2, "a,b", {"1", "2"}) + "x"),
       ErrorCode::TrailingSolidBytes},
      {"CVF1 short of its size",
       "VCV1" + leb128(1) + head(2, "t.csv") + leb128(9) + lengthPrefixed(cvf1(1, 2, "a,b", {"1", "2"})),
       ErrorCode::FileSizeMismatch},
      {"VCV1 with a byte after the last entry", "VCV1" + leb128(0) + "x", ErrorCode::TrailingSolidBytes},
  };
  // Arithmetic behind some cases. "rows that overflow" adds UINT64_MAX and 1. The sizes 9 and 7
  // miss the 8 real bytes. leb128(9) announces a 9-byte column that has no bytes after it. "an
  // entry missing" declares 2 entries but holds 1. "only directories" leaves 0 rows for the
  // header.
  for (const Case& c : cases) EXPECT_EQ(decode(c.container).error(), c.error) << c.name;
}

TEST(DelimitedDecode, DeclaredCountsCostOnlyWhatTheBytesHold) {
  // Neither the rows, nor the entries, nor a size can make a small
  // container reserve memory or produce text: a budget of 64 KiB is enough
  // to refuse each of them.
  BudgetAllocator tiny(65536, 1);
  // A count no container of a few dozen bytes can back.
  const std::string huge = leb128(UINT64_MAX >> 2);
  struct Case {
    const char* name;
    std::string container;
    ErrorCode error;
  } cases[] = {
      {"rows far beyond the columns",
       "VCV2" + leb128(1) + head(2, "t.csv") + leb128(8) + huge + lengthPrefixed("a,b") + leb128(2) + huge +
           lengthPrefixed("1") + lengthPrefixed("2"),
       ErrorCode::TruncatedSolidFileData},
      {"entries far beyond the bytes", "VCV2" + huge + table("t.csv", 8, 1), ErrorCode::TruncatedSolidEntry},
      {"a size far beyond the stream's bound",
       "VCV2" + leb128(1) + table("t.csv", UINT64_MAX >> 2, 1) + columns("a,b", 2, 1, {"1", "2"}),
       ErrorCode::SolidStreamSizeMismatch},
      {"CVF1 rows far beyond its columns",
       "VCV1" + leb128(1) + head(2, "t.csv") + leb128(8) +
           lengthPrefixed("CVF1" + huge + leb128(2) + lengthPrefixed("a,b") + lengthPrefixed("1") +
                          lengthPrefixed("2")),
       ErrorCode::TruncatedSolidFileData},
  };
  // The decoded stream is bounded at 1 MiB. Each declared count is refused by checking it against
  // the bytes or the bound, not by allocating for it.
  for (const Case& c : cases) EXPECT_EQ(decode(c.container, 1 << 20, &tiny).error(), c.error) << c.name;

  // A header repeated by many empty tables is held to each table's size.
  std::string many = "VCV2" + leb128(2);
  // b.csv has 0 rows, so its text would be just the 4-byte header line a,b\n. Its declared 5 does
  // not match.
  many += table("a.csv", 8, 1) + table("b.csv", 5, 0);
  many += columns("a,b", 2, 1, {"1", "2"});
  EXPECT_EQ(decode(many).error(), ErrorCode::FileSizeMismatch);
}

}  // namespace
}  // namespace vex
