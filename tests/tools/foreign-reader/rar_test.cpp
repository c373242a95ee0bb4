// Stored rar and rar5 archives built by the tests, their volume sets, and the
// member checks that rar5 metadata can reach.
#include <gtest/gtest.h>

#include "rar_fixtures.h"
#include "reader_harness.h"

namespace foreign_test {
namespace {

using vex::testing::TempDir;

constexpr char kMtime[] = "1700000000000000000";

RarEntry entry(std::string name, std::string data, std::optional<uint32_t> unixMode = std::nullopt) {
  RarEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.unixMode = unixMode;
  return e;
}

RarEntry directory(std::string name) {
  RarEntry e = entry(std::move(name), "", 040755);
  e.directory = true;
  return e;
}

std::vector<Piece> readOne(const std::string& format, const std::string& archive, const std::string& operation = "decode",
                           const std::vector<std::string>& budget = {}) {
  TempDir dir;
  const std::string path = dir / ("archive." + format);
  vex::testing::writeFile(path, archive);
  std::vector<std::string> args = budget;
  args.insert(args.end(), {kPlugin, format, "concat", operation, path});
  return parseOutput(runReader(args).out);
}

TEST(ForeignReaderRar, StoredRar5Members) {
  RarEntry link = entry("link", "", 0120777);
  link.redirectType = 1;  // a Unix symbolic link named in the header
  link.redirectTarget = "docs/a.txt";
  RarEntry sparse = entry("sparse\tfile\xC3\xA9", "s");
  sparse.windowsAttributes = 0x220;
  RarEntry unknownSize = entry("streamed", "no size declared");
  unknownSize.sizeUnknown = true;
  const std::string archive = buildRar5({directory("docs"), entry("docs/a.txt", "hello", 0100640), link,
                                         entry("data-link", "docs/a.txt", 0120777), sparse, unknownSize});
  for (const std::string operation : {"list", "decode"}) {
    SCOPED_TRACE(operation);
    const bool decode = operation == "decode";
    const auto pieces = readOne("rar5", archive, operation);
    EXPECT_EQ(headers(pieces),
              (std::vector<std::string>{
                  headerRecord(0, "docs", "directory", "0", "493", kMtime, "null"),
                  headerRecord(1, "docs/a.txt", "file", "5", "416", kMtime, "null"),
                  headerRecord(2, "link", "symlink", "null", "511", kMtime, "\"docs/a.txt\""),
                  headerRecord(3, "data-link", "symlink", "null", "511", kMtime, "\"docs/a.txt\""),
                  headerRecord(4, "sparse\\u0009file\xC3\xA9", "file", "1", "null", kMtime, "null", true),
                  headerRecord(5, "streamed", "file", "null", "null", kMtime, "null"),
              }));
    EXPECT_EQ(shape(pieces), decode ? "HEHDEHEHEHDEHDER" : "HEHEHEHEHEHER");
    EXPECT_EQ(dataOf(pieces, 1), decode ? "hello" : "");
    EXPECT_EQ(dataOf(pieces, 5), decode ? "no size declared" : "");
    EXPECT_EQ(lastResult(pieces), success("rar5", 6, 5 + 1 + 16));  // link data is not member data
  }
}

TEST(ForeignReaderRar, StoredRar4Members) {
  const auto pieces = readOne("rar", buildRar4({directory("docs"), entry("docs/a.txt", "hello", 0100640),
                                                entry("win.txt", "windows data")}));
  EXPECT_EQ(headers(pieces), (std::vector<std::string>{
                                 headerRecord(0, "docs", "directory", "0", "493", kMtime, "null"),
                                 headerRecord(1, "docs/a.txt", "file", "5", "416", kMtime, "null"),
                                 headerRecord(2, "win.txt", "file", "12", "null", kMtime, "null"),
                             }));
  EXPECT_EQ(shape(pieces), "HEHDEHDER");
  EXPECT_EQ(dataOf(pieces, 2), "windows data");
  EXPECT_EQ(lastResult(pieces), success("rar", 3, 17));
}

TEST(ForeignReaderRar, CompressedMembersNeedAMethodThePluginLacks) {
  RarEntry packed = entry("packed.bin", "not really compressed");
  packed.compressed = true;
  for (const auto& [format, archive] :
       {std::pair<std::string, std::string>{"rar5", buildRar5({packed})}, {"rar", buildRar4({packed})}}) {
    const auto pieces = readOne(format, archive);
    EXPECT_EQ(shape(pieces), "HR") << format;
    EXPECT_EQ(lastResult(pieces), result(format, "unsupported_method", 0, 0));
  }
}

TEST(ForeignReaderRar, Rar5VolumeSets) {
  TempDir dir;
  RarEntry big = entry("big.bin", std::string(3000, '\0'), 0100644);
  for (size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<char>(i * 7);
  const auto volumes = buildRar5Volumes(big, {1000, 1000});
  // Volumes are asked for by base name, wherever the listed parts lie.
  vex::testing::makeDirs(dir / "elsewhere");
  const std::vector<std::string> paths = {dir / "set.part1.rar", dir / "elsewhere/set.part2.rar", dir / "set.part3.rar"};
  for (size_t i = 0; i < volumes.size(); ++i) vex::testing::writeFile(paths[i], volumes[i]);
  vex::testing::writeFile(dir / "stray.rar", "never asked for");
  auto run = [&](std::vector<std::string> parts) {
    std::vector<std::string> args{kPlugin, "rar5", "volumes", "decode"};
    args.insert(args.end(), parts.begin(), parts.end());
    return parseOutput(runReader(args).out);
  };
  const auto whole = run(paths);
  EXPECT_EQ(shape(whole), "HDER");
  EXPECT_EQ(dataOf(whole, 0), big.data);
  EXPECT_EQ(lastResult(whole), success("rar5", 1, 3000));

  const auto missing = run({paths[0], paths[2]});
  EXPECT_EQ(lastResult(missing).rfind("{\"status\":\"failed\",\"error\":\"volume_missing\",\"entries\":0,", 0), 0u)
      << lastResult(missing);

  const auto stray = run({paths[0], paths[1], paths[2], dir / "stray.rar"});
  EXPECT_EQ(dataOf(stray, 0), big.data);
  EXPECT_EQ(lastResult(stray), result("rar5", "invalid_volume_set", 1, 3000));
}

TEST(ForeignReaderRar, RefusedMemberMetadata) {
  auto redirect = [](int type) {
    RarEntry e = entry("redirect", "");
    e.redirectType = type;
    e.redirectTarget = "target";
    return e;
  };
  RarEntry sizedDirectory = directory("d");
  sizedDirectory.declaredSize = 1;
  RarEntry reparsePoint = entry("reparse", "x");
  reparsePoint.windowsAttributes = 0x420;
  struct Case {
    const char* label;
    RarEntry member;
    const char* code;
  };
  const Case cases[] = {
      {"hard link", redirect(4), "unsupported_member_metadata"},
      {"file copy", redirect(5), "unsupported_member_metadata"},
      {"directory with a size", sizedDirectory, "member_metadata_failed"},
      {"reparse point without a link", reparsePoint, "unsupported_member_metadata"},
      {"named pipe", entry("fifo", "", 010644), "unsupported_member_metadata"},
      {"directory mode on a file", entry("file", "x", 040755), "unsupported_member_metadata"},
      {"link data above 4096 bytes", entry("long-link", std::string(4097, 'a'), 0120777),
       "invalid_or_oversize_metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto pieces = readOne("rar5", buildRar5({entry("first", "1"), c.member}));
    EXPECT_EQ(shape(pieces), "R");  // nothing is extracted once a check fails
    EXPECT_EQ(lastResult(pieces), earlyFailure("rar5", c.code));
  }
}

TEST(ForeignReaderRar, LinkTargetFromDataMustBeUtf8) {
  const auto pieces = readOne("rar5", buildRar5({entry("first", "1"), entry("bad-link", "\xC0\x80", 0120777)}));
  // The first member finished; the link fails once its data is in.
  EXPECT_EQ(shape(pieces), "HDER");
  EXPECT_EQ(lastResult(pieces), result("rar5", "invalid_link_encoding", 1, 1));
}

TEST(ForeignReaderRar, PathDepth) {
  auto pathOf = [](int components) {
    std::string path = "c";
    for (int i = 1; i < components; ++i) path += "/c";
    return path;
  };
  struct Case {
    int components;
    std::vector<std::string> budget;
    const char* code;
  };
  const Case cases[] = {
      {64, {}, ""},
      {65, {}, "resource_limit"},
      {2, {"--vex-budget-v1=1000:1000:0:10:2:0"}, ""},
      {3, {"--vex-budget-v1=1000:1000:0:10:2:0"}, "resource_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.components);
    const auto pieces = readOne("rar5", buildRar5({entry(pathOf(c.components), "x")}), "list", c.budget);
    EXPECT_EQ(lastResult(pieces), *c.code ? earlyFailure("rar5", c.code) : success("rar5", 1, 1));
  }
}

}  // namespace
}  // namespace foreign_test
