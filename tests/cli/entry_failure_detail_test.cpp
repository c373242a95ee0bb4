// A pack refused because of one entry names that entry by its member path:
// "vex: <Error>: <path>" on standard error and "detail" in the --json failure
// document, whichever stage refused it and whichever thread met the failure.
// An excluded entry is never examined, so excluding it packs the rest.
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "fault_sweep.h"
#include "named_failure.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::asNobody;
using testing::CommandRun;
using testing::expectNamed;
using testing::FaultInjector;
using testing::IoCall;
using testing::IoOp;
using testing::jsonField;
using testing::makeDirs;
using testing::RunOptions;
using testing::RunResult;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;

void symlinkTo(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Times before the epoch; false where the file system cannot hold them.
bool setTimeBeforeTheEpoch(const std::string& path) {
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  struct stat st {};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == -86400;
}

void makeSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
  ::close(fd);
}

class EntryFailureDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unprivileged run must reach the trees and write its archive.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  TempDir dir;
};

TEST_F(EntryFailureDetail, TheRefusedEntryIsNamedOnEveryStream) {
  struct Case {
    std::string name;
    std::function<void(const std::string& tree)> make;  // fills the tree "<case>/src"
    std::string error;
    std::string member;
    std::vector<std::string> selectors;  // the base form with these, else the positional form
    bool unprivileged;
  };
  const std::vector<Case> cases = {
      {"absolute-link", [](const std::string& tree) { symlinkTo("/etc/passwd", tree + "/abs"); },
       "UnsafeLinkTarget", "src/abs", {}, false},
      {"escaping-link",
       [](const std::string& tree) {
         makeDirs(tree + "/d");
         symlinkTo("../../../outside", tree + "/d/up");
       },
       "UnsafeLinkTarget", "src/d/up", {}, false},
      {"fifo", [](const std::string& tree) { ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0644), 0); },
       "UnsupportedSourceKind", "src/pipe", {}, false},
      {"socket", [](const std::string& tree) { makeSocket(tree + "/sock"); }, "UnsupportedSourceKind", "src/sock", {}, false},
      {"link-as-parent",
       [](const std::string& tree) {
         makeDirs(tree + "/d");
         writeFile(tree + "/d/x", "x");
         symlinkTo("d", tree + "/l");
       },
       "LinkAsParent", "l", {"l", "l/x"}, false},
      {"before-the-epoch",
       [](const std::string& tree) {
         writeFile(tree + "/old", "x");
         if (!setTimeBeforeTheEpoch(tree + "/old")) ::unlink((tree + "/old").c_str());
       },
       "UnsupportedTimestamp", "src/old", {}, false},
      {"unreadable-file",
       [](const std::string& tree) {
         writeFile(tree + "/open", "x");
         writeFile(tree + "/secret", "x", 0600);
       },
       "AccessDenied", "src/secret", {}, true},
      {"closed-directory",
       [](const std::string& tree) {
         makeDirs(tree + "/closed");
         writeFile(tree + "/closed/f", "x");
         ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0700), 0);
       },
       "AccessDenied", "src/closed", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = dir / c.name + "/src";
    makeDirs(tree);
    c.make(tree);
    if (c.name == "before-the-epoch" && !testing::pathExists(tree + "/old")) {
      std::cout << "skipped " << c.name << ": the file system holds no time before 1970\n";
      continue;
    }
    const std::string out = dir / c.name + "/out";
    makeDirs(out);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    std::vector<std::string> args = {"pack"};
    if (c.selectors.empty()) {
      args.insert(args.end(), {tree, out + "/a.vex"});
    } else {
      args.insert(args.end(), {"--output", out + "/a.vex", "--base", tree, "--"});
      args.insert(args.end(), c.selectors.begin(), c.selectors.end());
    }
    const RunOptions options = c.unprivileged ? asNobody() : RunOptions{};
    const RunResult text = runVex(args, options);
    args.insert(args.begin() + 1, "--json");
    const RunResult json = runVex(args, options);
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_EQ(json.exitCode, 1);
    expectNamed(text.err, json.out, c.error, c.member);
    EXPECT_FALSE(testing::pathExists(out + "/a.vex"));
  }
}

