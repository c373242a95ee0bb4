// The unpack command as a user runs it: real trees packed with `vex pack`,
// hand-made hostile and damaged archives, selections, an existing
// destination, signals and the dry run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/failure_detail.h"
#include "unpack/unpack_command.h"
#include "unpack_e2e.h"

namespace vex {
namespace {

using namespace unpack_e2e;

// Packs a tree built by makeTree() and unpacks it into a new destination, then checks the JSON
// report, the restored content, modes and nanosecond times, and that nothing private is left
// behind.
TEST_F(UnpackCommand, RoundTripRestoresTreeModesAndTimes) {
  makeTree();
  std::string archive = pack(path("src"));
  RunResult run = runVex({"unpack", archive, path("out"), "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"publication_state\": \"committed\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"cleanup_state\": \"complete\""), std::string::npos);
  EXPECT_NE(run.out.find("\"durability_state\": \"synchronized\""), std::string::npos);
  EXPECT_NE(run.out.find("\"symlinks\": 1"), std::string::npos);
  EXPECT_NE(run.out.find("\"files\": 4"), std::string::npos);

  // treesEqual is given the source and out/src because the archive is unpacked under the name of
  // the packed root, src.
  EXPECT_TRUE(treesEqual(path("src"), path("out/src")));
  EXPECT_EQ(lstatOf(path("out/src/docs/a.txt")).st_mode & 07777, 0600u);
  EXPECT_EQ(lstatOf(path("out/src/bin")).st_mode & 07777, 0750u);
  // The link, the files and the directories are each compared by nanosecond mtime, so any member
  // whose time was set before its content or children were written would differ here.
  for (const char* member : {"docs/a.txt", "bin/link", "docs/deep", "bin", "bin/large"}) {
    EXPECT_EQ(mtimeNs(path("out/src/") + member), mtimeNs(path("src/") + member)) << member;
  }
  // The published root is no private stage: a plain mkdir's mode.
  EXPECT_EQ(lstatOf(path("out")).st_mode & 07777, 0777u & ~currentUmask());
  // Only the archive, the source and the new destination remain in the test directory, so no stage
  // or other private name was left beside out.
  EXPECT_EQ(listDir(dir_.path()), (Strings{"a.vex", "out", "src"}));

  // A trailing slash is kept in the report and the stage lands beside it.
  RunResult slashed = runVex({"unpack", archive, path("again/"), "--json"});
  // The destination with a trailing slash must also unpack; the report echoes it byte for byte,
  // slash included.
  ASSERT_EQ(slashed.exitCode, 0) << slashed.err;
  EXPECT_NE(slashed.out.find("\"dest\": \"" + path("again/") + "\""), std::string::npos) << slashed.out;
  EXPECT_TRUE(treesEqual(path("src"), path("again/src")));
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

// One archive is unpacked three times, once for each profile: seconds, content and a name that is
// not a profile.
TEST_F(UnpackCommand, MetadataProfilesChooseWhatIsRestored) {
  makeTree();
  std::string archive = pack(path("src"));
  ASSERT_EQ(runVex({"unpack", archive, path("seconds"), "--metadata-profile", "seconds"}).exitCode, 0);
  // Under "seconds" the recorded mode stays but the nanoseconds of every time are dropped, so the
  // expected values are whole seconds times kBillion.
  EXPECT_EQ(mtimeNs(path("seconds/src/docs/a.txt")), 1500000000 * kBillion);
  EXPECT_EQ(mtimeNs(path("seconds/src/docs/deep")), 1000000000 * kBillion);
  EXPECT_EQ(lstatOf(path("seconds/src/docs/a.txt")).st_mode & 07777, 0600u);

  RunResult content = runVex({"unpack", archive, path("content"), "--metadata-profile", "content"});
  ASSERT_EQ(content.exitCode, 0) << content.err;
  EXPECT_NE(content.out.find("metadata_profile: content\n"), std::string::npos);
  // Under "content" no recorded mode is applied: a file comes out with 0666 less the umask, for
  // example 0644 under a umask of 022.
  EXPECT_EQ(lstatOf(path("content/src/docs/a.txt")).st_mode & 07777, 0666u & ~currentUmask());
  // The time is that of the unpack, later than any time the tree was given, while diff -r shows
  // the bytes are the same.
  EXPECT_GT(mtimeNs(path("content/src/docs/a.txt")), 1600000000 * kBillion);
  EXPECT_TRUE(runProgram({"diff", "-r", path("src"), path("content/src")}).exitCode == 0);

  // An unknown profile name fails the run and leaves no destination.
  expectFailure(runVex({"unpack", archive, path("bad"), "--metadata-profile", "fuzzy"}), "InvalidMetadataProfile");
  EXPECT_FALSE(pathExists(path("bad")));
}

TEST_F(UnpackCommand, SelectionPicksMembersAndRefusesWhatNamesNothing) {
  makeTree();
  std::string archive = pack(path("src"));
  // --member admits the named directory and what lies below it; src and src/docs are made only as
  // parents, so listing them shows nothing else.
  RunResult member = runVex({"unpack", archive, path("m"), "--member", "src/docs/deep"});
  ASSERT_EQ(member.exitCode, 0) << member.err;
  EXPECT_NE(member.out.find("selection_applied: true\n"), std::string::npos);
  EXPECT_NE(member.out.find("members_selected: 2\n"), std::string::npos) << member.out;
  EXPECT_EQ(listDir(path("m/src")), Strings{"docs"});
  EXPECT_EQ(listDir(path("m/src/docs")), Strings{"deep"});
  EXPECT_EQ(readFile(path("m/src/docs/deep/b.txt")), "beta\n");

  // The include pattern admits every .txt file at any depth, and the exclude then removes the deep
  // directory, so only a.txt is left under src/docs.
  ASSERT_EQ(runVex({"unpack", archive, path("p"), "--include", "**/*.txt", "--exclude", "src/docs/deep"}).exitCode, 0);
  EXPECT_EQ(listDir(path("p/src")), Strings{"docs"});
  EXPECT_EQ(listDir(path("p/src/docs")), Strings{"a.txt"});

  // A selector that matches nothing fails the run, and the error text names it. Into a new
  // destination the report says not_committed, with cleanup complete.
  RunResult missing = runVex({"unpack", archive, path("none"), "--member", "src/nothing", "--json"});
  expectFailure(missing, "SelectorNotFound");
  EXPECT_NE(missing.err.find("src/nothing"), std::string::npos) << missing.err;
  EXPECT_NE(missing.out.find("\"publication_state\": \"not_committed\""), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("\"cleanup_state\": \"complete\""), std::string::npos);
  // An include pattern that matches no member gives SelectionEmpty, and one with an empty path
  // component, "a//b", gives PatternInvalid. None of these three runs makes the destination.
  expectFailure(runVex({"unpack", archive, path("none"), "--include", "nothing/**"}), "SelectionEmpty");
  expectFailure(runVex({"unpack", archive, path("none"), "--include", "a//b"}), "PatternInvalid");
  EXPECT_FALSE(pathExists(path("none")));
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));

