#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/system_io.h"
#include "support/fault_injector.h"
#include "support/run_program.h"

namespace vex {
namespace {

// Reads a child's pipe to its end.
std::string readToEnd(const SystemIo& io, int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    Result<size_t> got = io.read(fd, buffer, sizeof buffer);
    if (!got || *got == 0) return text;
    text.append(buffer, *got);
  }
}

Result<ChildProcess> startShell(const SystemIo& io, const char* script, ChildStream error = ChildStream::Pipe,
                                bool pidNamespace = true) {
  const char* const argv[] = {"/bin/sh", "-c", script};
  SpawnRequest request;
  request.argv = argv;
  request.input = ChildStream::Null;
  request.output = ChildStream::Pipe;
  request.error = error;
  request.pidNamespace = pidNamespace;
  return io.spawnChild(request);
}

// The two ways a program's tree is held: the keeper as the first process of
// a PID namespace (where the tests run as root), and as a subreaper.
struct Containment {
  const char* name;
  bool pidNamespace;
};
constexpr Containment kContainments[] = {{"namespace", true}, {"subreaper", false}};

TEST(ChildProcessTest, RunsInItsOwnGroupWithPipesAndDefaultSignals) {
  const SystemIo io = SystemIo::posix();
  // SIGPIPE as the test programs have it: ignored. The child must start with
  // it at its default action all the same.
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  testing::TempDir dir;
  for (const Containment& containment : kContainments) {
    // /proc/self is the reader's own entry in either: the shell's id may be
    // another in its namespace.
    auto child = startShell(io,
                            "cut -d' ' -f5 /proc/self/stat; grep -E 'SigIgn|SigBlk' /proc/self/status;"
                            " read line || echo eof; pwd; echo err >&2; exit 3",
                            ChildStream::Pipe, containment.pidNamespace);
    ASSERT_TRUE(child.ok()) << errorName(child.error());
    const std::string out = readToEnd(io, child->outputFd());
    EXPECT_EQ(readToEnd(io, child->errorFd()), "err\n");
    EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(child->pid()))
        << containment.name << ": in the process group its id names";
    for (const char* field : {"SigIgn:\t", "SigBlk:\t"}) {
      const size_t at = out.find(field);
      ASSERT_NE(at, std::string::npos) << out;
      const uint64_t mask = std::stoull(out.substr(at + 8, 16), nullptr, 16);
      for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) {
        EXPECT_EQ(mask & (uint64_t{1} << (signal - 1)), 0u) << containment.name << " " << field << signal;
      }
    }
    EXPECT_NE(out.find("eof\n"), std::string::npos) << "standard input is the null device";
    auto end = io.waitChild(*child);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->kind, ChildTermination::Kind::Exited) << containment.name;
    EXPECT_EQ(end->code, 3) << containment.name;
    EXPECT_FALSE(child->unreaped());
  }
  sigaction(SIGPIPE, &saved, nullptr);

  // The working directory is given by a handle.
  OpenOptions directory;
  directory.directory = true;
  int dirFd = *io.open(dir.path(), directory);
  const char* const argv[] = {"/bin/pwd"};
  SpawnRequest request;
  request.argv = argv;
  request.workingDirectoryFd = dirFd;
  request.output = ChildStream::Pipe;
  auto pwd = io.spawnChild(request);
  io.close(dirFd);
  ASSERT_TRUE(pwd.ok());
  EXPECT_EQ(readToEnd(io, pwd->outputFd()), dir.path() + "\n");
  auto signalled = io.waitChild(*pwd);
  ASSERT_TRUE(signalled.ok());
  EXPECT_EQ(signalled->kind, ChildTermination::Kind::Exited);

  auto killed = startShell(io, "kill -KILL $$");
  ASSERT_TRUE(killed.ok());
  auto death = io.waitChild(*killed);
  ASSERT_TRUE(death.ok());
  EXPECT_EQ(death->kind, ChildTermination::Kind::Signalled);
  EXPECT_EQ(death->code, SIGKILL);
}

TEST(ChildProcessTest, ProgramsThatCannotStartFailTheSpawn) {
  const SystemIo io = SystemIo::posix();
  testing::TempDir dir;
  testing::writeFile(dir / "plain", "#!/bin/sh\n", 0644);
  testing::makeDirs(dir / "folder");
  struct Case {
    std::string program;
    ErrorCode error;
  };
  const Case cases[] = {
      {dir / "missing", ErrorCode::FileNotFound},
      {dir / "plain", ErrorCode::AccessDenied},
      {dir / "folder", ErrorCode::AccessDenied},
  };
  for (const Case& c : cases) {
    const char* const argv[] = {c.program.c_str()};
    SpawnRequest request;
    request.argv = argv;
    request.output = ChildStream::Pipe;
    auto child = io.spawnChild(request);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
}

// A pipe whose writing end the child and everything it starts inherit: its
// end of file says that all of them are gone.
struct LifeLine {
  int readEnd = -1;
  int writeEnd = -1;
  LifeLine() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);  // inherited on purpose
    readEnd = ends[0];
    writeEnd = ends[1];
    fcntl(readEnd, F_SETFD, FD_CLOEXEC);
  }
  ~LifeLine() { close(readEnd); }
  void dropWriter() { close(writeEnd); }
  // True once every holder of the writing end has ended (within 30 s).
  bool allGone() const {
    pollfd entry{readEnd, POLLIN, 0};
    if (poll(&entry, 1, 30000) != 1) return false;
    char byte;
    return read(readEnd, &byte, 1) == 0;
  }
};

