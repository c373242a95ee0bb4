// The reading commands on inputs made to hurt them, run as a user would: a
// manifest that decodes to far more than the memory limit, archive paths that
// are no regular files, a signal while a report waits for its reader, an
// unpack killed while it spools, and names that would steer a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "read/read_fixture.h"
#include "support/chunked_archive_maker.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::runVex;
using testing::TempDir;

constexpr long kMiBInKb = 1024;
// What the process holds besides its budget: the program, its stacks, the
// allocator's bookkeeping and the buffers of standard output and error.
constexpr long kFixedOverheadKb = 16 * kMiBInKb;

// A sanitizer's shadow memory and quarantine sit on top of every allocation,
// so resident memory says nothing about the budget in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

void expectFailure(const RunResult& run, const std::string& error) {
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("error: " + error + "\n"), std::string::npos) << run.err;
}

// A JSON manifest whose whitespace runs to 256 MiB, stored as a zstd frame
// of a few kilobytes that does not declare its size.
std::string bombArchive(const TempDir& dir) {
  std::string body = R"({"files":[)" + std::string(size_t{256} << 20, ' ') + R"(],"storage":"chunked"})";
  std::string manifest = testing::zstdCompress(body, 1, false);
  EXPECT_LT(manifest.size(), size_t{64} << 10);
  return testing::writeArchive(dir, "bomb.vex", manifest);
}

TEST(HostileInput, ManifestThatDecodesLargeStaysWithinTheMemoryLimit) {
  TempDir dir;
  const std::string archive = bombArchive(dir);
  const std::vector<std::vector<std::string>> commands = {
      {"list", archive}, {"test", archive}, {"inspect", archive}, {"unpack", archive, dir / "out"}};
  for (std::vector<std::string> command : commands) {
    command.insert(command.end(), {"--memory-limit", "64M"});
    RunResult run = runVex(command);
    expectFailure(run, "MemoryBudgetExceeded");
    if (kResidentMemoryIsMeaningful) {
      EXPECT_LE(run.maxRssKb, 64 * kMiBInKb + kFixedOverheadKb) << command[0] << " peaked at " << run.maxRssKb << " KiB";
    }
  }
  EXPECT_FALSE(testing::pathExists(dir / "out"));
}

TEST(HostileInput, ArchivePathsThatAreNoRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  // A FIFO that nobody writes to: opening it for reading the ordinary way
  // would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  testing::makeDirs(dir / "directory");
  for (const auto& [path, error] : {std::pair{dir / "fifo", "Unseekable"}, std::pair{dir / "directory", "IsDir"}}) {
    for (std::string command : {"list", "test", "inspect"}) expectFailure(runVex({command, path}), error);
    expectFailure(runVex({"unpack", path, dir / "out"}), error);
  }
}

