// `vex unpack` of solid archives made by the test-only writer: every stream
// kind and frame codec gives the source tree back with its modes and times,
// into a new or an existing destination, with a selection, a profile or as a
// dry run; damaged streams are refused before anything is published; and an
// archive that `vex test` accepts is one that `vex unpack` writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"
#include "tree_copies.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::RunResult;
using testing::SolidArchiveOptions;
using testing::SolidManifestForm;
using testing::SolidStreamOfTree;
using testing::TempDir;
using testing::codecName;
using testing::streamName;
using Strings = std::vector<std::string>;

using testing::currentUmask;
using testing::errorLine;
using testing::expectSameTree;
using testing::holdsPrivateNames;
using testing::kBillion;
using testing::lstatOf;
using testing::mtimeOf;
using testing::pathsBelow;
using testing::Times;

// src/ with nested directories, files of 0 bytes to a few MiB, odd modes and
// odd times, and either a symbolic link or a set-user-id file (a mode above
// 0777 is only recorded where no link asks for entry representation 3).
void makeTree(const std::string& root, size_t largeBytes, bool withLink) {
  // Places a file under root with its contents, mode and mtime in one call.
  auto file = [&](const std::string& relative, const std::string& contents, unsigned mode, uint64_t mtime) {
    testing::placeFile(root + "/" + relative, contents, mode, mtime);
  };
  auto directory = [&](const std::string& relative, unsigned mode, uint64_t mtime) {
    // An empty relative path stamps the root itself.
    testing::stampDirectory(relative.empty() ? root : root + "/" + relative, mode, mtime);
  };
  // Directories are created first and stamped only at the end. Adding entries to a directory
  // changes its time, so every file and link is placed before any directory is stamped.
  testing::makeDirs(root + "/docs/deep");
  testing::makeDirs(root + "/zeta");
  file("empty", "", 0600, 1000000001);
  file("docs/readme.txt", testing::wordText(40000, 1), 0644, 1700000000000000001);
  // largeBytes sizes the one large file, for example 3 << 20 (3 MiB) in the codec test and 50000
  // in the agreement test.
  file("docs/large.txt", testing::wordText(largeBytes, 2), 0604, 1234567890123456789);
  file("docs/deep/noise.bin", testing::noiseBytes(200000, 4), 0755, 1600000000999999999);
  // A tree has either the link, whose target lies inside the tree, or the 04755 file, never both.
  if (withLink) {
    ASSERT_EQ(::symlink("docs/readme.txt", (root + "/link").c_str()), 0);
    testing::setModificationTime(root + "/link", 1800000000000000007);
  } else {
    file("setuid", "#!/bin/sh\n", 04755, 1500000000000000000);
  }
  directory("docs/deep", 0750, 1100000000000000003);
  directory("zeta", 0700, 1200000000000000000);
  directory("docs", 0711, 1650000000999999999);
  directory("", 0755, 1700000000500000000);
}

// One directory holding one file, the compact stream's only shape.
void makePair(const std::string& root) {
  // The file gets 0640 and the directory 0701, stamped after the file is placed so its own time
  // stands.
  testing::makeDirs(root);
  testing::placeFile(root + "/only.txt", testing::wordText(70000, 3), 0640, 1500000000123456789);
  testing::stampDirectory(root, 0701, 1500000001000000000);
}

// A member of a hand-written "VSOL2" stream.
struct Member {
  uint8_t kind;  // 0 directory, 1 file, 3 link
  std::string path;
  uint64_t mode;
  std::string body;  // a file's content or a link's target
};

