// `vex list`, `vex test`, `vex inspect` and `vex unpack` on "STRUCT_JSONL"
// archives: trees of real-looking JSON lines stored through the product's
// transform and container builder, under each codec and manifest form, and
// damaged containers refused with their own errors, leaving no spool file
// and no partial tree behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"
#include "tree_copies.h"
#include "tree_members.h"

namespace vex {
namespace {

using testing::Expected;
using testing::lengthPrefixed;
using testing::leb128;
using testing::RunResult;
using testing::SolidArchiveOptions;
using testing::SolidManifestForm;
using testing::StructuredJsonlOfTree;
using testing::TempDir;

// Log lines of a few shapes: nested objects, arrays, unicode escapes and raw
// UTF-8, escaped quotes, numbers in every form, members in another order.
std::string logLines(int count, int seed) {
  // The nine number forms are picked by n % 9, (n + 3) % 9 or (n + 5) % 9, depending on the shape,
  // so the same n puts a different number into shapes 0–1, 2 and 3.
  static const char* const kNumbers[] = {"0", "-1", "17", "3.25", "-0.5", "1e10", "2.5E-7", "-4.0e+3", "123456789012"};
  // The six names are picked by n % 6 and go only into shapes 0 and 1. The doubled backslashes
  // leave JSON escape sequences in the text rather than the characters they stand for.
  static const char* const kNames[] = {"J\\u00f6rg", "Zo\xC3\xAB", "\\ud83d\\ude00 smile", "quote \\\"q\\\"",
                                       "back\\\\slash", "tab\\there"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A step of 7 per line is 2 mod 5, so five consecutive lines cover all five shapes. With seed
    // 1, n runs 1, 8, 15, 22, 29 and n % 5 gives 1, 3, 0, 2, 4. Different seeds shift which shape
    // a file starts with.
    const int n = i * 7 + seed;
    // Minutes stay in 10..59, seconds in 10..56 and the fraction in 100..999, so every field
    // already has its full width without zero padding. For n = 8 this gives 18, 18 and 108.
    const std::string ts = "\"2026-12-12T23:" + std::to_string(10 + n % 50) + ":" + std::to_string(10 + n % 47) +
                           "." + std::to_string(100 + n % 900) + "Z\"";
    // Shapes 0 and 1 share the compact info line, so two lines in five are that shape. Shape 2
    // uses spaced separators and a nested array. Shape 3 puts "level" before "ts". The default
    // shape holds brackets inside a string.
    switch (n % 5) {
      case 0:
      case 1:
        text += "{\"ts\":" + ts + ",\"level\":\"info\",\"msg\":\"request served\",\"status\":200,\"ms\":" +
                kNumbers[n % 9] + ",\"user\":{\"id\":" + std::to_string(n % 97) + ",\"name\":\"" + kNames[n % 6] +
                "\"}}\n";
        break;
      case 2:
        text += "{\"ts\":" + ts + ", \"level\": \"warn\", \"msg\": \"slow\", \"tags\": [\"db\", \"q" +
                std::to_string(n % 13) + "\", [1, {\"deep\": null}]], \"ms\": " + kNumbers[(n + 3) % 9] + "}\n";
        break;
      case 3:
        text += "{\"level\":\"error\",\"ts\":" + ts + ",\"err\":{\"code\":" + std::to_string(n % 5) +
                ",\"trace\":[\"a\",\"b\"]},\"ok\":false,\"x\":" + kNumbers[(n + 5) % 9] + ",}\n";
        break;
      default:
        text += "{\"ts\":" + ts + ",\"level\":\"debug\",\"msg\":\"brackets ]} in strings {[\",\"n\":" +
                std::to_string(n) + ",\"v\":tru e}\n";
    }
  }
  // Every shape ends in a line feed, so the text always ends with one when count is above zero.
  // The no-final-line-feed file relies on this to drop exactly one byte.
  return text;
}

// A tree of JSON-lines files the transform takes, and of files it stores as
// they are: blank lines, a last line without a line feed, CRLF, lines that
// are not objects, an empty file, plain text.
class JsonlTree : public testing::TreeOnDisk {
 public:
  // Every path below is relative to root_, the "logs" directory inside dir, so member names in the
  // archive start with "logs/".
  explicit JsonlTree(const TempDir& dir) : TreeOnDisk(dir / "logs") {
    // The nested directories must exist before the files under them are written.
    testing::makeDirs(root_ + "/2026/12");
    // At 3000 lines this is the large file of the tree. It is one of the three files the container
    // test expects the transform to store as a frame.
    file("2026/12/app.jsonl", logLines(3000, 1), 0640, 1765580000123456789);
    file("2026/12/events.jsonl", logLines(40, 2), 0600, 1765580001000000001);
    // The two appended lines use another set of members, one with an escaped code point. The
    // container test still expects this file as a frame rather than stored as it is.
    file("mixed.jsonl", logLines(20, 3) + "{\"a\":1}\n{\"a\":\"\\u0000\"}\n", 0644, 1765580002999999999);
    // The empty line between the two runs is enough to make the container test expect this file
    // stored as it is (kind 1).
    file("blank-lines.jsonl", logLines(10, 4) + "\n" + logLines(10, 5), 0644, 1765580003000000000);
    std::string noFinal = logLines(10, 6);
    // Drops the line feed that logLines always ends with.
    noFinal.pop_back();
    file("no-final-line-feed.jsonl", noFinal, 0644, 1765580004000000000);
    std::string crlf;
    // Rewrites each line with CR LF ends. The container test expects the file stored as it is.
    for (const std::string& line : testing::splitLines(logLines(10, 7))) crlf += line + "\r\n";
    file("crlf.jsonl", crlf, 0644, 1765580005000000000);
    file("not-objects.jsonl", logLines(10, 8) + "[1,2,3]\nnot json at all\n", 0644, 1765580006000000000);
    // An empty file with read-only mode 0444 checks that a zero-length member and its mode survive
    // list and unpack.
    file("empty.jsonl", "", 0444, 1765580007000000000);
    file("README", "Logs of the request service.\n", 0644, 1765580008000000000);
    // Directory modes and times are given after the files. The empty path is the tree's root
    // directory.
    directory("2026/12", 0700, 1765580009000000000);
    directory("2026", 0750, 1765580010123456789);
    directory("", 0755, 1765580011000000000);
    taken("logs");
  }
};

class StructuredJsonlArchives : public ::testing::Test {
 protected:
  // Points the program's spool at its own directory, so vex() can require that the directory is
  // empty after every run.
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  // Every command run through this wrapper also fails the test if any spool file is left behind,
  // whether the command succeeded or not.
  RunResult vex(const std::vector<std::string>& args) {
    RunResult result = testing::runVex(args, environment_);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  // Writes the tree with the product's transform and container builder, then checks the four read
  // paths in turn: plain list, JSON list, test and inspect. Each must agree with the tree's own
  // member records.
  void checkArchive(const JsonlTree& tree, const SolidArchiveOptions& options) {
    SCOPED_TRACE("codec " + std::to_string(static_cast<int>(options.codec)) + " manifest " +
                 std::to_string(static_cast<int>(options.manifest)));
    // archive_ is the same path for every call, so each option set overwrites the archive of the
    // one before.
    auto made = testing::writeStructuredJsonlArchive(tree.root(), archive_, options);
    ASSERT_TRUE(made.ok()) << errorName(made.error());

    RunResult list = vex({"list", archive_});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const std::vector<std::string> lines = testing::splitLines(list.out);
    // The plain listing is the expected head lines followed by exactly one line per member in the
    // tree's order. The size check guards the two index loops below.
    const std::vector<std::string> head =
        testing::listHead(archive_, true, tree.members().size(), tree.fileBytes());
    ASSERT_EQ(lines.size(), head.size() + tree.members().size()) << list.out;
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
    for (size_t i = 0; i < tree.members().size(); ++i) EXPECT_EQ(lines[head.size() + i], tree.members()[i].textLine());

    RunResult json = vex({"list", archive_, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    for (const Expected& member : tree.members()) {
      // Each member's JSON line must appear indented by four spaces, which places it inside the
      // listing's member array rather than anywhere else in the output.
      EXPECT_NE(json.out.find("    " + member.jsonLine()), std::string::npos) << member.jsonLine() << "\n" << json.out;
    }

    RunResult test = vex({"test", archive_, "--json"});
    ASSERT_EQ(test.exitCode, 0) << test.err;
    // reportFields keeps values as raw JSON text, so string values keep their quotes, as in
    // "\"solid\"" below.
    std::map<std::string, std::string> report = testing::reportFields(test.out);
    EXPECT_EQ(report["ok"], "true");
    EXPECT_EQ(report["file_bytes"], std::to_string(tree.fileBytes()));

    RunResult inspect = vex({"inspect", archive_, "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    std::map<std::string, std::string> facts = testing::reportFields(inspect.out);
    EXPECT_EQ(facts["storage"], "\"solid\"");
    // The whole archive must be exactly one solid stream of the STRUCT_JSONL mode.
    EXPECT_EQ(facts["modes"], "{\"STRUCT_JSONL\": 1}");
    EXPECT_EQ(facts["decoder_ready"], "true");
    EXPECT_EQ(facts["files"], std::to_string(tree.count("file")));
    EXPECT_EQ(facts["dirs"], std::to_string(tree.count("dir")));
    EXPECT_EQ(facts["raw_bytes"], std::to_string(tree.fileBytes()));
    // Ties the reported payload size to what the writer itself says it stored.
    EXPECT_EQ(facts["stored_payload_bytes"], std::to_string(made->payloadBytes));
  }

  TempDir dir_;
  TempDir spool_;
  std::string archive_ = dir_ / "logs.vex";
  testing::RunOptions environment_;
};

// The container holds the two files the transform shrinks as frames and
// stands for the very stream the plain writer makes of the same tree.
TEST_F(StructuredJsonlArchives, TheContainerStandsForThePlainStream) {
  TempDir trees;
  const JsonlTree tree(trees);
  // Builds both the plain stream and the container of the same tree, with the Exact profile. The
  // builder reports the length and digest of the stream its container stands for.
  auto structured = testing::structuredJsonlOf(tree.root(), MetadataProfile::Exact);
  ASSERT_TRUE(structured.ok()) << errorName(structured.error());
  EXPECT_EQ(structured->builtLength, structured->tree.stream.size());
  EXPECT_EQ(structured->builtDigest, testing::referenceSha256(structured->tree.stream));
  // The transform must actually shrink the tree compared with the plain stream.
  EXPECT_LT(structured->container.size(), structured->tree.stream.size());
  for (const char* path : {"logs/2026/12/app.jsonl", "logs/2026/12/events.jsonl", "logs/mixed.jsonl"}) {
    // A record is a kind byte followed by its length-prefixed path, so the byte just before the
    // first match of the prefixed path is that entry's kind.
    const size_t at = structured->container.find(lengthPrefixed(path));
    ASSERT_NE(at, std::string::npos) << path;
    // Kind 2 marks a file stored as a frame of the transform.
    EXPECT_EQ(structured->container[at - 1], '\x02') << path;
  }
  for (const char* path : {"logs/blank-lines.jsonl", "logs/no-final-line-feed.jsonl", "logs/crlf.jsonl",
                           "logs/not-objects.jsonl", "logs/empty.jsonl", "logs/README"}) {
    const size_t at = structured->container.find(lengthPrefixed(path));
    ASSERT_NE(at, std::string::npos) << path;
    // Kind 1 marks a file stored as it is. Here these are the files whose lines the transform does
    // not take, plus the plain README.
    EXPECT_EQ(structured->container[at - 1], '\x01') << path;
  }
}

TEST_F(StructuredJsonlArchives, EveryCodecAndManifestForm) {
  TempDir trees;
  const JsonlTree tree(trees);
  // Two codecs by two manifest forms make four archives, each checked in full and each overwriting
  // the last.
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz}) {
    for (SolidManifestForm form : {SolidManifestForm::Json, SolidManifestForm::Binary}) {
      SolidArchiveOptions options;
      options.codec = codec;
      options.manifest = form;
      checkArchive(tree, options);
    }
  }
}

TEST_F(StructuredJsonlArchives, ProfilesShapeTheListedMetadata) {
  TempDir trees;
  const JsonlTree tree(trees);
  // Exact is covered by the tests above. Here the listing must show each member as the lossy
  // profile shapes it, and test must still pass.
  for (MetadataProfile profile : {MetadataProfile::Seconds, MetadataProfile::Content}) {
    SolidArchiveOptions options;
    options.profile = profile;
    ASSERT_TRUE(testing::writeStructuredJsonlArchive(tree.root(), archive_, options).ok());
    RunResult list = vex({"list", archive_, "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const Expected& member : tree.members()) {
      const std::string line = member.profiledJsonLine(profile);
      EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;
    }
    EXPECT_EQ(vex({"test", archive_}).exitCode, 0);
  }
}

TEST_F(StructuredJsonlArchives, UnpackGivesTheTreeBack) {
  TempDir trees;
  const JsonlTree tree(trees);
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz}) {
    for (SolidManifestForm form : {SolidManifestForm::Json, SolidManifestForm::Binary}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(codec)) + " " + std::to_string(static_cast<int>(form)));
      SolidArchiveOptions options;
      options.codec = codec;
      options.manifest = form;
      ASSERT_TRUE(testing::writeStructuredJsonlArchive(tree.root(), archive_, options).ok());
      // Members sit under "logs", so the unpacked tree is compared at out/logs.
      const std::string out = dir_ / "out";
      RunResult run = vex({"unpack", archive_, out, "--json"});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      std::map<std::string, std::string> report = testing::reportFields(run.out);
      EXPECT_EQ(report["files"], std::to_string(tree.count("file")));
      EXPECT_EQ(report["file_bytes"], std::to_string(tree.fileBytes()));
      EXPECT_EQ(report["publication_state"], "\"committed\"");
      testing::expectSameTree(tree.root(), out + "/logs");
      // No private names may remain anywhere under dir_ once the unpack has committed.
      EXPECT_FALSE(testing::holdsPrivateNames(dir_.path()));
      // The next option set unpacks into a fresh destination. Into an existing tree the run would
      // stop with OutputPathExists, as the next test shows.
      std::filesystem::remove_all(out);
    }
  }
}

TEST_F(StructuredJsonlArchives, UnpackSelectionProfilesAndAnExistingDestination) {
  TempDir trees;
  const JsonlTree tree(trees);
  ASSERT_TRUE(testing::writeStructuredJsonlArchive(tree.root(), archive_, SolidArchiveOptions{}).ok());

  // Selecting "logs/2026" brings back that subtree and its parent "logs", but none of the sibling
  // files under it.
  RunResult selected = vex({"unpack", archive_, dir_ / "selected", "--member", "logs/2026"});
  ASSERT_EQ(selected.exitCode, 0) << selected.err;
  testing::expectSameTree(tree.root() + "/2026", dir_ / "selected/logs/2026");
  EXPECT_EQ(testing::listDir(dir_ / "selected/logs"), std::vector<std::string>{"2026"});

  RunResult seconds = vex({"unpack", archive_, dir_ / "seconds", "--metadata-profile", "seconds"});
  ASSERT_EQ(seconds.exitCode, 0) << seconds.err;
  // Times compare only to whole seconds under this profile.
  testing::expectSameTree(tree.root(), dir_ / "seconds/logs", testing::Times::Seconds);

  RunResult content = vex({"unpack", archive_, dir_ / "content", "--metadata-profile", "content"});
  ASSERT_EQ(content.exitCode, 0) << content.err;
  EXPECT_EQ(testing::runProgram({"diff", "-r", tree.root(), dir_ / "content/logs"}).exitCode, 0);
  // Under the content profile the stored mode 0640 is not applied: the file gets the default
  // creation mode, 0666 masked by the current umask.
  EXPECT_EQ(testing::lstatOf(dir_ / "content/logs/2026/12/app.jsonl").st_mode & 07777,
            0666u & ~testing::currentUmask());

  // In place: the files already there stop the run unless replaced.
  const std::string existing = dir_ / "existing";
  testing::makeDirs(existing);
  // The first unpack into an existing but empty directory succeeds. It is the member paths already
  // present that stop a later run.
  ASSERT_EQ(vex({"unpack", archive_, existing}).exitCode, 0);
  testing::writeFile(existing + "/logs/mixed.jsonl", "changed");
  RunResult refused = vex({"unpack", archive_, existing});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("error: OutputPathExists\n"), std::string::npos) << refused.err;
  // The refused run must not touch the file that stood in its way.
  EXPECT_EQ(testing::readFile(existing + "/logs/mixed.jsonl"), "changed");
  ASSERT_EQ(vex({"unpack", archive_, existing, "--overwrite"}).exitCode, 0);
  // The tree must match again after the overwrite, with directory times left out of the
  // comparison.
  testing::expectSameTree(tree.root(), existing + "/logs", testing::Times::Exact, /*directoryTimes=*/false);