  // In place the member table refuses it before anything is tested or written.
  makeDirs(path("existing"));
  // The same selector against an existing directory gives not_started rather than not_committed,
  // and the directory stays empty.
  RunResult inPlace = runVex({"unpack", archive, path("existing"), "--member", "src/nothing", "--json"});
  expectFailure(inPlace, "SelectorNotFound");
  EXPECT_NE(inPlace.out.find("\"publication_state\": \"not_started\""), std::string::npos) << inPlace.out;
  EXPECT_TRUE(listDir(path("existing")).empty());
}

// Unpacks onto a destination that already holds one member of the archive and one unrelated file,
// first without and then with --overwrite.
TEST_F(UnpackCommand, ExistingDestinationIsWrittenInPlaceAndReplacedOnlyWithOverwrite) {
  makeTree();
  std::string archive = pack(path("src"));
  makeDirs(path("dest/src/docs"));
  writeFile(path("dest/keep"), "mine");
  writeFile(path("dest/src/docs/a.txt"), "old");
  // dest/src/docs/a.txt already exists, so the run fails with OutputPathExists and leaves the old
  // content in place.
  RunResult clash = runVex({"unpack", archive, path("dest"), "--json"});
  expectFailure(clash, "OutputPathExists");
  // Whatever was moved in before the clash stays, and the states say so.
  bool movedSome = pathExists(path("dest/src/bin"));
  EXPECT_NE(clash.out.find(movedSome ? "\"publication_state\": \"committed\""
                                     : "\"publication_state\": \"not_committed\""),
            std::string::npos)
      << clash.out;
  EXPECT_EQ(readFile(path("dest/src/docs/a.txt")), "old");
  EXPECT_FALSE(holdsPrivateNames(path("dest")));

  // With --overwrite the clashing file is replaced, dest/keep is left alone, and the report
  // promises no durability for this in-place road.
  RunResult replaced = runVex({"unpack", archive, path("dest"), "--overwrite"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_NE(replaced.out.find("durability_state: not_promised\n"), std::string::npos) << replaced.out;
  EXPECT_TRUE(treesEqual(path("src"), path("dest/src")));
  EXPECT_EQ(readFile(path("dest/keep")), "mine");

  // A directory is never replaced, even with --overwrite.
  ASSERT_EQ(::unlink(path("dest/src/docs/empty").c_str()), 0);
  // The regular file docs/empty is swapped for a directory, so the archive's file would have to
  // replace a directory; that fails with OutputPathConflict even with --overwrite.
  makeDirs(path("dest/src/docs/empty"));
  expectFailure(runVex({"unpack", archive, path("dest"), "--overwrite"}), "OutputPathConflict");
  EXPECT_FALSE(holdsPrivateNames(path("dest")));
}

TEST_F(UnpackCommand, UnsafeDestinationsAreRefusedBeforeAnythingIsWritten) {
  makeTree();
  std::string archive = pack(path("src"));
  // Fixtures for the refused destinations: a real directory, a symlink to it and a regular file.
  makeDirs(path("real"));
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  writeFile(path("file"), "x");
  struct Case {
    std::string destination;
    std::string error;
  };
  // The cases are the link itself, a new name through the link, a ".." component, and a regular
  // file either as the destination or as its parent. Each fails before publication starts.
  for (const Case& c : {Case{path("link"), "UnsafeDestination"}, Case{path("link/new"), "UnsafeDestination"},
                        Case{path("real/../new"), "UnsafeDestination"}, Case{path("file"), "DestinationNotDirectory"},
                        Case{path("file/new"), "DestinationNotDirectory"}}) {
    RunResult run = runVex({"unpack", archive, c.destination, "--json"});
    expectFailure(run, c.error);
    EXPECT_NE(run.out.find("\"publication_state\": \"not_started\""), std::string::npos) << c.destination;
  }
  // Nothing went into the link's target, and the test directory holds exactly what it did before
  // the loop.
  EXPECT_TRUE(listDir(path("real")).empty());
  EXPECT_EQ(listDir(dir_.path()), (Strings{"a.vex", "file", "link", "real", "src"}));
}

TEST_F(UnpackCommand, HostileArchivesAreRefusedWithNothingWritten) {
  // Each member points at chunk 0, which holds the 7 bytes "content" in these hand-made archives.
  // That is why size 7 is consistent, size 8 runs past the chunks and chunk 1 is out of range.
  const std::string file = R"("type":"file","size":7,"chunks":[0])";
  struct Case {
    std::string label;
    std::string files;
    std::string error;
  };
  // Covers unsafe paths, unsafe link targets, a link used as a parent, duplicates and chunk-table
  // errors. Each case must fail with its named error.
  const Case cases[] = {
      {"absolute path", R"({"path":"/etc/evil",)" + file + "}", "UnsafePath"},
      {"dot-dot path", R"({"path":"a/../../evil",)" + file + "}", "UnsafePath"},
      {"NUL in a path", R"({"path":"a\u0000b",)" + file + "}", "UnsafePath"},
      {"link leaving the root", R"({"path":"l","type":"symlink","link_target":"../../outside"})", "UnsafeLinkTarget"},
      {"absolute link", R"({"path":"l","type":"symlink","link_target":"/etc"})", "UnsafeLinkTarget"},
      {"link as a parent", R"({"path":"l","type":"symlink","link_target":"d"},{"path":"d","type":"dir"},)"
                           R"({"path":"l/f",)" + file + "}",
       "LinkAsParent"},
      {"duplicate paths", R"({"path":"f",)" + file + R"(},{"path":"f",)" + file + "}", "DuplicateOutputPath"},
      {"file past its chunks", R"({"path":"f","type":"file","size":8,"chunks":[0]})", "FileSizeMismatch"},
      {"chunk out of range", R"({"path":"f","type":"file","size":7,"chunks":[1]})", "FileChunkOutOfRange"},
  };
  // Each archive is tried against both roads: a new destination that would be staged and an
  // existing, empty directory written in place.
  makeDirs(path("existing"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case writes over the same h.vex, so after each one the listing must still be only the
    // existing directory and the archive.
    std::string archive = handMadeArchive(path("h.vex"), c.files);
    expectFailure(runVex({"unpack", archive, path("out")}), c.error);
    expectFailure(runVex({"unpack", archive, path("existing")}), c.error);
    EXPECT_FALSE(pathExists(path("out")));
    EXPECT_TRUE(listDir(path("existing")).empty());
    EXPECT_EQ(listDir(dir_.path()), (Strings{"existing", "h.vex"}));
  }
}

// Into a private stage the files go to several workers: whichever of them
// would reach a file and a member below it first, the run is refused with
// the one error before anything is written, every time, and leaves nothing.
TEST_F(UnpackCommand, AMemberBelowAFileIsRefusedAlikeOnEveryStagedRun) {
  // Each member is one 7-byte file on chunk 0, so the only fault in the pair is that a/b needs a
  // to be a directory.
  auto file = [](const std::string& member) {
    return R"({"path":")" + member + R"(","type":"file","size":7,"chunks":[0]})";
  };
  // Both orders of the pair are tried, because the workers could meet either member first.
  for (bool fileFirst : {true, false}) {
    SCOPED_TRACE(fileFirst ? "the file first" : "the file last");
    const std::string archive = handMadeArchive(
        path("pair.vex"), fileFirst ? file("a") + "," + file("a/b") : file("a/b") + "," + file("a"), false);
    // Fifty runs in one process give the workers many chances to reach the two members in a
    // different order. The failure detail is cleared before each run so that one run's detail
    // cannot carry into the next.
    for (int run = 0; run < 50; ++run) {
      clearFailureDetailForTesting();
      // The unpack is called directly rather than through runVex. false is passed for the argument
      // the command-line tests set with --overwrite.
      Result<UnpackReport> report = unpackArchive(SystemIo::posix(), archive, path("new"), false, ReadOptions{});
      ASSERT_FALSE(report.ok()) << "run " << run;
      ASSERT_EQ(report.error(), ErrorCode::OutputPathConflict) << "run " << run;
      // After each run the test directory must hold only the archive, so no stage or parent
      // directory is left.
      ASSERT_EQ(listDir(dir_.path()), Strings{"pair.vex"}) << "run " << run;
    }
  }
}

TEST_F(UnpackCommand, ANulInAMemberPathIsRefusedAlikeByListTestAndUnpack) {
  std::string archive =
      handMadeArchive(path("nul.vex"), R"({"path":"a\u0000b","type":"file","size":7,"chunks":[0]})");
  makeDirs(path("existing"));
  // The five commands cover listing, testing, a dry run and both unpack roads, and all five must
  // give the same UnsafePath error for the escaped NUL.
  for (const Strings& args :
       {Strings{"list", archive}, Strings{"test", archive}, Strings{"unpack", archive, path("out"), "--dry-run"},
        Strings{"unpack", archive, path("out")}, Strings{"unpack", archive, path("existing")}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    expectFailure(runVex(args), "UnsafePath");
  }
  EXPECT_EQ(listDir(dir_.path()), (Strings{"existing", "nul.vex"}));
  EXPECT_TRUE(listDir(path("existing")).empty());
}

TEST_F(UnpackCommand, NamesUpToTheLimitAreWrittenWhateverTheirPrivateNames) {
  // Every private name adds to the final one; at 230 bytes and more the
  // long form would not fit a directory entry.
  const std::string name(255, 'n');
  // mid is both a file name under d and the target of the long link beside it, so the link
  // resolves within d.
  const std::string mid(230, 'm');
  const std::string file = R"(","type":"file","size":7,"chunks":[0]},)";
  std::string archive = handMadeArchive(
      path("long.vex"), R"({"path":")" + name + file + R"({"path":"d","type":"dir"},{"path":"d/)" + mid + file +
                            R"({"path":"d/)" + name + R"(","type":"symlink","link_target":")" + mid + R"("})");
  makeDirs(path("existing/d"));
  // The second destination is itself 255 bytes long. A stage named like those in the stage tests
  // (a dot, the name and a suffix) could not be that long, yet the run must still publish under
  // the full name.
  for (const std::string& destination : {path("existing"), path(std::string(255, 'o'))}) {
    SCOPED_TRACE(destination.substr(dir_.path().size()));
    RunResult run = runVex({"unpack", archive, destination});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile(destination + "/" + name), "content");
    EXPECT_EQ(readFile(destination + "/d/" + name), "content");
    EXPECT_TRUE(S_ISLNK(lstatOf(destination + "/d/" + name).st_mode));
    EXPECT_FALSE(holdsPrivateNames(destination));
  }

  // The output of a pack with the longest name there is.
  makeDirs(path("src"));
  writeFile(path("src/f"), "packed");
  // Packing to an output whose name is 255 bytes must also succeed and leave no private names, and
  // the result must be listable.
  RunResult packed = runVex({"pack", path("src"), path(name)});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  RunResult listed = runVex({"list", path(name)});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

// Inside a stage the workers make each directory when a file first needs
// it: files listed before their directories, a directory left and met
// again, empty directories, a chain a thousand deep and a large file beside
// small ones in one directory come out as an unpack in place makes them.
TEST_F(UnpackCommand, DirectoriesComeOutAlikeWhateverTheOrderOfTheirMembers) {
  ChunkedArchiveMaker maker;
  // Chunk 0 holds the 7-byte "content" and chunk 1 holds the 5 MiB file, so the size 5242880 in
  // the manifest equals 5 << 20.
  maker.addRaw("content");
  const std::string large(5 << 20, 'L');
  maker.addRaw(large);
  // deep is "k" followed by 1000 more "/k" components, so the file at its end lies 1001
  // directories down.
  std::string deep = "k";
  for (int i = 0; i < 1000; ++i) deep += "/k";
  auto file = [](const std::string& member) { return R"({"path":")" + member + R"(","type":"file","size":7,"chunks":[0]})"; };
  auto dir = [](const std::string& member, int mode, int64_t seconds) {
    return R"({"path":")" + member + R"(","type":"dir","mode":)" + std::to_string(mode) + R"(,"mtime_ns":)" +
           std::to_string(seconds * kBillion) + "}";
  };
  // Files come before the directories that hold them, and x and x/y come after x/y/f. e is an
  // empty directory, and n/m has no file.
  const std::string files = file("x/y/f") + "," + file("a/f1") + "," + file("b/f") + "," +
                            R"({"path":"a/big","type":"file","size":5242880,"chunks":[1]},)" + file("a/f2") + "," +
                            dir("x", 0700, 1000000000) + "," + dir("x/y", 0750, 1100000000) + "," +
                            dir("e", 0711, 1200000000) + "," + dir("n", 0755, 1300000000) + "," +
                            dir("n/m", 0700, 1400000000) + "," + dir("a", 0755, 1500000000) + "," + file(deep + "/f");
  maker.setRootField("files", "[" + files + "]");
  const std::string archive = maker.writeTo(path("order.vex"));
  makeDirs(path("inplace"));
  // The same archive is unpacked twice: into a new path, which is staged, and into an existing
  // empty directory, which is written in place. The two trees must then match.
  for (const std::string& destination : {path("staged"), path("inplace")}) {
    RunResult run = runVex({"unpack", archive, destination});
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_TRUE(treesEqual(path("staged"), path("inplace")));
  EXPECT_EQ(readFile(path("staged/a/big")), large);
  EXPECT_EQ(readFile(path("staged/" + deep + "/f")), "content");
  struct Expected {
    const char* member;
    mode_t mode;
    int64_t seconds;
  };
  // Recorded mode and time are checked on each listed directory on both roads, including the empty
  // e and n/m.
  for (const Expected& e : {Expected{"x", 0700, 1000000000}, Expected{"x/y", 0750, 1100000000},
                            Expected{"e", 0711, 1200000000}, Expected{"n/m", 0700, 1400000000},
                            Expected{"a", 0755, 1500000000}}) {
    for (const std::string& root : {path("staged/"), path("inplace/")}) {
      EXPECT_EQ(lstatOf(root + e.member).st_mode & 07777, e.mode) << root << e.member;
      EXPECT_EQ(mtimeNs(root + e.member), e.seconds * kBillion) << root << e.member;
    }
  }
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

// Many directories get their metadata on several threads, one depth after
// another from the deepest: an unprivileged run reaches every directory
// below one whose recorded mode closes it, and every mode and time comes out
// as recorded.
TEST_F(UnpackCommand, ManyClosedDirectoriesGetTheirMetadataDeepestFirst) {
  // 30 top directories, each with 5 subdirectories holding one file, give 180 directories. Each
  // top is pushed after its subdirectories, so the vector goes deepest first.
  std::vector<std::string> directories;
  for (int top = 0; top < 30; ++top) {
    const std::string topDir = "src/t" + std::to_string(top);
    for (int sub = 0; sub < 5; ++sub) {
      const std::string subDir = topDir + "/s" + std::to_string(sub);
      makeDirs(path(subDir));
      writeFile(path(subDir + "/f"), "inside");
      directories.push_back(subDir);
    }
    directories.push_back(topDir);
  }
  // ++seconds gives each directory its own time, plus 7 ns to check nanoseconds: the first gets
  // 1300000001 s and 7 ns.
  int64_t seconds = 1300000000;
  for (const std::string& directory : directories) {
    const bool top = directory.find("/s") == std::string::npos;
    // Subdirectories get 0500 and every top gets 0, so a run without privileges can only reach the
    // files after it has finished below each top.
    ASSERT_EQ(::chmod(path(directory).c_str(), top ? 0 : 0500), 0);
    setMtime(path(directory), ++seconds * kBillion + 7);
  }
  std::string archive = pack(path("src"));
  // Opening the test directory and the archive to others lets the run under asNobody() make out
  // and read the archive.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  RunResult run = runVex({"unpack", archive, path("out")}, asNobody());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const std::string& directory : directories) {
    // Each unpacked directory must carry the source's mode and nanosecond time, including the tops
    // closed with mode 0.
    EXPECT_EQ(lstatOf(path("out/" + directory)).st_mode & 07777, lstatOf(path(directory)).st_mode & 07777)
        << directory;
    EXPECT_EQ(mtimeNs(path("out/" + directory)), mtimeNs(path(directory))) << directory;
  }
  EXPECT_TRUE(treesEqual(path("src"), path("out/src")));
}

// A few directories, listed parent after child, the parent's mode closing
// it: an unprivileged unpack still reaches the child before closing the
// parent, as it does for many.
TEST_F(UnpackCommand, AClosedParentListedAfterItsChildIsClosedLast) {
  ChunkedArchiveMaker maker;
  maker.addRaw("content");
  // Mode 320 is 0500 for x/y and 384 is 0600 for x. x therefore has no search bit, so the child
  // and its file must be done before x is closed.
  maker.setRootField("files", R"([{"path":"x/y","type":"dir","mode":320,"mtime_ns":1100000000000000000},)"
                              R"({"path":"x","type":"dir","mode":384,"mtime_ns":1000000000000000000},)"
                              R"({"path":"x/y/f","type":"file","size":7,"chunks":[0]}])");
  const std::string archive = maker.writeTo(path("closed.vex"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  RunResult run = runVex({"unpack", archive, path("out")}, asNobody());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lstatOf(path("out/x")).st_mode & 07777, 0600u);
  // x is set to 0700 again before the checks below it.
  ASSERT_EQ(::chmod(path("out/x").c_str(), 0700), 0);
  EXPECT_EQ(lstatOf(path("out/x/y")).st_mode & 07777, 0500u);
  EXPECT_EQ(mtimeNs(path("out/x/y")), 1100000000 * kBillion);
  EXPECT_EQ(readFile(path("out/x/y/f")), "content");
}

TEST_F(UnpackCommand, ATimeBeyondWhatTheFileSystemHoldsIsKeptAsItsLatestTime) {
  // 2^64 - 1 nanoseconds lies in 2554: never wrapped to 1969, set as it is
  // or as the latest time the file system holds, on every kind and road.
  const std::string latest = "18446744073709551615";
  std::string archive = handMadeArchive(
      path("late.vex"), R"({"path":"d","type":"dir","mtime_ns":)" + latest + "}," +
                            R"({"path":"d/f","type":"file","size":7,"chunks":[0],"mtime_ns":)" + latest + "}," +
                            R"({"path":"d/l","type":"symlink","link_target":"f","mtime_ns":)" + latest + "}");
  RunResult listed = runVex({"list", archive, "--json"});
  // The listing reports the recorded time digit for digit.
  EXPECT_NE(listed.out.find(latest), std::string::npos) << listed.out;
  makeDirs(path("existing"));
  // Both profiles are tried on both roads. --overwrite and the rm -rf below let the existing
  // destination be used again on each pass.
  for (std::string profile : {"exact", "seconds"}) {
    for (const std::string& destination : {path("new-" + profile), path("existing")}) {
      SCOPED_TRACE(profile + " " + destination);
      RunResult run = runVex({"unpack", archive, destination, "--metadata-profile", profile, "--overwrite"});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      for (const char* member : {"d", "d/f", "d/l"}) {
        struct stat st = lstatOf(destination + "/" + member);
        // The seconds must be more than a signed nanosecond count can hold, over INT64_MAX /
        // kBillion, which shows the time was not wrapped. They must also be no more than
        // UINT64_MAX / kBillion seconds.
        EXPECT_GT(st.st_mtim.tv_sec, INT64_MAX / kBillion) << member;
        EXPECT_LE(st.st_mtim.tv_sec, int64_t(UINT64_MAX / kBillion)) << member;
      }
      ASSERT_EQ(runProgram({"rm", "-rf", destination + "/d"}).exitCode, 0);
    }
  }
}

TEST_F(UnpackCommand, SpecialBitsNeverSurvive) {
  // 1023 is 01777 and 3583 is 06777, so the directory and the file both carry special bits on top
  // of 0777.
  std::string archive = handMadeArchive(
      path("m.vex"), R"({"path":"d","type":"dir","mode":1023},{"path":"d/f","type":"file","mode":3583,)"
                     R"("size":7,"chunks":[0]})",
      false);
  ASSERT_EQ(runVex({"unpack", archive, path("out")}).exitCode, 0);
  // Only the permission bits are kept: both members come out as 0777.
  EXPECT_EQ(lstatOf(path("out/d")).st_mode & 07777, 0777u);
  EXPECT_EQ(lstatOf(path("out/d/f")).st_mode & 07777, 0777u);
  EXPECT_EQ(readFile(path("out/d/f")), "content");
}

TEST_F(UnpackCommand, ChunksBuiltOnEarlierChunksAreAssembled) {
  // Duplicates, patches and deltas go through the sequential decoder.
  ChunkedArchiveMaker maker;
  // The patched copy differs from base only in the low bit of byte 100.
  std::string base = noise(70000, 3);
  std::string patched = base;
  patched[100] ^= 1;
  // Three chunks are stored: base compressed, a duplicate of it and a patch on it, which matches
  // "chunks: 3" in the report.
  uint64_t first = maker.addZstd(base);
  uint64_t dup = maker.addDuplicate(first);
  uint64_t patch = maker.addPatch(first, patched);
  // a is base twice, through the chunk and its duplicate. b is the patched bytes followed by base.
  maker.addFile("a", {first, dup});
  maker.addFile("b", {patch, first});
  std::string archive = maker.writeTo(path("dep.vex"));
  RunResult run = runVex({"unpack", archive, path("out")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("chunks: 3\n"), std::string::npos) << run.out;
  EXPECT_EQ(readFile(path("out/a")), base + base);
  EXPECT_EQ(readFile(path("out/b")), patched + base);
}

TEST_F(UnpackCommand, AFileNamingOneChunkOverAndOverIsWrittenWhole) {
  // More chunk references than the work queue takes at once.
  ChunkedArchiveMaker maker;
  // a is raw and b is zstd-compressed, so one file mixes both kinds.
  uint64_t a = maker.addRaw("a");
  uint64_t b = maker.addZstd("bc");
  std::vector<uint64_t> ids;
  std::string expected;
  // Every third reference names b. Of 100000 references, 33334 are b's two bytes and 66666 are a's
  // one byte, so the file is 133334 bytes long.
  for (int i = 0; i < 100000; ++i) {
    ids.push_back(i % 3 == 0 ? b : a);
    expected += i % 3 == 0 ? "bc" : "a";
  }
  maker.addFile("f", ids);
  std::string archive = maker.writeTo(path("many.vex"));
  RunResult run = runVex({"unpack", archive, path("out")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(readFile(path("out/f")), expected);
}

TEST_F(UnpackCommand, ADamagedChunkLeavesNoDestinationAndNoPartialMember) {
  makeTree();
  std::string archive = pack(path("src"));
  std::string bytes = readFile(archive);
  // Inside the incompressible part of the large file, stored as it is.
  bytes[8 + (5 << 20)] ^= 0x55;
  writeFile(archive, bytes);

  // The parents made for a new destination are taken back with it.
  RunResult staged = runVex({"unpack", archive, path("new/out"), "--json"});
  expectFailure(staged, "ChunkDigestMismatch");
  EXPECT_NE(staged.out.find("\"publication_state\": \"not_committed\""), std::string::npos) << staged.out;
  EXPECT_NE(staged.out.find("\"cleanup_state\": \"complete\""), std::string::npos);
  EXPECT_FALSE(pathExists(path("new")));

  makeDirs(path("existing"));
  // In place the same damage is found before anything is published, so the existing directory
  // stays empty.
  RunResult inPlace = runVex({"unpack", archive, path("existing"), "--json"});
  expectFailure(inPlace, "ChunkDigestMismatch");
  EXPECT_NE(inPlace.out.find("\"publication_state\": \"not_started\""), std::string::npos) << inPlace.out;
  EXPECT_TRUE(listDir(path("existing")).empty());
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

TEST_F(UnpackCommand, SignalsCancelWithTheSameGuarantees) {
  makeManyFiles(path("src"));
  std::string archive = pack(path("src"));
  RunOptions interrupt;
  // The signal is sent once stderr shows the materialize phase, so it lands while members are
  // being written.
  interrupt.signalNumber = SIGINT;
  interrupt.signalWhenStderrHas = "\"phase\":\"materialize\"";
  // The progress stream's final event carries the failure.
  RunResult staged = runVex({"unpack", archive, path("out"), "--progress=jsonl"}, interrupt);
  // The exit code is 128 plus the signal number: 130 for SIGINT here and 143 for SIGTERM below.
  EXPECT_EQ(staged.exitCode, 130);
  EXPECT_NE(staged.err.find("\"Cancelled\""), std::string::npos) << staged.err;
  EXPECT_FALSE(pathExists(path("out")));

  makeDirs(path("existing"));
  RunOptions terminate = interrupt;
  terminate.signalNumber = SIGTERM;
  RunResult inPlace = runVex({"unpack", archive, path("existing"), "--progress=jsonl"}, terminate);
  EXPECT_EQ(inPlace.exitCode, 143);
  EXPECT_NE(inPlace.err.find("\"Cancelled\""), std::string::npos) << inPlace.err;
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
  // Every member that did arrive is whole.
  RunResult compared = runProgram({"diff", "-r", path("src"), path("existing/src")});
  for (const std::string& line : testing::splitLines(compared.out)) {
    EXPECT_EQ(line.rfind("Only in " + path("src"), 0), 0u) << line;
  }
}

TEST_F(UnpackCommand, DryRunPlansWithoutWriting) {
  makeTree();
  std::string archive = pack(path("src"));
  // The dry run plans one selected member. Its 5 bytes are the length of "beta\n", the content of
  // b.txt.
  RunResult plan = runVex({"unpack", archive, path("out"), "--dry-run", "--json", "--member", "src/docs/deep/b.txt"});
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  for (const char* expected :
       {"\"destination_state\": \"absent\"", "\"dry_run\": true", "\"selected_members\": 1",
        "\"selected_file_bytes\": 5", "\"required_parent_directories\": 3", "\"publication_state\": \"not_started\""}) {
    EXPECT_NE(plan.out.find(expected), std::string::npos) << expected << "\n" << plan.out;
  }
  EXPECT_FALSE(pathExists(path("out")));

  makeDirs(path("existing"));
  // On an existing directory the dry run reports the directory state and the overwrite flag and
  // writes nothing into it.
  RunResult existing = runVex({"unpack", archive, path("existing"), "--dry-run", "--overwrite"});
  ASSERT_EQ(existing.exitCode, 0) << existing.err;
  EXPECT_NE(existing.out.find("destination_state: existing-directory\n"), std::string::npos);
  EXPECT_NE(existing.out.find("overwrite: true\n"), std::string::npos);
  EXPECT_TRUE(listDir(path("existing")).empty());

  // The profile is checked last, after the test and the member table.
  expectFailure(runVex({"unpack", archive, path("out"), "--dry-run", "--metadata-profile", "x"}),
                "InvalidMetadataProfile");
  // The member table is consulted in a dry run too, so a selector that names nothing still fails.
  expectFailure(runVex({"unpack", archive, path("out"), "--dry-run", "--member", "src/none"}), "SelectorNotFound");
  std::string bytes = readFile(archive);
  // The same bit flip as in the damaged-chunk test is made here, so the dry run's own test of the
  // archive must report the digest mismatch.
  bytes[8 + (5 << 20)] ^= 0x55;
  writeFile(archive, bytes);
  expectFailure(runVex({"unpack", archive, path("file"), "--dry-run"}), "ChunkDigestMismatch");
  // No dry run made "out" or "file"; the listing is what the setup left.
  EXPECT_EQ(listDir(dir_.path()), (Strings{"a.vex", "existing", "src"}));
}

TEST_F(UnpackCommand, AccessDeniedForAnUnprivilegedUser) {
  makeTree();
  std::string archive = pack(path("src"));
  // The test directory is 0755, so an unprivileged user can read the archive but cannot make out
  // in that directory.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  RunOptions nobody;
  // setpriv switches to uid and gid 65534 with no supplementary groups before running vex.
  nobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  expectFailure(runVex({"unpack", archive, path("out")}, nobody), "AccessDenied");
  makeDirs(path("closed"));
  // The existing directory closed keeps its default ownership, so the unprivileged run cannot
  // write into it either.
  expectFailure(runVex({"unpack", archive, path("closed")}, nobody), "AccessDenied");
  EXPECT_FALSE(pathExists(path("out")));
  EXPECT_TRUE(listDir(path("closed")).empty());
}


TEST_F(UnpackCommand, OnlyDirectoriesTheUnpackMadeGetTheArchivesModeAndTime) {
  makeDirs(path("src/locked"));
  makeDirs(path("src/fresh"));
  writeFile(path("src/locked/f"), "inside");
  // locked carries a 5 ns part in its time, and its mode 0310 gives its owner no read bit.
  setMtime(path("src/locked"), 1000000000 * kBillion + 5);
  setMtime(path("src/fresh"), 1100000000 * kBillion);
  ASSERT_EQ(::chmod(path("src/locked").c_str(), 0310), 0);
  ASSERT_EQ(::chmod(path("src/fresh").c_str(), 0750), 0);
  std::string archive = pack(path("src"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);

  // In place, a directory that was there keeps its mode, with --overwrite
  // too; the one the unpack makes gets the archive's.
  makeDirs(path("into/src/locked"));
  for (const char* made : {"into", "into/src", "into/src/locked"}) {
    ASSERT_EQ(::chown(path(made).c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(path("into/src/locked").c_str(), 0300), 0);
  ASSERT_EQ(::chmod(path("into/src").c_str(), 0700), 0);
  for (const Strings& extra : {Strings{}, Strings{"--overwrite"}}) {
    Strings args = {"unpack", archive, path("into")};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult run = runVex(args, asNobody());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // locked existed before the unpack, so it keeps 0300 and its own time, which writing f moves
    // past the recorded one. fresh was made by the unpack and gets 0750 and the recorded time.
    EXPECT_EQ(lstatOf(path("into/src/locked")).st_mode & 07777, 0300u);
    EXPECT_GT(mtimeNs(path("into/src/locked")), 1500000000 * kBillion);
    EXPECT_EQ(lstatOf(path("into/src")).st_mode & 07777, 0700u);
    EXPECT_EQ(lstatOf(path("into/src/fresh")).st_mode & 07777, 0750u);
    EXPECT_EQ(mtimeNs(path("into/src/fresh")), 1100000000 * kBillion);
    EXPECT_EQ(readFile(path("into/src/locked/f")), "inside");
  }

  // A directory the unpack made but its user may not read (the umask leaves
  // write and search only) still gets its mode and time, on itself.
  const std::string vex = testing::programPath("vex");
  // Under umask 0477 a mkdir with 0777 gives 0300. Every directory the run makes starts out as
  // write and search only, and new keeps that mode because no recorded mode applies to it.
  RunResult closed = runProgram({"sh", "-c", "umask 0477 && exec \"$@\"", "sh", vex, "unpack", archive, path("new")},
                                asNobody());
  ASSERT_EQ(closed.exitCode, 0) << closed.err;
  EXPECT_EQ(lstatOf(path("new/src/locked")).st_mode & 07777, 0310u);
  EXPECT_EQ(mtimeNs(path("new/src/locked")), 1000000000 * kBillion + 5);
  EXPECT_EQ(lstatOf(path("new")).st_mode & 07777, 0300u);
  EXPECT_EQ(readFile(path("new/src/locked/f")), "inside");
}

TEST_F(UnpackCommand, AFailedStageWithClosedDirectoriesIsRemovedByAnUnprivilegedUser) {
  // The directories get their recorded modes inside the stage before a
  // later check fails; the stage must still go, with the parents made for it.
  for (const char* made : {"src/ro", "src/none", "src/ro/deeper"}) makeDirs(path(made));
  writeFile(path("src/ro/deeper/f"), "inside");
  writeFile(path("src/none/g"), "inside");
  ASSERT_EQ(::chmod(path("src/ro/deeper").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("src/ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(path("src/none").c_str(), 0), 0);
  std::string archive = pack(path("src"));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
  RunOptions nobody = asNobody();
  // src/ro and src/none match but src/missing does not. The run fails with SelectorNotFound only
  // after the matched directories have got their modes inside the stage.
  RunResult result = runVex(
      {"unpack", archive, path("new/out"), "--member", "src/ro", "--member", "src/none", "--member", "src/missing",
       "--json"},
      nobody);
  expectFailure(result, "SelectorNotFound");
  EXPECT_NE(result.out.find("\"cleanup_state\": \"complete\""), std::string::npos) << result.out;
  // new, made only as a parent for new/out, is taken back together with the stage.
  EXPECT_FALSE(pathExists(path("new")));
  EXPECT_FALSE(holdsPrivateNames(dir_.path()));
}

}  // namespace
}  // namespace vex
