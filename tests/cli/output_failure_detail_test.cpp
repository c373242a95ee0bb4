// A failure to make or write what a command puts somewhere names it the way
// the user finds it again: the archive and the unpack destination as typed,
// an unpacked member by its member path, the spool by its directory. It says
// so on standard error ("vex: <Error>: <path>") and as "detail" in the --json
// document; the final event of a progress stream keeps the bare error name.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "named_failure.h"
#include "support/test_bytes.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::asNobody;
using testing::expectNamed;
using testing::makeDirs;
using testing::RunOptions;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;

// A file system mounted for one test and gone with it: a tmpfs of `size`,
// or `path` bound onto itself read-only. `mounted` is false where this
// process may not mount.
class TestMount {
 public:
  static TestMount tmpfs(const std::string& path, const char* size) {
    makeDirs(path);
    return TestMount(path, ::mount("vex-test", path.c_str(), "tmpfs", 0, size) == 0);
  }
  static TestMount readOnly(const std::string& path) {
    makeDirs(path);
    bool done = ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (done && ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(path.c_str(), MNT_DETACH);
      done = false;
    }
    return TestMount(path, done);
  }
  TestMount(TestMount&& other) noexcept : path(other.path), mounted(other.mounted) { other.mounted = false; }
  ~TestMount() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }

  std::string path;
  bool mounted;

 private:
  TestMount(std::string where, bool done) : path(std::move(where)), mounted(done) {}
};

// The tree "tree" in `dir`: a small file, a directory with a file in it and
// a link, and, when asked, 400 kB that do not compress.
void makeTree(const std::string& dir, bool withNoise) {
  makeDirs(dir + "/tree/sub");
  writeFile(dir + "/tree/small", "small\n");
  writeFile(dir + "/tree/sub/deep", "deep\n");
  ASSERT_EQ(::symlink("small", (dir + "/tree/link").c_str()), 0);
  if (withNoise) writeFile(dir + "/tree/noise", testing::randomBytes(400000, 7));
}

// "<dir>/chunked.vex" and "<dir>/solid.vex" of "<dir>/tree".
void packBothStorages(const std::string& dir) {
  RunOptions here;
  here.workingDirectory = dir;
  ASSERT_EQ(runVex({"pack", "tree", "chunked.vex"}, here).exitCode, 0);
  const testing::RunResult solid = runVex({"pack", "--json", "--objective", "fast", "tree", "solid.vex"}, here);
  ASSERT_EQ(solid.exitCode, 0) << solid.err;
  ASSERT_EQ(testing::jsonField(solid.out, "storage"), "solid");
}

struct Case {
  std::vector<std::string> args;  // after "vex"
  std::string error;
  std::string named;

  std::string commandLine() const {
    std::string line = "vex";
    for (const std::string& arg : args) line += " " + arg;
    return line;
  }
};

// Runs `c` as text and again with --json, and checks that both name the path.
void expectCaseNamed(const Case& c, const RunOptions& options) {
  std::vector<std::string> args = c.args;
  const testing::RunResult text = runVex(args, options);
  args.insert(args.begin() + 1, "--json");
  const testing::RunResult json = runVex(args, options);
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(json.exitCode, 1);
  expectNamed(text.err, json.out, c.error, c.named);
}

class OutputFailureDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unprivileged runs must reach the tree and the archives.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    here.workingDirectory = dir.path();
  }
  TempDir dir;
  RunOptions here;
};