// A grandchild in a session of its own, out of the program's group, which
// ignores SIGTERM; and one that stayed in the group.
constexpr const char* kEscapingGrandchildren =
    "setsid sh -c \"trap '' TERM; exec sleep 1000\" </dev/null >/dev/null 2>&1 &"
    " sleep 1000 </dev/null >/dev/null 2>&1 &";

TEST(ChildProcessTest, KillEndsTheProgramAndAllItStarted) {
  const SystemIo io = SystemIo::posix();
  for (const Containment& containment : kContainments) {
    LifeLine life;
    const std::string script = std::string("trap '' TERM; ") + kEscapingGrandchildren + " echo started; wait; wait";
    auto child = startShell(io, script.c_str(), ChildStream::Null, containment.pidNamespace);
    life.dropWriter();
    ASSERT_TRUE(child.ok());
    char line[8];
    ASSERT_EQ(*io.read(child->outputFd(), line, sizeof line), 8u);  // "started\n": the grandchildren run
    RunningDecoderPid.store(0);
    child->publish(RunningDecoderPid);
    EXPECT_EQ(RunningDecoderPid.load(), child->pid());
    io.killChild(*child);
    EXPECT_FALSE(child->unreaped());
    EXPECT_EQ(RunningDecoderPid.load(), 0);
    EXPECT_TRUE(life.allGone()) << containment.name << ": the child and its grandchildren are killed";
  }
}

TEST(ChildProcessTest, WaitingKillsWhatTheChildLeftRunning) {
  const SystemIo io = SystemIo::posix();
  for (const Containment& containment : kContainments) {
    LifeLine life;
    const std::string script = std::string(kEscapingGrandchildren) + " exit 0";
    auto child = startShell(io, script.c_str(), ChildStream::Null, containment.pidNamespace);
    life.dropWriter();
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(readToEnd(io, child->outputFd()), "");
    auto end = io.waitChild(*child);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(end->kind, ChildTermination::Kind::Exited) << containment.name;
    EXPECT_EQ(end->code, 0) << containment.name;
    EXPECT_TRUE(life.allGone()) << containment.name << ": nothing of its tree outlives the wait";
  }
}

TEST(ChildProcessTest, ThePublishedIdIsClearedBeforeEveryReap) {
  // Each reap records whether the published id was already cleared.
  int reaps = 0;
  int reapsAfterClearing = 0;
  testing::FaultInjector injector;
  injector.setRule([&](const testing::IoCall& call) -> std::optional<int> {
    if (call.op == testing::IoOp::ReapChild) {
      ++reaps;
      if (RunningDecoderPid.load() == 0) ++reapsAfterClearing;
    }
    return std::nullopt;
  });
  const SystemIo io = injector.io();
  {
    auto waited = startShell(io, "exit 0");
    ASSERT_TRUE(waited.ok());
    waited->publish(RunningDecoderPid);
    ASSERT_TRUE(io.waitChild(*waited).ok());
    auto killed = startShell(io, "sleep 1000");
    ASSERT_TRUE(killed.ok());
    killed->publish(RunningDecoderPid);
    io.killChild(*killed);
    auto dropped = startShell(io, "sleep 1000");
    ASSERT_TRUE(dropped.ok());
    dropped->publish(RunningDecoderPid);
  }
  EXPECT_EQ(reaps, 3);
  EXPECT_EQ(reapsAfterClearing, 3);
  EXPECT_EQ(RunningDecoderPid.load(), 0);
}

TEST(ChildProcessTest, TheKeeperStopsTheProgramWhereThisProcessMayNotSignalIt) {
  // As under a filter that refuses signals to other processes: the keeper,
  // asked through its control pipe, ends the program itself.
  testing::FaultInjector injector;
  injector.failOp(testing::IoOp::SignalProcessGroup, 1, EPERM, true);
  const SystemIo io = injector.io();
  LifeLine life;
  auto child = startShell(io, "exec sleep 1000", ChildStream::Null, false);
  life.dropWriter();
  ASSERT_TRUE(child.ok());
  const int32_t pid = child->pid();
  child->publish(RunningDecoderPid);
  io.killChild(*child);
  EXPECT_FALSE(child->unreaped());
  EXPECT_EQ(RunningDecoderPid.load(), 0);
  EXPECT_TRUE(life.allGone());
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the keeper is reaped";
}

}  // namespace
}  // namespace vex