  RunResult plan = vex({"unpack", archive_, dir_ / "planned", "--dry-run", "--json"});
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  EXPECT_NE(plan.out.find("\"dry_run\": true"), std::string::npos) << plan.out;
  // A dry run reports its plan but creates not even the destination directory.
  EXPECT_FALSE(testing::pathExists(dir_ / "planned"));
}

// Damaged containers, stored under a manifest that describes the stream of
// the undamaged tree.
class DamagedStructuredJsonl : public StructuredJsonlArchives {
 protected:
  void SetUp() override {
    // The base SetUp must run first so the spool directory is set before any command runs.
    StructuredJsonlArchives::SetUp();
    testing::makeDirs(dir_ / "src");
    std::string lines;
    for (int n = 0; n < 40; ++n) lines += "{\"level\":\"info\",\"n\":" + std::to_string(n) + "}\n";
    testing::writeFile(dir_ / "src/a.jsonl", lines);
    testing::writeFile(dir_ / "src/b.txt", "plain\n");
    // good_ keeps the container, the plain stream and the manifest facts of this small tree. Each
    // damage case copies it and changes only a part.
    auto made = testing::structuredJsonlOf(dir_ / "src", MetadataProfile::Exact);
    ASSERT_TRUE(made.ok()) << errorName(made.error());
    good_ = *made;
  }