// Runs vex with standard output a pipe of one page that this test never
// reads and standard error a file; returns the process id.
pid_t startWithStalledOutput(const std::vector<std::string>& args, int stdoutWrite, const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(stdoutWrite, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    std::vector<char*> argv;
    std::string program = testing::programPath("vex");
    argv.push_back(program.data());
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void pause1ms() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

TEST(HostileInput, SignalEndsAReportThatWaitsForItsReader) {
  TempDir dir;
  std::string files;
  for (int i = 0; i < 400; ++i) {
    if (i) files += ",";
    files += R"({"path":"member-with-a-rather-long-name-)" + std::to_string(i) + R"(","type":"dir"})";
  }
  const std::string archive = testing::writeArchive(dir, "many.vex", testing::chunkedManifest(files));

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int capacity = fcntl(out[0], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  pid_t pid = startWithStalledOutput({"list", archive}, out[1], dir / "err");
  ASSERT_GT(pid, 0);
  close(out[1]);

  // The pipe full is what shows that vex waits in a write for its reader.
  int held = 0;
  for (int waited = 0; waited < 120000 && held < capacity; ++waited) {
    ASSERT_EQ(ioctl(out[0], FIONREAD, &held), 0);
    if (held < capacity) pause1ms();
  }
  ASSERT_EQ(held, capacity) << "the report never filled the pipe";

  // The first signal is the one that counts; later ones only cover the
  // instant between two writes, where a signal interrupts nothing.
  int status = 0;
  rusage usage{};
  pid_t done = 0;
  for (int waited = 0; waited < 120000 && done == 0; ++waited) {
    if (waited % 200 == 0) kill(pid, SIGINT);
    done = wait4(pid, &status, WNOHANG, &usage);
    if (done == 0) pause1ms();
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "vex did not end on SIGINT";
  }
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << testing::readFile(dir / "err");
  EXPECT_NE(testing::readFile(dir / "err").find("error: Cancelled\n"), std::string::npos);
}

// The chunk table of a delta chunk is decoded through a spool file: many
// chunks of 8 MiB that a few stored bytes describe.
std::string spoolingArchive(const TempDir& dir) {
  testing::ChunkedArchiveMaker maker;
  const uint64_t basis = maker.addRaw("basis");
  std::vector<uint64_t> chunks{basis};
  const std::string run(8 << 20, '=');
  const std::string stream = testing::DeltaStream().run('=', run.size()).end().bytes();
  for (int i = 0; i < 4; ++i) chunks.push_back(maker.addDelta(basis, stream, run));
  maker.addFile("big", chunks);
  return maker.writeTo(dir / "spooling.vex");
}

// The registers of a traced process stopped at a system call.
user_regs_struct registersOf(pid_t pid) {
  user_regs_struct regs{};
  ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
  return regs;
}

TEST(HostileInput, KilledUnpackLeavesNoSpoolFile) {
  TempDir dir;
  const std::string archive = spoolingArchive(dir);
  testing::makeDirs(dir / "spool");
  const std::string spoolEnv = "VEX_SPOOL_DIR=" + (dir / "spool");

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string program = testing::programPath("vex");
    std::string dest = dir / "out";
    char* argv[] = {program.data(), const_cast<char*>("unpack"), const_cast<char*>(archive.c_str()), dest.data(),
                    nullptr};
    putenv(const_cast<char*>(spoolEnv.c_str()));
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSTOPPED(status)) << "stopped at its start";
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);

  // Follow the main thread's system calls: the spool file is the descriptor
  // an O_TMPFILE open (or a create in the spool directory) returns; once
  // decoded bytes are being written to it, the process is killed.
  long spoolFd = -1;
  bool entering = true;
  bool caught = false;
  while (!caught) {
    ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) || WIFSIGNALED(status)) << "vex ended before it spooled";
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    const user_regs_struct regs = registersOf(pid);
    if (entering && spoolFd >= 0 && (regs.orig_rax == SYS_write || regs.orig_rax == SYS_pwrite64) &&
        static_cast<long>(regs.rdi) == spoolFd) {
      caught = true;
    } else if (!entering && regs.orig_rax == SYS_openat && static_cast<long>(regs.rax) >= 0 &&
               (regs.rdx & O_TMPFILE) == O_TMPFILE) {
      spoolFd = static_cast<long>(regs.rax);
    }
    entering = !entering;
  }
  kill(pid, SIGKILL);
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(testing::listDir(dir / "spool").empty());
}

TEST(HostileInput, TextListingEscapesC1AndBidiControlsInNamesAndTargets) {
  TempDir dir;
  const std::string manifest = testing::chunkedManifest(
      R"({"path":"csi\u009b2Jname","type":"dir"},)"
      R"({"path":"invoice\u202efdp.exe","type":"dir"},)"
      R"({"path":"link","type":"symlink","link_target":"a\u2066b\u2069\u0085"})", R"(,"entry_representation":3)");
  const std::string archive = testing::writeArchive(dir, "names.vex", manifest);
  RunResult text = runVex({"list", archive});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(" csi\\u009b2Jname\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" invoice\\u202efdp.exe\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" link -> a\\u2066b\\u2069\\u0085\n"), std::string::npos) << text.out;
  for (std::string_view raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xc2\x85"}) {
    EXPECT_EQ(text.out.find(raw), std::string::npos);
  }

  RunResult json = runVex({"list", archive, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("\"invoice\xe2\x80\xae" "fdp.exe\""), std::string::npos) << "JSON reports keep their form";
}

}  // namespace
}  // namespace vex