// A directory the user may not write, and one on a read-only file system:
// the archive, its missing parents and the destination are named as typed,
// and an unpack into such a directory names the member it could not make.
TEST_F(OutputFailureDetail, AnOutputThatCannotBeMadeIsNamed) {
  makeTree(dir.path(), false);
  ASSERT_EQ(runVex({"pack", "tree", "a.vex"}, here).exitCode, 0);
  makeDirs(dir / "ro");
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const TestMount rofs = TestMount::readOnly(dir / "rofs");
  struct Row {
    Case c;
    bool unprivileged;  // else on the read-only file system
  };
  const std::vector<Row> rows = {
      {{{"pack", "tree", "ro/x.vex"}, "AccessDenied", "ro/x.vex"}, true},
      {{{"pack", "--objective", "fast", "tree", "ro/x.vex"}, "AccessDenied", "ro/x.vex"}, true},
      {{{"pack", "tree", "ro/new/x.vex"}, "AccessDenied", "ro/new/x.vex"}, true},
      {{{"unpack", "a.vex", "ro/d"}, "AccessDenied", "ro/d"}, true},
      {{{"unpack", "a.vex", "ro/new/d"}, "AccessDenied", "ro/new/d"}, true},
      {{{"unpack", "a.vex", "ro"}, "AccessDenied", "tree"}, true},
      {{{"pack", "tree", "rofs/x.vex"}, "ReadOnlyFileSystem", "rofs/x.vex"}, false},
      {{{"pack", "--objective", "fast", "tree", "rofs/new/x.vex"}, "ReadOnlyFileSystem", "rofs/new/x.vex"}, false},
      {{{"unpack", "a.vex", "rofs/d"}, "ReadOnlyFileSystem", "rofs/d"}, false},
      {{{"unpack", "a.vex", "rofs"}, "ReadOnlyFileSystem", "tree"}, false},
  };
  if (!rofs.mounted) std::cout << "skipped the read-only file system: cannot mount here\n";
  for (const Row& row : rows) {
    if (!row.unprivileged && !rofs.mounted) continue;
    SCOPED_TRACE(row.c.commandLine());
    RunOptions options = row.unprivileged ? asNobody() : RunOptions{};
    options.workingDirectory = dir.path();
    expectCaseNamed(row.c, options);
  }
  EXPECT_EQ(testing::listDir(dir / "ro"), std::vector<std::string>{});
}

// Whatever stands in an existing destination where a member goes is named by
// the member's path, on the chunked and the solid road alike.
TEST_F(OutputFailureDetail, AnEntryInTheWayOfAMemberNamesTheMember) {
  makeTree(dir.path(), false);
  packBothStorages(dir.path());
  struct Row {
    std::string name;
    void (*fill)(const std::string& destination);
    bool overwrite;
    std::string error;
    std::string member;
  };
  const std::vector<Row> rows = {
      {"a file",
       [](const std::string& d) {
         makeDirs(d + "/tree");
         writeFile(d + "/tree/small", "there before\n");
       },
       false, "OutputPathExists", "tree/small"},
      {"a directory", [](const std::string& d) { makeDirs(d + "/tree/small"); }, true, "OutputPathConflict",
       "tree/small"},
      {"a directory at a link", [](const std::string& d) { makeDirs(d + "/tree/link/x"); }, true,
       "OutputPathConflict", "tree/link"},
      {"a link at the top", [](const std::string& d) { ASSERT_EQ(::symlink("/tmp", (d + "/tree").c_str()), 0); },
       false, "SymlinkEscape", "tree"},
      {"a link below",
       [](const std::string& d) {
         makeDirs(d + "/tree");
         ASSERT_EQ(::symlink("/tmp", (d + "/tree/sub").c_str()), 0);
       },
       false, "SymlinkEscape", "tree/sub"},
  };
  const std::vector<std::string> archives = {"chunked.vex", "solid.vex"};
  for (const std::string& archive : archives) {
    for (const Row& row : rows) {
      SCOPED_TRACE(archive + ": " + row.name);
      // A failed run leaves what it had put in place: each run has a
      // destination of its own.
      testing::RunResult runs[2];
      for (const bool json : {false, true}) {
        const std::string destination =
            "d-" + archive + "-" + std::to_string(&row - rows.data()) + (json ? "-json" : "");
        makeDirs(dir / destination);
        row.fill(dir / destination);
        std::vector<std::string> args = {"unpack", archive, destination};
        if (row.overwrite) args.insert(args.begin() + 1, "--overwrite");
        if (json) args.insert(args.begin() + 1, "--json");
        runs[json] = runVex(args, here);
        EXPECT_EQ(runs[json].exitCode, 1);
      }
      expectNamed(runs[0].err, runs[1].out, row.error, row.member);
    }
  }
}

