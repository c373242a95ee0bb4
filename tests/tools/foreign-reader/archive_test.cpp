// zip and 7z archives made by 7zz, listed and decoded through the plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "reader_harness.h"

namespace foreign_test {
namespace {

using vex::testing::TempDir;
using vex::testing::writeFile;

// The nanosecond form of the 1700000000 seconds that setTimes applies, as it appears in each
// header record.
constexpr char kMtime[] = "1700000000000000000";
const std::string kEmojiName = "\xF0\x9F\x98\x80.txt";  // a code point beyond FFFF: a surrogate pair inside

std::string bigContent() {
  std::string data(70000, '\0');
  // Deterministic patterned content: for example, i = 7 gives 7*131 + 1 = 918, and 918 & 0xFF =
  // 150.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

void setTimes(const std::string& path) {
  const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  // lutimes does not follow symbolic links, so the link itself gets the time; a failed ASSERT
  // returns only from setTimes.
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// Fields hold the text of the header record's values: "null" where a size or target is absent, a
// quoted JSON string for a link target, and the mode in decimal.
struct Expected {
  std::string kind;
  std::string size;
  std::string mode;
  std::string target;
  std::string data;
};

// The tree every archive of this file holds, by member path.
const std::map<std::string, Expected>& tree() {
  // Modes are decimal: 384 is 0600 and 493 is 0755, as set in SetUpTestSuite, and 511 is 0777 for
  // the link.
  static const std::map<std::string, Expected> members = {
      {"a.txt", {"file", "5", "384", "null", "hello"}},
      {"dir", {"directory", "0", "493", "null", ""}},
      {"dir/big.bin", {"file", "70000", "420", "null", bigContent()}},
      {"dir/empty", {"file", "0", "420", "null", ""}},
      {kEmojiName, {"file", "3", "420", "null", "abc"}},
      {"link", {"symlink", "null", "511", "\"a.txt\"", ""}},
  };
  return members;
}

// 5 + 70000 + 0 + 3 = 70008 bytes, the total that the result records must report.
uint64_t treeBytes() {
  uint64_t total = 0;
  for (const auto& [path, member] : tree()) total += member.data.size();
  return total;
}

class ForeignReaderArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string source = *dir_ / "src";
    vex::testing::makeDirs(source + "/dir");
    writeFile(source + "/a.txt", "hello", 0600);
    writeFile(source + "/dir/big.bin", bigContent());
    writeFile(source + "/dir/empty", "");
    writeFile(source + "/" + kEmojiName, "abc");
    ASSERT_EQ(symlink("a.txt", (source + "/link").c_str()), 0);
    chmod((source + "/dir").c_str(), 0755);
    // Times are set only after all contents exist, because creating entries in a directory changes
    // its mtime: "/dir" comes after its files and the source root comes last.
    for (const char* path : {"/a.txt", "/dir/big.bin", "/dir/empty", "/link", "/dir"}) setTimes(source + path);
    setTimes(source + "/" + kEmojiName);
    setTimes(source);
    // -snl stores links as links, -mx0 stores without compression, -tzip selects zip, and -v30k
    // cuts the stored 7z into 30 KB volumes; about 70 KB of data gives the three parts used below.
    sevenZip(source, {"a", "-snl", "-mx0", "../stored.7z", "."});
    sevenZip(source, {"a", "-snl", "../compressed.7z", "."});
    sevenZip(source, {"a", "-snl", "-tzip", "-mx0", "../stored.zip", "."});
    sevenZip(source, {"a", "-snl", "-tzip", "../compressed.zip", "."});
    sevenZip(source, {"a", "-snl", "-mx0", "-v30k", "../split.7z", "."});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Every member in its exact H record, the pieces in order, and the data.
  static void expectTree(const std::vector<Piece>& pieces, bool decode) {
    // Captures the index and the raw JSON-escaped path at the start of each header record, and
    // looks the path up in tree().
    const std::regex opening(R"re(^\{"index":(\d+),"path":"((?:[^"\\]|\\.)*)")re");
    std::string expectedShape;
    size_t seen = 0;
    for (const std::string& body : headers(pieces)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(body, match, opening)) << body;
      const auto index = static_cast<uint32_t>(std::stoul(match[1]));
      const auto found = tree().find(match[2]);
      ASSERT_NE(found, tree().end()) << body;
      const Expected& member = found->second;
      EXPECT_EQ(body, headerRecord(index, found->first, member.kind, member.size, member.mode, kMtime, member.target));
      EXPECT_EQ(dataOf(pieces, index), decode ? member.data : "") << found->first;
      // Pieces are checked in the order the headers arrive: a member with data gives H, D, E only
      // when decoding, otherwise H, E, and a final R closes the run.
      expectedShape += decode && !member.data.empty() ? "HDE" : "HE";
      ++seen;
    }
    // Together with the lookup above, this catches a run that leaves out a member.
    EXPECT_EQ(seen, tree().size());
    EXPECT_EQ(shape(pieces), expectedShape + "R");
  }

  static TempDir* dir_;
};

TempDir* ForeignReaderArchives::dir_ = nullptr;

TEST_F(ForeignReaderArchives, StoredAndCompressedInBothOperations) {
  const std::pair<const char*, const char*> archives[] = {
      {"7z", "stored.7z"}, {"7z", "compressed.7z"}, {"zip", "stored.zip"}, {"zip", "compressed.zip"}};
  for (const auto& [format, name] : archives) {
    for (const bool decode : {false, true}) {
      SCOPED_TRACE(std::string(name) + (decode ? " decode" : " list"));
      const auto run = runReader({kPlugin, format, "concat", decode ? "decode" : "list", *dir_ / name});
      const auto pieces = parseOutput(run.out);
      expectTree(pieces, decode);
      // Listing decodes the members too, against the same budget.
      EXPECT_EQ(lastResult(pieces), success(format, tree().size(), treeBytes()));
      EXPECT_EQ(run.exitCode, 0);
    }
  }
}

TEST_F(ForeignReaderArchives, LargeMemberComesInBoundedFrames) {
  const auto pieces = parseOutput(runReader({kPlugin, "7z", "concat", "decode", *dir_ / "stored.7z"}).out);
  size_t frames = 0;
  bool inBig = false;
  for (const Piece& piece : pieces) {
    // inBig is set at each header and holds until the next one, so only D pieces after big.bin's
    // header are counted.
    if (piece.kind == 'H') inBig = piece.body.find("\"path\":\"dir/big.bin\"") != std::string::npos;
    if (inBig && piece.kind == 'D') ++frames;
  }
  EXPECT_GE(frames, 2u);  // 70000 bytes never fit one frame
}

TEST_F(ForeignReaderArchives, SplitSevenZipReadAsOneStream) {
  std::vector<std::string> args{kPlugin, "7z", "concat", "decode"};
  // The volumes are passed in order, as separate files read as one stream.
  for (const char* part : {"split.7z.001", "split.7z.002", "split.7z.003"}) args.push_back(*dir_ / part);
  const auto pieces = parseOutput(runReader(args).out);
  expectTree(pieces, true);
  EXPECT_EQ(lastResult(pieces), success("7z", tree().size(), treeBytes()));
}

TEST_F(ForeignReaderArchives, PartNeverOpenedInVolumeMode) {
  const auto pieces =
      parseOutput(runReader({kPlugin, "zip", "volumes", "list", *dir_ / "stored.zip", *dir_ / "stored.7z"}).out);
  expectTree(pieces, false);
  // The second file is not a volume of the zip; every member is still listed, and the result
  // reports invalid_volume_set with the full counts.
  EXPECT_EQ(lastResult(pieces), result("zip", "invalid_volume_set", tree().size(), treeBytes()));
}

// A zip split by zip(1) into .z01, .z02 ... asks for its volumes by name.
TEST(ForeignReaderZipVolumes, VolumesAskedForByName) {
  if (access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip(1) is not installed";
  TempDir dir;
  vex::testing::makeDirs(dir / "src");
  std::string data(150000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(dir / "src/data.bin", data);
  vex::testing::RunOptions options;
  options.workingDirectory = dir / "src";
  // -s 64k splits the 150000 stored bytes into z.zip plus z.z01 and z.z02.
  ASSERT_EQ(vex::testing::runProgram({"/usr/bin/zip", "-q", "-0", "-s", "64k", "../z.zip", "data.bin"}, options).exitCode, 0);
  // The volumes lie elsewhere than the first part: only base names are compared.
  vex::testing::makeDirs(dir / "other");
  ASSERT_EQ(rename((dir / "z.z02").c_str(), (dir / "other/z.z02").c_str()), 0);
  const std::string first = dir / "z.zip";
  auto runWith = [&](std::vector<std::string> parts) {
    std::vector<std::string> args{kPlugin, "zip", "volumes", "decode"};
    args.insert(args.end(), parts.begin(), parts.end());
    return parseOutput(runReader(args).out);
  };
  const auto whole = runWith({first, dir / "z.z01", dir / "other/z.z02"});
  EXPECT_EQ(dataOf(whole, 0), data);
  EXPECT_EQ(lastResult(whole), success("zip", 1, data.size()));
  // Without z.z02 the result record carries the volume_missing error.
  const auto missing = runWith({first, dir / "z.z01"});
  EXPECT_NE(lastResult(missing).find("\"error\":\"volume_missing\""), std::string::npos) << lastResult(missing);
}

// The archive's own file name need not convert to text: it is read the same.
TEST_F(ForeignReaderArchives, FileNameThatIsNotUtf8) {
  for (const char* name : {"stored.zip", "stored.7z"}) {
    SCOPED_TRACE(name);
    // A hard link whose name contains the byte 0xFF, which is not valid UTF-8; its output must
    // match the run under the plain name byte for byte.
    const std::string renamed = *dir_ / ("bad\xFF" + std::string(name));
    ASSERT_EQ(link((*dir_ / name).c_str(), renamed.c_str()), 0);
    const char* format = std::string_view(name).ends_with(".zip") ? "zip" : "7z";
    const auto plain = runReader({kPlugin, format, "concat", "list", *dir_ / name});
    const auto run = runReader({kPlugin, format, "concat", "list", renamed});
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.exitCode, 0);
  }
}

// The plug-in takes either code page; names of this archive are UTF-8 or
// ASCII, so the records stay the same.
TEST_F(ForeignReaderArchives, ZipCodePageIsAccepted) {
  // Baseline output with the default code page; each option below must give the same records.
  const std::string plain = runReader({kPlugin, "zip", "concat", "list", *dir_ / "stored.zip"}).out;
  for (const char* option : {"--zip-encoding=cp437", "--zip-encoding=cp1252"}) {
    const auto run = runReader({kPlugin, "zip", "concat", "list", option, *dir_ / "stored.zip"});
    EXPECT_EQ(run.out, plain) << option;
    EXPECT_EQ(run.exitCode, 0);
  }
}

}  // namespace
}  // namespace foreign_test