// The stream of `members` with what the manifest builder needs to describe it.
SolidStreamOfTree entriesTree(const std::vector<Member>& members) {
  // Stream and manifest entries are derived from the same members, so the manifest always
  // describes exactly the bytes written. Every member gets mtime 1600000000000000000. The stream
  // keeps the full mode, but the manifest entry keeps only mode & 0777, so 01755 reaches the
  // stream alone. Only files and links carry a body. Files add to files and contentBytes,
  // directories to directories, and links to neither.
  SolidStreamOfTree tree;
  tree.sourceName = "src";
  tree.stream = "VSOL2" + leb128(members.size());
  for (const Member& member : members) {
    tree.stream += std::string(1, static_cast<char>(member.kind)) + lengthPrefixed(member.path) +
                   leb128(member.mode) + leb128(1600000000000000000);
    if (member.kind != 0) tree.stream += lengthPrefixed(member.body);
    SolidStreamOfTree::Entry entry{member.path, member.kind, member.mode & 0777, 1600000000000000000, 0, "", true};
    if (member.kind == 1) {
      entry.size = member.body.size();
      tree.contentBytes += member.body.size();
      ++tree.files;
    } else if (member.kind == 3) {
      entry.linkTarget = member.body;
    } else {
      ++tree.directories;
    }
    tree.entries.push_back(entry);
  }
  return tree;
}

// Each test runs vex with its own spool directory and checks that directory is empty after every
// command, whether it succeeded or failed.
class SolidUnpack : public ::testing::Test {
 protected:
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  std::string path(const std::string& relative) const { return dir_ / relative; }

  RunResult vex(const Strings& args, const testing::RunOptions& extra = {}) {
    // The caller's extra environment comes first and the spool setting is appended after it.
    testing::RunOptions options = extra;
    options.environment.insert(options.environment.end(), environment_.environment.begin(),
                               environment_.environment.end());
    RunResult result = testing::runVex(args, options);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  void expectFailure(const RunResult& run, const std::string& error) {
    // Exit code 1 and an exact "error: <name>" line on stderr, so a longer error name that merely
    // contains the expected one does not match.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("error: " + error + "\n"), std::string::npos) << run.err;
  }

  // Stores a prepared stream tree as given, bad ones included. The archive path is returned even
  // on failure so the calling test goes on and reports there.
  std::string store(const SolidStreamOfTree& tree, const SolidArchiveOptions& options, const std::string& name) {
    const std::string archive = path(name);
    auto stored = testing::storeSolidArchive(tree, archive, options);
    EXPECT_TRUE(stored.ok()) << errorName(stored.error());
    return archive;
  }

  TempDir dir_;
  TempDir spool_;
  testing::RunOptions environment_;
};

TEST_F(SolidUnpack, EveryStreamKindAndFrameCodecGivesTheTreeBack) {
  makeTree(path("linked/src"), 3 << 20, true);
  makeTree(path("special/src"), 300000, false);
  makePair(path("pair/src"));
  struct Case {
    std::string tree;
    SolidStreamKind stream;
    SolidFrameCodec codec;
    SolidManifestForm manifest;
  };
  // Per codec there are two trees times two stream kinds plus two compact cases, 18 in all. The
  // compact kind only uses the one-directory, one-file pair.
  std::vector<Case> cases;
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
      cases.push_back({"linked", stream, codec, SolidManifestForm::Best});
      cases.push_back({"special", stream, codec, SolidManifestForm::Json});
    }
    cases.push_back({"pair", SolidStreamKind::Compact, codec, SolidManifestForm::Best});
    cases.push_back({"pair", SolidStreamKind::Compact, codec, SolidManifestForm::Json});
  }
  for (const Case& c : cases) {
    const std::string label = c.tree + " " + streamName(c.stream) + " " + codecName(c.codec) + " manifest " +
                              std::to_string(static_cast<int>(c.manifest));
    SCOPED_TRACE(label);
    SolidArchiveOptions options;
    options.stream = c.stream;
    options.codec = c.codec;
    options.manifest = c.manifest;
    // The archive and output paths are reused. out is removed at the end of each case so the next
    // unpack finds it absent.
    const std::string archive = path("a.vex");
    ASSERT_TRUE(testing::writeSolidArchive(path(c.tree + "/src"), archive, options).ok());
    const std::string out = path("out");
    RunResult run = vex({"unpack", archive, out, "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("\"storage\": \"solid\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"publication_state\": \"committed\""), std::string::npos) << run.out;
    // Only the linked tree has a symbolic link, so the JSON must count 1 for it and 0 for the
    // setuid tree.
    EXPECT_NE(run.out.find(std::string("\"symlinks\": ") + (c.tree == "linked" ? "1" : "0")), std::string::npos);
    // The tree is published under its source name, and nothing else, such as staging entries,
    // remains beside it.
    EXPECT_EQ(testing::listDir(out), Strings{"src"});
    expectSameTree(path(c.tree + "/src"), out + "/src");
    EXPECT_FALSE(holdsPrivateNames(dir_.path()));
    std::filesystem::remove_all(out);
  }
}