// The member paths `vex list` gives for an archive, in its order.
std::vector<std::string> listedMembers(const std::string& archive) {
  const RunResult listed = runVex({"list", archive});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::vector<std::string> members;
  bool entries = false;
  for (const std::string& line : testing::splitLines(listed.out)) {
    if (entries) {
      // "  <kind> <mode> <size> <mtime> <path>"
      size_t at = line.find_first_not_of(' ');
      for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at) + 1;
      members.push_back(line.substr(at));
    }
    entries = entries || line == "entries:";
  }
  return members;
}

// What a pack refuses is packed past by excluding it, in both forms: the
// excluded entry is never examined and an excluded directory never opened,
// and the rest makes the very archive of a tree without the excluded entry.
TEST_F(EntryFailureDetail, ExcludingARefusedEntryPacksTheRestUnchanged) {
  struct Case {
    std::string name;
    std::string excluded;  // below the tree "src"
    std::function<void(const std::string& tree)> make;
    std::string error;  // without the exclusion
    bool unprivileged;
  };
  const std::vector<Case> cases = {
      {"absolute-link-inside", "skip",
       [](const std::string& tree) {
         makeDirs(tree + "/skip");
         symlinkTo("/etc/passwd", tree + "/skip/abs");
       },
       "UnsafeLinkTarget", false},
      {"fifo", "pipe", [](const std::string& tree) { ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0644), 0); },
       "UnsupportedSourceKind", false},
      {"name-not-utf8-inside", "skip",
       [](const std::string& tree) {
         makeDirs(tree + "/skip");
         writeFile(tree + "/skip/bad\xff", "x");
       },
       "InvalidUtf8Path", false},
      {"closed-directory", "closed",
       [](const std::string& tree) {
         makeDirs(tree + "/closed");
         writeFile(tree + "/closed/f", "x");
         ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0700), 0);
       },
       "AccessDenied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = dir / c.name + "/src";
    makeDirs(tree + "/keep");
    writeFile(tree + "/keep/a", "kept");
    writeFile(tree + "/top", "kept too");
    c.make(tree);
    const std::string out = dir / c.name + "/out";
    makeDirs(out);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    const RunOptions options = c.unprivileged ? asNobody() : RunOptions{};

    const RunResult refused = runVex({"pack", tree, out + "/refused.vex"}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("error: " + c.error + "\n"), std::string::npos) << refused.err;

    const RunResult positional = runVex({"pack", tree, out + "/positional.vex", "--exclude", "src/" + c.excluded}, options);
    ASSERT_EQ(positional.exitCode, 0) << positional.err;
    EXPECT_EQ(listedMembers(out + "/positional.vex"),
              (std::vector<std::string>{"src", "src/keep", "src/keep/a", "src/top"}));
    const RunResult based = runVex(
        {"pack", "--output", out + "/based.vex", "--base", tree, "--exclude", c.excluded, "--", "."}, options);
    ASSERT_EQ(based.exitCode, 0) << based.err;
    EXPECT_EQ(listedMembers(out + "/based.vex"), (std::vector<std::string>{"keep", "keep/a", "top"}));

    // The same tree with the excluded entry moved away, its directory's
    // time put back.
    struct stat before {};
    ASSERT_EQ(::stat(tree.c_str(), &before), 0);
    ASSERT_EQ(::rename((tree + "/" + c.excluded).c_str(), (dir / c.name + "/aside").c_str()), 0);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tree.c_str(), times, 0), 0);
    const RunResult without = runVex({"pack", tree, out + "/without.vex"}, options);
    ASSERT_EQ(without.exitCode, 0) << without.err;
    EXPECT_EQ(testing::readFile(out + "/positional.vex"), testing::readFile(out + "/without.vex"));
  }
}