  // `vex test`, `vex unpack` and `vex list` fail with one of `errors` (list
  // only when it reads that far) and leave nothing behind.
  void expectRefused(const std::string& label, const std::vector<std::string>& errors, bool listToo) {
    const std::string out = dir_ / "out";
    // test and unpack read the whole container, so both must always refuse. list is run only for
    // cases whose damage it reaches.
    std::vector<std::vector<std::string>> commands = {{"test", archive_}, {"unpack", archive_, out}};
    if (listToo) commands.push_back({"list", archive_});
    for (const std::vector<std::string>& command : commands) {
      RunResult result = vex(command);
      EXPECT_EQ(result.exitCode, 1) << label << " " << command[0] << "\n" << result.out;
      bool named = false;
      // Any one of the accepted errors passes, and it must appear as a whole "error: NAME" line.
      for (const std::string& error : errors) named |= result.err.find("error: " + error + "\n") != std::string::npos;
      EXPECT_TRUE(named) << label << " " << command[0] << ": " << result.err;
    }
    // A refused unpack must not create its destination at all.
    EXPECT_FALSE(testing::pathExists(out)) << label;
    EXPECT_FALSE(testing::holdsPrivateNames(dir_.path())) << label;
  }

  StructuredJsonlOfTree good_;
};

// The container of `entries` (records written out field by field).
std::string container(uint64_t count, const std::string& entries) { return "VJQ1" + leb128(count) + entries; }
// Every record written here has mode 0644 and mtime 5. After that comes whatever the kind's own
// fields are.
std::string record(uint8_t kind, std::string_view path, std::string_view rest) {
  return std::string(1, static_cast<char>(kind)) + lengthPrefixed(path) + leb128(0644) + leb128(5) + std::string(rest);
}
// size is the file length the entry declares. The reader checks the stored bytes, or the frame's
// decoded text, against it.
std::string fileRecord(uint8_t kind, std::string_view path, uint64_t size, std::string_view payload) {
  return record(kind, path, leb128(size) + lengthPrefixed(payload));
}

// Laid out as magic, line count 1, piece count 2, the two pieces, then one column value. The
// damage cases treat 4 as its decoded size, so entries of 3 and 5 bytes are one off either way.
// substr(4), substr(5) and substr(6) cut after the magic, the line count and the piece count.
const std::string kAbc = "JQF1" + leb128(1) + leb128(2) + lengthPrefixed("a") + lengthPrefixed("c") + lengthPrefixed("b");

TEST_F(DamagedStructuredJsonl, MalformedContainersAndFrames) {
  struct Case {
    const char* name;
    std::string container;
    std::vector<std::string> errors;
    bool listToo;
  } cases[] = {
      {"another magic", "VSOL2" + leb128(0), {"UnsupportedSolidStream"}, true},
      {"a count past the records", container(2, fileRecord(1, "src/b.txt", 1, "x")), {"TruncatedSolidEntry"}, true},
      {"one byte after the last entry", container(1, fileRecord(1, "src/b.txt", 1, "x")) + "z",
       {"TrailingSolidBytes"}, true},
      {"a symbolic link kind", container(1, fileRecord(3, "src/l", 1, "x")), {"UnsupportedSolidEntryType"}, true},
      {"a raw file shorter than its size", container(1, fileRecord(1, "src/b.txt", 2, "x")), {"FileSizeMismatch"},
       true},
      {"a parent component", container(1, fileRecord(1, "src/../b", 1, "x")), {"UnsafePath"}, false},
      {"a duplicate path", container(2, fileRecord(1, "src/b", 1, "x") + fileRecord(1, "src/b", 1, "y")),
       {"DuplicateOutputPath"}, true},
      {"a path that is not UTF-8", container(1, fileRecord(1, "src/\xFF", 1, "x")), {"InvalidUtf8Path"}, false},
      {"a frame decoding past its size", container(1, fileRecord(2, "src/a.jsonl", 3, kAbc)), {"FileSizeMismatch"},
       false},
      {"a frame decoding short of its size", container(1, fileRecord(2, "src/a.jsonl", 5, kAbc)),
       {"FileSizeMismatch"}, false},
      {"a frame of zero lines", container(1, fileRecord(2, "src/a.jsonl", 4, "JQF1" + leb128(0) + kAbc.substr(5))),
       {"InvalidSolidStream"}, false},
      {"a frame of one piece", container(1, fileRecord(2, "src/a.jsonl", 4, "JQF1" + leb128(1) + leb128(1) + kAbc.substr(6))),
       {"InvalidSolidStream"}, false},
      {"a JQF3 of 4097 templates",
       container(1, fileRecord(2, "src/a.jsonl", 4, "JQF3" + leb128(1) + leb128(4097) + leb128(1) + leb128(0))),
       {"InvalidSolidStream"}, false},
      {"a JQF3 of no column",
       container(1, fileRecord(2, "src/a.jsonl", 4, "JQF3" + leb128(1) + leb128(2) + leb128(0) + leb128(0))),
       {"InvalidSolidStream"}, false},
      {"a JQF4 inside JQF4",
       container(1, fileRecord(2, "src/a.jsonl", 4, "JQF4" + leb128(1) + lengthPrefixed("JQF4" + leb128(1) +
                                                                                         lengthPrefixed(kAbc)))),
       {"InvalidSolidStream"}, false},
      {"a JQF4 of no block", container(1, fileRecord(2, "src/a.jsonl", 4, "JQF4" + leb128(0))),
       {"InvalidSolidStream"}, false},
      {"a frame of another magic", container(1, fileRecord(2, "src/a.jsonl", 4, "JQF9" + kAbc.substr(4))),
       {"UnsupportedSolidStream"}, false},
      {"a column short of its line feeds",
       container(1, fileRecord(2, "src/a.jsonl", 8, "JQF1" + leb128(2) + kAbc.substr(5))),
       {"TruncatedSolidFileData"}, false},
  };
  // Only the container is swapped. The manifest still describes the undamaged stream, so every
  // case must be refused by the container's own checks.
  for (const Case& c : cases) {
    StructuredJsonlOfTree damaged = good_;
    damaged.container = c.container;
    ASSERT_TRUE(testing::storeStructuredJsonlArchive(damaged, archive_, SolidArchiveOptions{}).ok()) << c.name;
    expectRefused(c.name, c.errors, c.listToo);
  }
}

// A small frame of a 20 GB text is stopped before it is decoded: when its
// entry claims less, at that size; when the entry claims it all, at the
// declared stream size, or without one at what the descriptor's counts
// allow. The commands end at once, filling neither memory nor the disk.
TEST_F(DamagedStructuredJsonl, AFrameOfAHugeTextStopsAtTheDeclaredSizes) {
  const uint64_t lines = 200000;
  const std::string piece(100000, '{');
  const std::string frame = "JQF1" + leb128(lines) + leb128(2) + lengthPrefixed(piece) + lengthPrefixed("}") +
                            lengthPrefixed(std::string(lines - 1, '\n'));
  // 200000 lines of 100002 bytes each (the piece, the closing brace, a line feed) make
  // 20,000,400,000 bytes. The frame itself is about 300 KB.
  const uint64_t text = lines * (piece.size() + 2);
  struct Case {
    const char* name;
    uint64_t size;
    SolidManifestForm manifest;
    const char* error;
  } cases[] = {
      {"an entry of 10 bytes", 10, SolidManifestForm::Json, "FileSizeMismatch"},
      {"an entry of 20 GB, a declared stream size", text, SolidManifestForm::Json, "SolidStreamSizeMismatch"},
      {"an entry of 20 GB, no declared stream size", text, SolidManifestForm::Binary, "StreamTooLong"},
  };
  for (const Case& c : cases) {
    StructuredJsonlOfTree damaged = good_;
    // The entry's size is the variable here. The frame is the same in all three cases.
    damaged.container = container(1, fileRecord(2, "src/a.jsonl", c.size, frame));
    SolidArchiveOptions options;
    // Per the cases, the JSON manifest declares the stream size and the binary one does not, which
    // decides which limit stops the decoding.
    options.manifest = c.manifest;
    ASSERT_TRUE(testing::storeStructuredJsonlArchive(damaged, archive_, options).ok());
    expectRefused(c.name, {c.error}, false);
  }
}

TEST_F(DamagedStructuredJsonl, TheDeclaredStreamDecides) {
  struct Case {
    const char* name;
    std::function<void(StructuredJsonlOfTree&, SolidArchiveOptions&)> damage;
    const char* error;
  } cases[] = {
      {"a raw size one byte short",
       [](StructuredJsonlOfTree& t, SolidArchiveOptions& o) { o.declaredRawSize = t.tree.stream.size() - 1; },
       "SolidStreamSizeMismatch"},
      {"a raw size one byte long",
       [](StructuredJsonlOfTree& t, SolidArchiveOptions& o) { o.declaredRawSize = t.tree.stream.size() + 1; },
       "SolidStreamSizeMismatch"},
      {"the digest of another stream",
       [](StructuredJsonlOfTree& t, SolidArchiveOptions&) { t.tree.stream.back() ^= 1; },
       "SolidStreamDigestMismatch"},
      {"a binary manifest's digest prefix of another stream",
       [](StructuredJsonlOfTree& t, SolidArchiveOptions& o) {
         t.tree.stream.back() ^= 1;
         // The same damage under the binary manifest, which carries only a prefix of the digest,
         // must still be caught.
         o.manifest = SolidManifestForm::Binary;
       },
       "SolidStreamDigestMismatch"},
  };
  for (const auto& c : cases) {
    StructuredJsonlOfTree damaged = good_;
    SolidArchiveOptions options;
    // Every case starts from a JSON manifest, and a damage function may override it.
    options.manifest = SolidManifestForm::Json;
    c.damage(damaged, options);
    ASSERT_TRUE(testing::storeStructuredJsonlArchive(damaged, archive_, options).ok()) << c.name;
    expectRefused(c.name, {c.error}, false);
  }
}

// Brotli is no codec of this representation; and what a selection leaves
// out is decoded and digested all the same.
TEST_F(DamagedStructuredJsonl, ABrotliPayloadAndDamageOutsideTheSelection) {
  SolidArchiveOptions brotli;
  brotli.codec = SolidFrameCodec::Brotli;
  // The otherwise good container, stored under the Brotli codec, is refused by every command, list
  // included.
  ASSERT_TRUE(testing::storeStructuredJsonlArchive(good_, archive_, brotli).ok());
  expectRefused("brotli", {"UnsupportedSolidPayloadCodec"}, true);

  StructuredJsonlOfTree damaged = good_;
  damaged.tree.stream.back() ^= 1;
  ASSERT_TRUE(testing::storeStructuredJsonlArchive(damaged, archive_, SolidArchiveOptions{}).ok());
  // Only src/b.txt is selected, but the whole stream is still decoded and digested, so the damaged
  // digest stops the run.
  RunResult run = vex({"unpack", archive_, dir_ / "out", "--member", "src/b.txt"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(testing::errorLine(run.err), "error: SolidStreamDigestMismatch");
  EXPECT_FALSE(testing::pathExists(dir_ / "out"));

  // The selected member is not in this container at all, yet the duplicate path elsewhere in it is
  // still found and reported.
  damaged.container = container(2, fileRecord(1, "src/b", 1, "x") + fileRecord(1, "src/b", 1, "y"));
  ASSERT_TRUE(testing::storeStructuredJsonlArchive(damaged, archive_, SolidArchiveOptions{}).ok());
  RunResult duplicate = vex({"unpack", archive_, dir_ / "out", "--member", "src/a.jsonl"});
  EXPECT_EQ(duplicate.exitCode, 1);
  EXPECT_EQ(testing::errorLine(duplicate.err), "error: DuplicateOutputPath");
}

}  // namespace
}  // namespace vex
