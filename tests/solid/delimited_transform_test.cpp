// The delimited-text transform built from real files: the written example
// byte for byte, the dialects and their endings, what makes the
// representation not apply, and tables that come back byte for byte.
#include "solid/delimited_transform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/name_arena.h"
#include "decode/delimited_decode.h"
#include "pack/source_collection.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "structured_build_test.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::TempDir;
using testing::toHex;

// Tests the columnar representation of delimited text that is built from a directory tree. build()
// collects a source with the fixture and asks for a structured build, which either fails, declines
// with an empty optional, or yields a container. The tests pin the exact bytes of a small example.
// They check that tables sharing one header put their rows together column by column, that each
// dialect takes only its own file endings, and which texts are declined. Every built container is
// decoded again and its rebuild is checked by the base fixture.
constexpr DelimitedDialect kComma{',', true};
constexpr DelimitedDialect kSemicolon{';', true};
constexpr DelimitedDialect kTab{'\t', false};
constexpr DelimitedDialect kPipe{'|', false};

class DelimitedTransformTest : public testing::StructuredBuildTest {
 protected:
  // An error and a declined build are kept apart: the outer Result fails only on an error, while
  // an empty optional means the representation does not apply.
  Result<std::optional<StructuredContainerBuild>> build(const std::string& source, DelimitedDialect dialect,
                                                        MetadataProfile profile = MetadataProfile::Exact) {
    return buildStructuredDelimitedStream(nullptr, io_, collect(source), profile, dialect);
  }
  // Counts an error as a test failure, then returns true only for a build that produced a
  // container.
  bool applies(const std::string& source, DelimitedDialect dialect) {
    auto built = build(source, dialect);
    EXPECT_TRUE(built.ok()) << errorName(built.error());
    return built.ok() && built->has_value();
  }
  std::string expectDigestOfRebuild(const StructuredContainerBuild& build) {
    // Decodes the whole container with no bound on the stream and returns what the base check
    // returns, which the written example compares with a whole solid stream.
    return StructuredBuildTest::expectDigestOfRebuild(
        build, decodeStructuredDelimitedStream(nullptr, build.container.view(), StreamBound{UINT64_MAX}));
  }
};

TEST_F(DelimitedTransformTest, WrittenExampleGivesItsStream) {
  ::mkdir((dir_ / "d").c_str(), 0700);
  // The text is 37 bytes long: 11 for the header and 26 for the three data rows, and the container
  // records that length after the two entries.
  const std::string text = "name,value\nalpha,1\nbeta,22\ngamma,333\n";
  testing::writeFile(dir_ / "d/t.csv", text);
  auto built = build(dir_ / "d", kComma, MetadataProfile::Content);
  ASSERT_TRUE(built.ok() && built->has_value());
  // Each column is stored as its values joined by line feeds, so three rows give
  // "alpha\nbeta\ngamma" and "1\n22\n333", after the header, which is kept whole as one
  // length-prefixed string.
  const std::string expected = "VCV2" + leb128(2) + std::string("\x00\x01" "d\xED\x03\x00", 6) +
                               std::string("\x02\x07" "d/t.csv\xA4\x03\x00", 12) + leb128(text.size()) + leb128(3) +
                               lengthPrefixed("name,value") + leb128(2) + leb128(3) +
                               lengthPrefixed("alpha\nbeta\ngamma") + lengthPrefixed("1\n22\n333");
  EXPECT_EQ(std::string(built->value().container.view()), expected);
  // The rebuild gives the tree's ordinary solid stream, with the same two entries followed by the
  // file's 37 bytes whole instead of columns.
  EXPECT_EQ(expectDigestOfRebuild(built->value()), "VSOL2" + leb128(2) + std::string("\x00\x01" "d\xED\x03\x00", 6) +
                                                       std::string("\x01\x07" "d/t.csv\xA4\x03\x00", 12) +
                                                       leb128(text.size()) + text);
}

TEST_F(DelimitedTransformTest, TablesShareTheColumnsAndComeBackByteForByte) {
  ::mkdir((dir_ / "t").c_str(), 0755);
  ::mkdir((dir_ / "t/sub").c_str(), 0750);
  // A quoted header field that holds a comma; the rows add doubled quotes and empty fields, and
  // all of them must come back byte for byte.
  const std::string header = "id,\"name, full\",note,empty\n";
  testing::writeFile(dir_ / "t/a.csv", header + "1,\"Smith, J\",\"said \"\"hi\"\"\",\n2,x,,\n");
  testing::writeFile(dir_ / "t/sub/b.csv", header + "3,\"\",plain,\"\"\n");
  for (const MetadataProfile profile : {MetadataProfile::Exact, MetadataProfile::Seconds, MetadataProfile::Content}) {
    auto built = build(dir_ / "t", kComma, profile);
    ASSERT_TRUE(built.ok() && built->has_value());
    const std::string container(built->value().container.view());
    // The second table's rows follow the first's in every column, quotes
    // and all.
    EXPECT_NE(container.find(lengthPrefixed("\"Smith, J\"\nx\n\"\"")), std::string::npos);
    // The last column: a.csv's two rows leave it empty and b.csv's row holds two quote characters,
    // giving two empty values and then the quoted empty one.
    EXPECT_NE(container.find(lengthPrefixed("\n\n\"\"")), std::string::npos);
    expectDigestOfRebuild(built->value());
  }
  // A header that differs makes the representation not apply.
  testing::writeFile(dir_ / "t/c.csv", "id,other,note,empty\n4,y,z,w\n");
  // One table whose header differs is enough for the whole tree to be declined.
  EXPECT_FALSE(applies(dir_ / "t", kComma));
}