// A file system that fills up names what was being written: the archive, the
// spool directory (of a pack, or of the decoding of a solid frame), or the
// member. With a progress stream the final event
// keeps the bare error name, and the --json document carries the path.
TEST_F(OutputFailureDetail, AFullFileSystemNamesWhatItCouldNotHold) {
  makeTree(dir.path(), true);
  packBothStorages(dir.path());
  // A zstd frame is decoded through a spool file.
  ASSERT_EQ(testing::runProgram({testing::programPath("tests/make-solid-archive"), dir / "tree", dir / "frame.vex",
                                 "zstd"})
                .exitCode,
            0);
  makeDirs(dir / "spool");
  const TestMount full = TestMount::tmpfs(dir / "full", "size=64k");
  if (!full.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  RunOptions options = here;
  options.environment = {"VEX_SPOOL_DIR=" + dir / "spool"};
  RunOptions fullSpool = here;
  fullSpool.environment = {"VEX_SPOOL_DIR=" + full.path};
  struct Row {
    Case c;
    const RunOptions* options;
  };
  const std::vector<Row> rows = {
      {{{"pack", "tree", "full/x.vex"}, "NoSpaceLeft", "full/x.vex"}, &options},
      {{{"pack", "--workers", "1", "tree", "full/x.vex"}, "NoSpaceLeft", "full/x.vex"}, &options},
      {{{"pack", "--objective", "fast", "tree", "full/x.vex"}, "NoSpaceLeft", "full/x.vex"}, &options},
      {{{"pack", "--objective", "fast", "tree", "x.vex"}, "NoSpaceLeft", full.path}, &fullSpool},
      {{{"test", "frame.vex"}, "NoSpaceLeft", full.path}, &fullSpool},
      {{{"unpack", "frame.vex", "d"}, "NoSpaceLeft", full.path}, &fullSpool},
      // The chunked road's workers write members at once: the full file
      // system may meet any of them first ("" below: any file member).
      {{{"unpack", "chunked.vex", "full/d"}, "NoSpaceLeft", ""}, &options},
      {{{"unpack", "solid.vex", "full/d"}, "NoSpaceLeft", "tree/noise"}, &options},
      {{{"unpack", "chunked.vex", "full"}, "NoSpaceLeft", ""}, &options},
      {{{"unpack", "solid.vex", "full"}, "NoSpaceLeft", "tree/noise"}, &options},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c.commandLine());
    std::vector<std::string> args = row.c.args;
    const testing::RunResult text = runVex(args, *row.options);
    testing::emptyDirectory(full.path);
    args.insert(args.begin() + 1, {"--json", "--progress=jsonl"});
    const testing::RunResult json = runVex(args, *row.options);
    testing::emptyDirectory(full.path);
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(json.exitCode, 1);
    if (row.c.named.empty()) {
      const std::vector<std::string> files = {"tree/noise", "tree/small", "tree/sub/deep"};
      const auto namesAFile = [&](const std::string& text) {
        return std::any_of(files.begin(), files.end(), [&](const std::string& file) {
          return text.find("vex: NoSpaceLeft: \"" + file + "\"\nerror: NoSpaceLeft\n") != std::string::npos;
        });
      };
      EXPECT_TRUE(namesAFile(text.err)) << text.err;
      EXPECT_EQ(testing::jsonField(json.out, "error"), "NoSpaceLeft") << json.out;
      const std::string detail = testing::jsonField(json.out, "detail");
      EXPECT_NE(std::find(files.begin(), files.end(), detail), files.end()) << json.out;
    } else {
      expectNamed(text.err, json.out, row.c.error, row.c.named);
    }
    EXPECT_NE(json.err.find("\"status\":\"failed\",\"message\":\"" + row.c.error + "\"}\n"), std::string::npos)
        << json.err;
  }
  EXPECT_FALSE(testing::pathExists(dir / "x.vex"));
  EXPECT_FALSE(testing::pathExists(dir / "d"));
}

}  // namespace
}  // namespace vex
