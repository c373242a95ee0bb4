// A pack refused because of one entry names that entry by its member path:
// "vex: <Error>: <path>" on standard error and "detail" in the --json failure
// document, whichever stage refused it and whichever thread met the failure.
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
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::CommandRun;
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

// The failure names `member` on both streams: the detail line and the error
// line on standard error, and "error" and "detail" in the document.
void expectNamed(const std::string& err, const std::string& document, const std::string& error,
                 const std::string& member) {
  EXPECT_NE(err.find("vex: " + error + ": \"" + member + "\"\nerror: " + error + "\n"), std::string::npos) << err;
  EXPECT_EQ(jsonField(document, "error"), error) << document;
  EXPECT_EQ(jsonField(document, "detail"), member) << document;
}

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

RunOptions asNobody() {
  RunOptions nobody;
  nobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return nobody;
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