TEST_F(DelimitedTransformTest, DialectsTakeTheirEndingsOnly) {
  const auto tree = [&](const std::string& name, const std::string& text) {
    const std::string root = dir_ / name;
    ::mkdir(root.c_str(), 0755);
    testing::writeFile(root + "/" + name, text);
    return root;
  };
  // The ending picks the dialect: .scsv, .tsv and .psv apply only under semicolon, tab and pipe. A
  // .csv split by semicolons applies under semicolon but not under comma, where its header is a
  // single field.
  const std::string semicolons = tree("s.scsv", "aa;bb;cc\n11;22;33\n44;55;66\n77;88;99\n");
  // Quote characters inside tab fields do not stop the tab dialect, although a stray quote makes
  // the comma dialect decline.
  const std::string tabs = tree("t.tsv", "aa\tbb\"\tcc\n11\t\"22\t33\n44\t55\t66\n77\t88\t99\n");
  const std::string pipes = tree("p.psv", "aa|bb|cc\n11|22|33\n44|55|66\n77|88|99\n");
  const std::string semicolonCsv = tree("s.csv", "aa;bb;cc\n11;22;33\n44;55;66\n77;88;99\n");
  const std::string mixed = tree("m.csv", "aa,bb,cc\n11,22,33\n44,55,66\n77,88,99\n");
  // A non-table text file of more than 32 bytes beside the table makes the tree decline under
  // every dialect.
  testing::writeFile(mixed + "/notes.txt", "a note of more than thirty-two bytes\n");
  struct Case {
    const std::string& source;
    bool comma, semicolon, tab, pipe;
  } cases[] = {
      {semicolons, false, true, false, false},
      {tabs, false, false, true, false},
      {pipes, false, false, false, true},
      {semicolonCsv, false, true, false, false},
      {mixed, false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(applies(c.source, kComma), c.comma) << c.source;
    EXPECT_EQ(applies(c.source, kSemicolon), c.semicolon) << c.source;
    EXPECT_EQ(applies(c.source, kTab), c.tab) << c.source;
    EXPECT_EQ(applies(c.source, kPipe), c.pipe) << c.source;
  }
  auto built = build(tabs, kTab);
  ASSERT_TRUE(built.ok() && built->has_value());
  // Only the first six bytes are compared: the tab dialect's container starts with its own magic,
  // followed by the tab byte and a zero byte.
  EXPECT_EQ(built->value().container.view().substr(0, 6), std::string("VCV3\t\0", 6));
  expectDigestOfRebuild(built->value());
  EXPECT_EQ(delimitedDialects().size(), 4u);
}

TEST_F(DelimitedTransformTest, TablesItCannotHoldMakeItNotApply) {
  std::string wide256;
  std::string row256;
  for (int column = 0; column < 256; ++column) {
    wide256 += (column ? "," : "") + std::string("c");
    row256 += (column ? "," : "") + std::to_string(column);
  }
  struct Case {
    const char* name;
    std::string text;
    bool applies;
  } cases[] = {
      {"31 bytes", "abc,def\n" + std::string(21, 'x') + ",\n", false},
      {"32 bytes", "abc,def\n" + std::string(22, 'x') + ",\n", true},
      {"no final line feed", "name,value\nalpha,1\nbeta,22\ngamma,333", false},
      {"CR LF", "name,value\r\nalpha,1\r\nbeta,22\r\ngamma,333\r\n", false},
      {"an empty header", "\nname,value\nalpha,1\nbeta,22\ngamma,333\n", false},
      {"a header of one field", "name\nalpha\nbeta\ngamma\ndelta\nepsilon\n", false},
      {"a header only", "name,value,other,more,and,more,fields\n", false},
      {"a quoted line feed", "name,value\n\"alpha\nbeta\",1\ngamma,333\n", false},
      {"an empty row", "name,value\nalpha,1\n\ngamma,333\n", false},
      {"a ragged row", "name,value\nalpha,1\nbeta\ngamma,333\n", false},
      {"a stray quote", "name,value\nal\"pha,1\nbeta,22\ngamma,333\n", false},
      {"256 fields", wide256 + "\n" + row256 + "\n", true},
      {"257 fields", wide256 + ",c\n" + row256 + ",256\n", false},
  };
  for (const Case& c : cases) {
    const std::string root = dir_ / c.name;
    ::mkdir(root.c_str(), 0755);
    testing::writeFile(root + "/t.csv", c.text);
    EXPECT_EQ(applies(root, kComma), c.applies) << c.name;
  }
  // No regular file at all.
  ::mkdir((dir_ / "empty").c_str(), 0755);
  // A directory with no regular file leaves nothing to build a table from.
  EXPECT_FALSE(applies(dir_ / "empty", kComma));
}

}  // namespace
}  // namespace vex