// What include patterns leave out is never refused either: in both forms,
// with literal and wildcard patterns, a tree full of what pack refuses packs
// the selected part.
TEST_F(EntryFailureDetail, IncludingPacksPastWhatItLeavesOut) {
  const std::string tree = dir / "t";
  makeDirs(tree + "/docs/sub");
  writeFile(tree + "/docs/a.txt", "a");
  writeFile(tree + "/docs/sub/b.txt", "b");
  ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0644), 0);
  symlinkTo("/etc/passwd", tree + "/abs");
  writeFile(tree + "/bad\xff", "x");
  makeDirs(tree + "/other");
  writeFile(tree + "/other/old", "x");
  // Where the file system holds no time before 1970 the other refusals remain.
  setTimeBeforeTheEpoch(tree + "/other/old");
  setTimeBeforeTheEpoch(tree + "/other");
  const std::string out = dir / "out";
  makeDirs(out);
  ASSERT_EQ(runVex({"pack", tree, out + "/all.vex"}).exitCode, 1);

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {{tree, out + "/literal.vex", "--include", "t/docs"},
       {"t", "t/docs", "t/docs/a.txt", "t/docs/sub", "t/docs/sub/b.txt"}},
      {{tree, out + "/wildcard.vex", "--include", "**/*.txt"},
       {"t", "t/docs", "t/docs/a.txt", "t/docs/sub", "t/docs/sub/b.txt"}},
      {{tree, out + "/deep.vex", "--include", "t/*/sub/**"}, {"t", "t/docs", "t/docs/sub", "t/docs/sub/b.txt"}},
      {{"--output", out + "/based.vex", "--base", tree, "--include", "docs/sub", "--", "."},
       {"docs", "docs/sub", "docs/sub/b.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"pack"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult packed = runVex(args);
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    EXPECT_EQ(listedMembers(args[2]), c.members);
  }
}

// A refusal of a path the user typed, the source, the base, the output, the
// archive or the destination, names it as typed.
TEST_F(EntryFailureDetail, ARefusedTypedPathIsNamedAsTyped) {
  const std::string here = dir / "here";
  makeDirs(here + "/tree/sub");
  writeFile(here + "/tree/f", "x");
  writeFile(here + "/file", "x");
  writeFile(here + "/existing", "x");
  symlinkTo("tree", here + "/alias");
  symlinkTo("nowhere", here + "/link-out");
  ASSERT_EQ(::mkfifo((here + "/pipe").c_str(), 0644), 0);
  RunOptions inHere;
  inHere.workingDirectory = here;
  ASSERT_EQ(runVex({"pack", "tree", "good.vex"}, inHere).exitCode, 0);
  struct Case {
    std::vector<std::string> args;  // after "vex <command>"
    std::string error;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"pack", ".", "../o.vex"}, "UnsafePath", "."},
      {{"pack", "missing", "o.vex"}, "FileNotFound", "missing"},
      {{"pack", "alias", "o.vex"}, "UnsupportedSymlink", "alias"},
      {{"pack", "pipe", "o.vex"}, "UnsupportedSourceKind", "pipe"},
      {{"pack", "--output", "o.vex", "--base", "file", "--", "."}, "UnsupportedSourceKind", "file"},
      {{"pack", "tree", "existing"}, "OutputPathExists", "existing"},
      {{"pack", "tree", "link-out"}, "UnsafeDestination", "link-out"},
      {{"pack", "tree", "tree/sub"}, "OutputPathConflict", "tree/sub"},
      {{"list", "missing.vex"}, "FileNotFound", "missing.vex"},
      {{"test", "tree"}, "IsDir", "tree"},
      {{"unpack", "good.vex", "file"}, "DestinationNotDirectory", "file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions options = inHere;
    if (c.named == ".") options.workingDirectory = here + "/tree";
    std::vector<std::string> args = c.args;
    const RunResult text = runVex(args, options);
    args.insert(args.begin() + 1, "--json");
    const RunResult json = runVex(args, options);
    EXPECT_EQ(text.exitCode, 1);
    expectNamed(text.err, json.out, c.error, c.named);
  }
  EXPECT_FALSE(testing::pathExists(here + "/o.vex"));
}

// A detail cut to its first 256 bytes says so on the text line, as the
// document's "detail_truncated" does.
TEST_F(EntryFailureDetail, ACutDetailSaysItWasCut) {
  const std::string deep = dir / "src/" + std::string(200, 'c');
  makeDirs(deep);
  writeFile(deep + "/" + std::string(100, 'd') + "\xff", "x");
  const RunResult text = runVex({"pack", dir / "src", dir / "out.vex"});
  const RunResult json = runVex({"pack", "--json", dir / "src", dir / "out.vex"});
  const std::string shown = "src/" + std::string(200, 'c') + "/" + std::string(51, 'd');
  EXPECT_NE(text.err.find("vex: InvalidUtf8Path: \"" + shown + "\" (truncated)\nerror: InvalidUtf8Path\n"),
            std::string::npos)
      << text.err;
  EXPECT_EQ(jsonField(json.out, "detail"), shown);
  EXPECT_NE(json.out.find("\"detail_truncated\": true"), std::string::npos) << json.out;
}