TEST_F(SolidUnpack, AnExistingDestinationIsWrittenInPlaceAndReplacedOnlyWithOverwrite) {
  makeTree(path("tree/src"), 100000, true);
  for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
    SCOPED_TRACE(streamName(stream));
    SolidArchiveOptions options;
    options.stream = stream;
    const std::string archive = path("a.vex");
    ASSERT_TRUE(testing::writeSolidArchive(path("tree/src"), archive, options).ok());
    const std::string existing = path("existing");
    testing::makeDirs(existing);

    // The first unpack into an empty existing directory places src inside it.
    RunResult first = vex({"unpack", archive, existing});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    expectSameTree(path("tree/src"), existing + "/src");

    // Without --overwrite the first file already there stops the run and
    // nothing is changed.
    testing::writeFile(existing + "/src/docs/readme.txt", "changed");
    // The run stops on the existing file: the file edited above keeps "changed".
    expectFailure(vex({"unpack", archive, existing}), "OutputPathExists");
    EXPECT_EQ(testing::readFile(existing + "/src/docs/readme.txt"), "changed");

    // With it files and links are replaced; the directories were there
    // before this run, so they keep their own times.
    RunResult replaced = vex({"unpack", archive, existing, "--overwrite"});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    expectSameTree(path("tree/src"), existing + "/src", Times::Exact, /*directoryTimes=*/false);
    EXPECT_FALSE(holdsPrivateNames(dir_.path()));
    // Removing the destination lets the next stream kind start from an empty directory again.
    std::filesystem::remove_all(existing);
  }
}

TEST_F(SolidUnpack, SelectionProfilesAndDryRun) {
  makeTree(path("tree/src"), 100000, true);
  makePair(path("pair/src"));
  for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries, SolidStreamKind::Compact}) {
    SCOPED_TRACE(streamName(stream));
    // The compact kind uses the pair tree and Brotli; the other kinds use the full tree and Zstd.
    const bool compact = stream == SolidStreamKind::Compact;
    const std::string source = path(compact ? "pair/src" : "tree/src");
    SolidArchiveOptions options;
    options.stream = stream;
    options.codec = compact ? SolidFrameCodec::Brotli : SolidFrameCodec::Zstd;
    const std::string archive = path("a.vex");
    ASSERT_TRUE(testing::writeSolidArchive(source, archive, options).ok());

    // A selected directory brings what lies below it; its parent is made
    // for it but takes no recorded metadata.
    const std::string member = compact ? "src/only.txt" : "src/docs";
    RunResult selected = vex({"unpack", archive, path("selected"), "--member", member});
    ASSERT_EQ(selected.exitCode, 0) << selected.err;
    EXPECT_NE(selected.out.find("selection_applied: true\n"), std::string::npos) << selected.out;
    if (compact) {
      EXPECT_EQ(testing::readFile(path("selected/src/only.txt")), testing::readFile(source + "/only.txt"));
      EXPECT_EQ(mtimeOf(path("selected/src/only.txt")), mtimeOf(source + "/only.txt"));
    } else {
      expectSameTree(source + "/docs", path("selected/src/docs"));
      // Siblings of the selection, such as zeta, empty and link, must not appear.
      EXPECT_EQ(testing::listDir(path("selected/src")), Strings{"docs"});
    }
    expectFailure(vex({"unpack", archive, path("none"), "--member", "src/absent"}), "SelectorNotFound");
    // A selector that matches nothing leaves even the destination uncreated.
    EXPECT_FALSE(testing::pathExists(path("none")));

    RunResult seconds = vex({"unpack", archive, path("seconds"), "--metadata-profile", "seconds"});
    ASSERT_EQ(seconds.exitCode, 0) << seconds.err;
    expectSameTree(source, path("seconds/src"), Times::Seconds);

    RunResult content = vex({"unpack", archive, path("content"), "--metadata-profile", "content"});
    ASSERT_EQ(content.exitCode, 0) << content.err;
    // The content profile still restores contents and link targets. diff -r --no-dereference
    // compares links as links.
    EXPECT_EQ(testing::runProgram({"diff", "-r", "--no-dereference", source, path("content/src")}).exitCode, 0);
    const std::string file = compact ? "only.txt" : "docs/readme.txt";
    // Permissions come from 0666 masked by the process umask, not from the archive's 0640 or 0644.
    EXPECT_EQ(lstatOf(path("content/src/") + file).st_mode & 07777, 0666u & ~currentUmask());
    // The file's time must be later than 1700000000 seconds, given in nanoseconds.
    EXPECT_GT(mtimeOf(path("content/src/") + file), 1700000000 * kBillion);

    RunResult plan = vex({"unpack", archive, path("planned"), "--dry-run", "--json"});
    ASSERT_EQ(plan.exitCode, 0) << plan.err;
    for (const char* expected : {"\"storage\": \"solid\"", "\"dry_run\": true", "\"destination_state\": \"absent\"",
                                 "\"member_table_requires_decode\": "}) {
      EXPECT_NE(plan.out.find(expected), std::string::npos) << expected << "\n" << plan.out;
    }
    EXPECT_FALSE(testing::pathExists(path("planned")));
    // The outputs are cleared so the next stream kind's unpacks find absent destinations.
    for (const char* made : {"selected", "seconds", "content"}) std::filesystem::remove_all(path(made));
  }
}

