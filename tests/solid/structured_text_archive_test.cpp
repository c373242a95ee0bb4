// `vex list`, `vex test`, `vex inspect` and `vex unpack` on "STRUCT_CSV" and
// "TEXT_SOURCE" archives: trees of real-looking tables and of real sources stored through
// the product's transforms, under each codec and manifest form; the older
// containers no writer makes, written by hand; and damaged containers
// refused with their own errors in bounded time, leaving no spool file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structured_archive_test.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/test_bytes.h"
#include "tree_members.h"

namespace vex {
namespace {

using testing::leb128;
using testing::lengthPrefixed;
using testing::SolidArchiveOptions;
using testing::SolidManifestForm;
using testing::StructuredOfTree;
using testing::StructuredRepresentation;
using testing::TempDir;

// Orders in three tables that share their header: quoted fields holding the
// delimiter and doubled quotes, empty fields, UTF-8, a row of empty fields.
std::string orders(int first, int count) {
  // Entries are picked by i % 5, the same index as the notes, so each customer always comes with
  // the same note.
  static const char* const kCustomers[] = {"\"Smith, John\"", "Zo\xC3\xAB", "\"O\"\"Brien\"", "",
                                           "\"a \"\"quoted\"\", b\""};
  // The entry "\"\"" is a quoted empty field, unlike the truly empty first entry.
  static const char* const kNotes[] = {"", "rush", "\"gift, wrapped\"", "\"\"", "n/a"};
  std::string text;
  for (int i = first; i < first + count; ++i) {
    // Each row has five fields matching the header. The amount is (i * 37 % 1000) followed by a
    // two-digit fraction 10..99. For i = 3 that is 111.13.
    text += std::to_string(1000 + i) + ",2026-12-" + std::to_string(10 + i % 20) + "," + kCustomers[i % 5] + "," +
            std::to_string(i * 37 % 1000) + "." + std::to_string(10 + i % 90) + "," + kNotes[i % 5] + "\n";
  }
  return text;
}

// The last header field is itself quoted and holds the delimiter.
const std::string kOrdersHeader = "id,date,customer,amount,\"note, free text\"\n";

class TableTree : public testing::TreeOnDisk {
 public:
  explicit TableTree(const TempDir& dir) : TreeOnDisk(dir / "tables") {
    testing::makeDirs(root_ + "/2026/q4");
    file("2026/q4/orders.csv", kOrdersHeader + orders(0, 500), 0640, 1765580000123456789);
    // The appended ",,,," row is five empty fields.
    file("2026/returns.csv", kOrdersHeader + orders(500, 3) + ",,,,\n", 0600, 1765580001000000001);
    file("archive.csv", kOrdersHeader + orders(900, 40), 0644, 1765580002999999999);
    directory("2026/q4", 0700, 1765580009000000000);
    directory("2026", 0750, 1765580010123456789);
    directory("", 0755, 1765580011000000000);
    taken("tables");
  }
};

class TabTree : public testing::TreeOnDisk {
 public:
  explicit TabTree(const TempDir& dir) : TreeOnDisk(dir / "tabs") {
    testing::makeDirs(root_);
    // A tab-separated table, the delimited representation's other separator.
    std::string text = "name\t\"quoted header\"\tvalue\n";
    for (int i = 0; i < 200; ++i)
      text += "row" + std::to_string(i) + "\t\"" + std::to_string(i % 7) + "\t" + std::to_string(i * i) + "\n";
    file("measures.tsv", text, 0644, 1765580000000000000);
    directory("", 0755, 1765580011000000000);
    taken("tabs");
  }
};

// Real sources of several kinds, and files the transform stores as they
// are: a heavily commented header, CR LF line ends, tables that are not
// regular (ragged rows, CR LF, a header only, an empty file, a quoted line
// feed), a binary file.
class SourceTree : public testing::TreeOnDisk {
 public:
  explicit SourceTree(const TempDir& dir) : TreeOnDisk(dir / "sources") {
    testing::makeDirs(root_ + "/include/lzma");
    testing::makeDirs(root_ + "/scripts");
    testing::makeDirs(root_ + "/tables");
    uint64_t mtime = 1765580000000000000;
    // These sources are read from the host's /usr/include, so the test needs those headers
    // installed.
    for (const char* path : {"stdio.h", "zstd.h", "lzma/container.h", "sodium/crypto_box.h"}) {
      std::string name = path;
      // The "sodium/" prefix is dropped, so crypto_box.h lands directly in include/.
      // lzma/container.h keeps its subdirectory, which is why include/lzma is made above.
      if (name.rfind("sodium/", 0) == 0) name = name.substr(7);
      // mtime is advanced before each use, by a different step for each file, so no two members
      // share a time.
      file("include/" + name, testing::readFile(std::string("/usr/include/") + path), 0644, mtime += 1000000007);
    }
    file("scripts/build.sh", "#!/bin/sh\nset -eu\nfor f in \"$@\"; do\n\tcc -O2 -c \"$f\" -o \"${f%.c}.o\"\ndone\n",
         0755, mtime += 3);
    file("scripts/report.py",
         "import sys\n\n\ndef main(argv):\n    total = 0\n    for line in open(argv[1]):\n        total += int(line)\n"
         "    print(f\"total: {total}\")\n    return 0\n\n\nif __name__ == \"__main__\":\n    "
         "sys.exit(main(sys.argv))\n",
         0755, mtime += 5);
    file("README.md", "# Sources\n\nSome *headers* and `scripts`, 2026-12-12.\n\n- one\n- two\n", 0644, mtime += 7);
    file("config.toml", "[build]\njobs = 8\nname = \"vex\"\n\n[test]\ntimeout = 1800\n", 0644, mtime += 11);
    file("settings.json", "{\n  \"level\": 3,\n  \"names\": [\"a\", \"b\"],\n  \"ok\": true\n}\n", 0644, mtime += 13);
    file("site.yaml", "site:\n  title: Sources\n  pages: 12\n  tags: [c, h, py]\n", 0644, mtime += 17);
    file("dos.c", "int main(void)\r\n{\r\n  return 0;\r\n}\r\n", 0644, mtime += 19);
    file("tables/ragged.csv", "a,b,c\n1,2,3\n4,5\n6,7,8,9\n10,11,12\n", 0644, mtime += 23);
    file("tables/crlf.csv", "a,b,c\r\n1,2,3\r\n4,5,6\r\n7,8,9\r\n", 0644, mtime += 29);
    file("tables/header-only.csv", "first_column,second_column,third\n", 0644, mtime += 31);
    file("tables/empty.csv", "", 0644, mtime += 37);
    file("tables/quoted-line-feed.csv", "a,b\n\"one\nline\",2\n\"x\",3\n\"y\",4\n", 0644, mtime += 41);
    // 300 random bytes stand for a binary file, which the container test expects stored as it is.
    file("blob.bin", testing::randomBytes(300, 27), 0600, mtime += 43);
    directory("tables", 0750, mtime += 47);
    directory("", 0755, mtime += 53);
    taken("sources");
  }
};

class StructuredTextArchives : public testing::StructuredArchiveTest {
 protected:
  void checkArchive(const testing::TreeOnDisk& tree, StructuredRepresentation representation, const std::string& mode,
                    const SolidArchiveOptions& options) {
    SCOPED_TRACE(mode + " codec " + std::to_string(static_cast<int>(options.codec)) + " manifest " +
                 std::to_string(static_cast<int>(options.manifest)));
    auto made = testing::writeStructuredArchive(tree.root(), archive_, representation, options);
    ASSERT_TRUE(made.ok()) << errorName(made.error());
    checkReadable(tree, mode, made->payloadBytes);
  }
};

TEST_F(StructuredTextArchives, ContainersStandForThePlainStream) {
  TempDir trees;
  const TableTree tables(trees);
  const SourceTree sources(trees);
  auto columns = testing::structuredOf(tables.root(), StructuredRepresentation::Delimited, MetadataProfile::Exact);
  ASSERT_TRUE(columns.ok()) << errorName(columns.error());
  // The delimited container carries the VCV2 magic.
  EXPECT_EQ(columns->container.substr(0, 4), "VCV2");
  auto text = testing::structuredOf(sources.root(), StructuredRepresentation::TextSource, MetadataProfile::Exact);
  ASSERT_TRUE(text.ok()) << errorName(text.error());
  for (const StructuredOfTree* structured : {&*columns, &*text}) {
    EXPECT_EQ(structured->builtLength, structured->tree.stream.size());
    EXPECT_EQ(structured->builtDigest, testing::referenceSha256(structured->tree.stream));
  }
  // Returns the kind byte that precedes the first match of the length-prefixed path, or -1 when
  // the path is not in the container.
  const auto kindOf = [&](const std::string& path) {
    const size_t at = text->container.find(lengthPrefixed(path));
    return at == std::string::npos ? -1 : text->container[at - 1];
  };
  for (const char* path : {"sources/include/stdio.h", "sources/scripts/report.py", "sources/README.md"}) {
    // Kind 2: these files are stored as frames of the text-source transform.
    EXPECT_EQ(kindOf(path), 2) << path;
  }
  for (const char* path : {"sources/include/zstd.h", "sources/dos.c", "sources/tables/ragged.csv",
                           "sources/tables/empty.csv", "sources/blob.bin"}) {
    // Kind 1: these are stored as they are, among them the CR LF source, a ragged table, the empty
    // table and the binary file.
    EXPECT_EQ(kindOf(path), 1) << path;
  }
  // Tables that are not regular make the delimited representation not apply.
  EXPECT_EQ(testing::structuredOf(sources.root(), StructuredRepresentation::Delimited, MetadataProfile::Exact).error(),
            ErrorCode::UnsupportedSolidMode);
}

TEST_F(StructuredTextArchives, EveryCodecAndManifestForm) {
  TempDir trees;
  const TableTree tables(trees);
  const TabTree tabs(trees);
  const SourceTree sources(trees);
  // Unlike STRUCT_JSONL, these representations accept Brotli. Three codecs by two forms by two
  // trees make twelve archives.
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    for (SolidManifestForm form : {SolidManifestForm::Json, SolidManifestForm::Binary}) {
      SolidArchiveOptions options;
      options.codec = codec;
      options.manifest = form;
      checkArchive(tables, StructuredRepresentation::Delimited, "STRUCT_CSV", options);
      checkArchive(sources, StructuredRepresentation::TextSource, "TEXT_SOURCE", options);
    }
  }
  // The tab-separated tree is checked once, under the default options.
  checkArchive(tabs, StructuredRepresentation::Delimited, "STRUCT_CSV", SolidArchiveOptions{});
}

TEST_F(StructuredTextArchives, ProfilesShapeTheListedMetadata) {
  TempDir trees;
  const TableTree tables(trees);
  for (MetadataProfile profile : {MetadataProfile::Seconds, MetadataProfile::Content}) {
    SolidArchiveOptions options;
    options.profile = profile;
    ASSERT_TRUE(
        testing::writeStructuredArchive(tables.root(), archive_, StructuredRepresentation::Delimited, options).ok());
    testing::RunResult list = vex({"list", archive_, "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const testing::Expected& member : tables.members()) {
      EXPECT_NE(list.out.find(member.profiledJsonLine(profile)), std::string::npos) << list.out;
    }
    EXPECT_EQ(vex({"test", archive_}).exitCode, 0);
  }
}

// Containers written by hand under a manifest that describes the stream of
// a small tree: a directory holding "a.csv" or "a.c".
class HandMadeContainers : public StructuredTextArchives {
 protected:
  // Makes dir_/t-NAME holding the one file NAME. That gives a two-entry stream, the directory then
  // the file, whose manifest the hand-made containers are stored under.
  StructuredOfTree treeOf(const std::string& name, const std::string& text, StructuredRepresentation representation) {
    const std::string root = dir_ / ("t-" + name);
    testing::makeDirs(root);
    testing::writeFile(root + "/" + name, text);
    auto tree = testing::structuredOf(root, representation, MetadataProfile::Exact);
    EXPECT_TRUE(tree.ok()) << errorName(tree.error());
    return *tree;
  }
  // The kind, path, mode and mtime of entry `index` of `tree`.
  static std::string head(const StructuredOfTree& tree, size_t index, uint8_t kind) {
    const testing::SolidStreamOfTree::Entry& entry = tree.tree.entries[index];
    return std::string(1, static_cast<char>(kind)) + lengthPrefixed(entry.path) + leb128(entry.mode) +
           leb128(entry.mtimeNs);
  }
  // Takes the tree by value, so only this copy's container is replaced before it is stored with
  // default options.
  void store(StructuredOfTree tree, const std::string& container, const std::string& label) {
    tree.container = container;
    ASSERT_TRUE(testing::storeStructuredArchive(tree, archive_, SolidArchiveOptions{}).ok()) << label;
  }
};

const std::string kTable = "name,value\nalpha,1\nbeta,22\ngamma,333\n";
const std::string kSource = "int a = 1;\nint b = 22;\nreturn a_b2;\n";

TEST_F(HandMadeContainers, OlderFormsAreRead) {
  const StructuredOfTree tables = treeOf("a.csv", kTable, StructuredRepresentation::Delimited);
  // Three rows and two columns: the header line, then each column's values joined by line feeds.
  const std::string cvf1 = "CVF1" + leb128(3) + leb128(2) + lengthPrefixed("name,value") +
                           lengthPrefixed("alpha\nbeta\ngamma") + lengthPrefixed("1\n22\n333");
  store(tables,
        "VCV1" + leb128(2) + head(tables, 0, 0) + head(tables, 1, 2) + leb128(kTable.size()) + lengthPrefixed(cvf1),
        "VCV1");
  EXPECT_EQ(vex({"test", archive_}).exitCode, 0);
  EXPECT_EQ(vex({"list", archive_}).exitCode, 0);
  ASSERT_EQ(vex({"unpack", archive_, dir_ / "tables"}).exitCode, 0);
  // The tree root is the directory t-a.csv, so the file comes back one level below it.
  EXPECT_EQ(testing::readFile(dir_ / "tables/t-a.csv/a.csv"), kTable);

  const StructuredOfTree source = treeOf("a.c", kSource, StructuredRepresentation::TextSource);
  std::string skeleton = kSource;
  for (const char* token : {"int", "a", "1", "int", "b", "22", "return", "a_b", "2"}) {
    // Each token's first remaining occurrence is replaced by a one-byte marker. Order matters:
    // find searches the partly replaced text from the front, so the second "int" is found only
    // because the first was already replaced.
    skeleton.replace(skeleton.find(token), std::string_view(token).size(), "\x01");
  }
  const std::string txf1 =
      "TXF1" + leb128(9) + lengthPrefixed(skeleton) + lengthPrefixed("int\na\n1\nint\nb\n22\nreturn\na_b\n2");
  store(source,
        "VTX1" + leb128(2) + head(source, 0, 0) + head(source, 1, 2) + leb128(kSource.size()) + lengthPrefixed(txf1),
        "TXF1");
  EXPECT_EQ(vex({"test", archive_}).exitCode, 0);
}

TEST_F(HandMadeContainers, DamagedContainersAreRefused) {
  const StructuredOfTree tables = treeOf("a.csv", kTable, StructuredRepresentation::Delimited);
  // The VCV2 prefix shared by the table cases runs up to the file's declared size. Each case
  // appends its own frame.
  const std::string tableHead = "VCV2" + leb128(2) + head(tables, 0, 0) + head(tables, 1, 2) + leb128(kTable.size());
  // A count far larger than any number of bytes that could follow it.
  const std::string huge = leb128(UINT64_MAX >> 4);
  struct Case {
    const char* name;
    std::string container;
    std::vector<std::string> errors;
  } tableCases[] = {
      {"another magic", "VCV9" + leb128(0), {"UnsupportedSolidStream"}},
      {"rows other than the columns hold",
       tableHead + leb128(2) + lengthPrefixed("name,value") + leb128(2) + leb128(2) + lengthPrefixed("alpha\nbeta") +
           lengthPrefixed("1\n22"),
       {"FileSizeMismatch"}},
      {"rows far beyond the columns",
       tableHead + huge + lengthPrefixed("name,value") + leb128(2) + huge + lengthPrefixed("alpha") +
           lengthPrefixed("1"),
       {"TruncatedSolidFileData"}},
      {"entries far beyond the bytes", "VCV2" + huge + head(tables, 0, 0), {"TruncatedSolidEntry"}},
      {"a header of three fields",
       tableHead + leb128(3) + lengthPrefixed("name,value,x") + leb128(2) + leb128(3) +
           lengthPrefixed("alpha\nbeta\ngamma") + lengthPrefixed("1\n22\n333"),
       {"InvalidSolidStream"}},
  };
  for (const Case& c : tableCases) {
    store(tables, c.container, c.name);
    // list reaches these table frames, so all three commands must refuse them.
    expectRefused(c.name, c.errors, true);
  }

  const StructuredOfTree source = treeOf("a.c", kSource, StructuredRepresentation::TextSource);
  const std::string fileHead = "VTX1" + leb128(2) + head(source, 0, 0) + head(source, 1, 2) + leb128(kSource.size());
  // A frame of a few bytes whose one template is used by ten million lines.
  std::string manyLines = "TXF2" + leb128(10000000) + leb128(1) + leb128(0);
  // Ten million lines of 100 bytes each claim 1,000,000,000 bytes of text. The entry declares only
  // kSource's 36 bytes, so the run must stop at that size instead of decoding.
  manyLines += std::string(10000000, '\0') + leb128(10000000) + leb128(0) + lengthPrefixed(std::string(100, '#'));
  Case sourceCases[] = {
      {"a frame of another magic", fileHead + lengthPrefixed("TXF9"), {"UnsupportedTextSourceTransform"}},
      {"a frame claiming a gigabyte of text", fileHead + lengthPrefixed(manyLines), {"FileSizeMismatch"}},
      {"counts far beyond the frame", fileHead + lengthPrefixed("TXF2" + huge + huge + huge), {"TruncatedVarint"}},
      {"a trailing byte in the frame",
       fileHead + lengthPrefixed("TXF2" + leb128(1) + leb128(1) + leb128(0) + leb128(0) + leb128(1) + leb128(0) +
                                 lengthPrefixed("x") + "!"),
       {"TrailingTextSourceBytes"}},
  };
  for (const Case& c : sourceCases) {
    store(source, c.container, c.name);
    expectRefused(c.name, c.errors, false);
  }
}

TEST_F(HandMadeContainers, TheDeclaredStreamDecides) {
  const StructuredOfTree tables = treeOf("a.csv", kTable, StructuredRepresentation::Delimited);
  // The declared raw size, one byte under and one byte over the real stream, is each refused. Only
  // the JSON manifest declares it.
  for (const int64_t delta : {-1, 1}) {
    SolidArchiveOptions options;
    options.manifest = SolidManifestForm::Json;
    options.declaredRawSize = tables.tree.stream.size() + delta;
    ASSERT_TRUE(testing::storeStructuredArchive(tables, archive_, options).ok());
    expectRefused("raw size", {"SolidStreamSizeMismatch"}, false);
  }
  StructuredOfTree other = tables;
  // A one-bit change to the recorded stream makes the manifest's digest describe another stream
  // than the container rebuilds. Here list must refuse as well.
  other.tree.stream.back() ^= 1;
  ASSERT_TRUE(testing::storeStructuredArchive(other, archive_, SolidArchiveOptions{}).ok());
  expectRefused("digest", {"SolidStreamDigestMismatch"}, true);
}

}  // namespace
}  // namespace vex