// Faults no tree shows by itself, injected into an in-process run.
class InjectedEntryFailure : public EntryFailureDetail {
 protected:
  // Runs the command twice, as text and as --json, and checks both.
  void expectNamedRun(std::vector<std::string> args, FaultInjector& injector, const std::function<void()>& reset,
                      const std::string& error, const std::string& member) {
    reset();
    const CommandRun text = testing::runInProcess(args, injector.io());
    args.insert(args.begin() + 2, "--json");  // before any "--"
    reset();
    const CommandRun json = testing::runInProcess(args, injector.io());
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(json.status, 1);
    expectNamed(text.err, json.out, error, member);
  }

  // The same, each run after `prepare`, with `change` made just before the
  // run's first `op` call on `path`.
  void expectChangeNamed(const std::vector<std::string>& args, IoOp op, const std::string& path,
                         const std::function<void()>& prepare, const std::function<void()>& change,
                         const std::string& error, const std::string& member) {
    std::atomic<bool> armed{false};
    FaultInjector injector;
    injector.setRule([&](const IoCall& call) -> std::optional<int> {
      if (call.op == op && call.path == path && armed.exchange(false)) change();
      return std::nullopt;
    });
    expectNamedRun(args, injector,
                   [&] {
                     prepare();
                     armed = true;
                   },
                   error, member);
  }
};

// Another object takes the place of a collected one before a second
// selector that covers it is collected.
TEST_F(InjectedEntryFailure, AMemberReplacedBetweenTwoSelectorsIsNamed) {
  const std::string base = dir / "base";
  makeDirs(base + "/a");
  const std::string covered = base + "/a/b";
  expectChangeNamed({"vex", "pack", "--output", dir / "out.vex", "--base", base, "--", "a", "a/b"}, IoOp::StatAt,
                    covered, [&] { writeFile(covered, "collected"); },
                    [&] {
                      writeFile(base + "/other", "another object");
                      EXPECT_EQ(::rename((base + "/other").c_str(), covered.c_str()), 0);
                    },
                    "DuplicateMember", "a/b");
}

// The file grows just before it is opened for its bytes, on the search road,
// where the driver reads.
TEST_F(InjectedEntryFailure, AFileChangedDuringThePackIsNamed) {
  const std::string data = dir / "src/data";
  makeDirs(dir / "src");
  writeFile(dir / "src/other", "other");
  expectChangeNamed({"vex", "pack", dir / "src", dir / "out.vex", "--objective", "fast"}, IoOp::OpenAt, data,
                    [&] { writeFile(data, "content"); }, [&] { writeFile(data, "grown content"); },
                    "SourceChangedDuringPack", "src/data");
}

// A worker of the ultrafast pool meets the read failure; the driver names
// the entry when it takes the failed unit.
TEST_F(InjectedEntryFailure, AReadFailureOnAWorkerIsNamed) {
  const std::string data = dir / "src/data";
  makeDirs(dir / "src");
  writeFile(dir / "src/other", "other");
  writeFile(data, std::string(200000, 'd'));
  const pid_t mainThread = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<bool> onWorker{false};
  FaultInjector injector(4);
  injector.setRule([&](const IoCall& call) -> std::optional<int> {
    if (call.op != IoOp::Pread) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(call.fd)).c_str(), target, sizeof(target));
    if (length <= 0 || std::string(target, static_cast<size_t>(length)) != data) return std::nullopt;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != mainThread) onWorker = true;
    return EIO;
  });
  expectNamedRun({"vex", "pack", dir / "src", dir / "out.vex", "--workers", "2", "--chunk-size", "65536"}, injector,
                 [] {}, "InputOutput", "src/data");
  EXPECT_TRUE(onWorker) << "the read ran on the driver thread";
}

}  // namespace
}  // namespace vex