// Streams that break a rule, each described truthfully by its manifest (the
// size and digest are those of the bad bytes), so that only the structure
// is wrong.
struct BadStream {
  const char* name;
  SolidStreamOfTree tree;
  const char* error;
  const char* inMemoryError;  // where the brotli road names it otherwise
};

std::vector<BadStream> badStreams() {
  // A valid five-member tree: root, a small file, a subdirectory, a 100000-byte file and a link
  // into the subdirectory. Each bad case adds to it or alters its bytes.
  const std::vector<Member> good = {{0, "src", 0755, ""},
                                    {1, "src/a.txt", 0644, "alpha"},
                                    {0, "src/docs", 0700, ""},
                                    {1, "src/docs/b.txt", 0600, std::string(100000, 'b')},
                                    {3, "src/link", 0777, "docs/b.txt"}};
  auto with = [&](std::vector<Member> extra) {
    std::vector<Member> members = good;
    members.insert(members.end(), extra.begin(), extra.end());
    return entriesTree(members);
  };
  SolidStreamOfTree truncated = entriesTree(good);
  // Cut inside the large file's content.
  truncated.stream.erase(truncated.stream.find(std::string(1000, 'b')), 1000);
  SolidStreamOfTree overlong = entriesTree(good);
  // One byte after the last entry.
  overlong.stream += "!";
  return {
      {"escaping link", with({{3, "src/out", 0777, "../../outside"}}), "UnsafeLinkTarget", nullptr},
      {"member below a link", with({{3, "src/dl", 0777, "docs"}, {1, "src/dl/c.txt", 0644, "c"}}), "LinkAsParent",
       nullptr},
      {"mode above 0777", with({{1, "src/special", 01755, "x"}}), "UnsupportedBinaryManifestEntry", nullptr},
      {"duplicate path", with({{1, "src/a.txt", 0644, "again"}}), "DuplicateOutputPath", nullptr},
      {"truncated stream", truncated, "TruncatedSolidEntry", "TruncatedSolidFileData"},
      {"over-long stream", overlong, "TrailingSolidBytes", nullptr},
  };
}

TEST_F(SolidUnpack, BadStreamsArePublishedNowhere) {
  for (const BadStream& bad : badStreams()) {
    for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Brotli}) {
      SCOPED_TRACE(std::string(bad.name) + " " + codecName(codec));
      SolidArchiveOptions options;
      options.codec = codec;
      options.manifest = SolidManifestForm::Binary;
      const std::string archive = store(bad.tree, options, "bad.vex");
      // The Brotli cases expect the alternative name where one is given, and otherwise the common
      // one.
      const std::string error = codec == SolidFrameCodec::Brotli && bad.inMemoryError ? bad.inMemoryError : bad.error;

      // "new" does not exist, so a run that publishes nothing must not create even the parent.
      RunResult staged = vex({"unpack", archive, path("new/out"), "--json"});
      expectFailure(staged, error);
      EXPECT_NE(staged.out.find("\"publication_state\": \"not_committed\""), std::string::npos) << staged.out;
      EXPECT_FALSE(testing::pathExists(path("new")));

      // The directory may remain from the previous iteration; it must still be empty, so nothing
      // was written into it.
      testing::makeDirs(path("existing"));
      expectFailure(vex({"unpack", archive, path("existing")}), error);
      EXPECT_TRUE(testing::listDir(path("existing")).empty());
      EXPECT_FALSE(holdsPrivateNames(dir_.path()));
    }
  }
}

// Whatever `vex test` says of an archive, `vex unpack` agrees: an archive
// that passes is written whole, one that fails is refused with the same
// error and leaves nothing. Over the frozen archives of every suite, the
// writer's stream kinds, codecs and manifest forms, and the bad streams.
TEST_F(SolidUnpack, UnpackAgreesWithTestOnEveryArchive) {
  Strings archives;
  // VEX_TEST_SOURCE_DIR is given by the build. Every ".vex" file below it, at any depth, is
  // included.
  const std::filesystem::path suites = std::filesystem::path(VEX_TEST_SOURCE_DIR);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(suites)) {
    if (entry.path().extension() == ".vex") archives.push_back(entry.path().string());
  }
  // Fails if the search finds almost nothing, for example under a wrong root, which would leave
  // the comparison hollow.
  ASSERT_GE(archives.size(), 4u);
  makeTree(path("tree/src"), 50000, true);
  makePair(path("pair/src"));
  // One counter names both the made and the bad archives, so no name repeats: made-0 to made-17,
  // then bad-18 onward.
  int index = 0;
  for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries, SolidStreamKind::Compact}) {
    for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
      for (SolidManifestForm form : {SolidManifestForm::Json, SolidManifestForm::Binary}) {
        SolidArchiveOptions options;
        options.stream = stream;
        options.codec = codec;
        options.manifest = form;
        const std::string archive = path("made-" + std::to_string(index++) + ".vex");
        const std::string source = path(stream == SolidStreamKind::Compact ? "pair/src" : "tree/src");
        ASSERT_TRUE(testing::writeSolidArchive(source, archive, options).ok());
        archives.push_back(archive);
      }
    }
  }
  // The bad streams use the default codec with a binary manifest.
  for (const BadStream& bad : badStreams()) {
    SolidArchiveOptions options;
    options.manifest = SolidManifestForm::Binary;
    archives.push_back(store(bad.tree, options, "bad-" + std::to_string(index++) + ".vex"));
  }

  for (const std::string& archive : archives) {
    SCOPED_TRACE(archive);
    // The same archive goes to both commands. Their exit codes must match whether it is good or
    // bad.
    const RunResult test = vex({"test", archive});
    const RunResult unpack = vex({"unpack", archive, path("out")});
    EXPECT_EQ(unpack.exitCode, test.exitCode) << test.err << unpack.err;
    if (test.exitCode == 0) {
      const RunResult list = vex({"list", archive, "--json"});
      // members_total is written as a quoted string. The 18 characters skipped are the key, its
      // quotes, the colon, the space and the opening quote. stoul stops at the closing quote.
      const size_t at = list.out.find("\"members_total\": \"");
      ASSERT_NE(at, std::string::npos) << list.out;
      const size_t members = std::stoul(list.out.substr(at + 18));
      // The count of paths under out, less one, must equal the listed member count.
      EXPECT_EQ(pathsBelow(path("out")).size() - 1, members);
    } else {
      // A refusal must name the same error in both commands and leave no output.
      EXPECT_EQ(errorLine(unpack.err), errorLine(test.err));
      EXPECT_FALSE(testing::pathExists(path("out")));
    }
    std::filesystem::remove_all(path("out"));
  }
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

}  // namespace
}  // namespace vex
