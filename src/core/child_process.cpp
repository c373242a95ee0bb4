#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/child_keeper.h"
#include "core/clock.h"
#include "core/posix_child_ops.h"
#include "core/system_io.h"
#include "core/unique_fd.h"

extern char** environ;

namespace vex {
namespace {

// How often a bounded wait for a child's end looks again.
constexpr int kEndCheckMs = 10;

// This process's ends of the pipes a keeper is started with, and the
// keeper's, which close here once it has its copies.
struct KeeperPipes {
  UniqueFd streams[3];  // the program's standard streams asked for as pipes
  UniqueFd theirStreams[3];
  UniqueFd control;  // closing it asks the keeper to stop the program
  UniqueFd theirControl;
  UniqueFd report;   // held until the keeper is reaped: its end tells the keeper this process is gone
  UniqueFd theirReport;

  int open(const SpawnRequest& request, KeeperPlan& plan) {
    const ChildStream streams[3] = {request.input, request.output, request.error};
    for (int target = 0; target < 3; ++target) {
      switch (streams[target]) {
        case ChildStream::Inherit: plan.streams[target] = kKeeperStreamInherit; break;
        case ChildStream::Null: plan.streams[target] = kKeeperStreamNull; break;
        case ChildStream::Close: plan.streams[target] = kKeeperStreamClose; break;
        case ChildStream::Pipe: {
          int ends[2];
          if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
          const bool childReads = target == 0;
          this->streams[target].reset(childReads ? ends[1] : ends[0]);
          theirStreams[target].reset(childReads ? ends[0] : ends[1]);
          plan.streams[target] = theirStreams[target].get();
          break;
        }
      }
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    theirControl.reset(ends[0]);
    control.reset(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    report.reset(ends[0]);
    theirReport.reset(ends[1]);
    plan.controlFd = theirControl.get();
    plan.reportFd = theirReport.get();
    return 0;
  }

  void closeTheirs() {
    for (UniqueFd& end : theirStreams) end.reset();
    theirControl.reset();
    theirReport.reset();
  }
};

// Clones the keeper with every signal blocked (it keeps them so; the
// program unblocks its own), in a PID namespace of its own where the system
// allows one. -1 with errno on failure.
pid_t cloneKeeper(const KeeperPlan& plan, bool pidNamespace) {
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  long pid = -1;
  if (pidNamespace) {
    pid = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) runChildKeeper(plan, true);
  }
  // Without the privilege (or the kernel's support, or room for one more
  // namespace) the keeper is a subreaper instead.
  if (pid < 0 && (!pidNamespace || errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS)) {
    pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) runChildKeeper(plan, false);
  }
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return static_cast<pid_t>(pid);
}

// The keeper's next report; a kind of None when it ended without one.
KeeperReport readKeeperReport(int fd) {
  KeeperReport report;
  size_t held = 0;
  auto* bytes = reinterpret_cast<char*>(&report);
  while (held < sizeof report) {
    const ssize_t got = ::read(fd, bytes + held, sizeof report - held);
    if (got > 0) held += static_cast<size_t>(got);
    else if (got == 0 || errno != EINTR) return KeeperReport{};
  }
  return report;
}

// SIGTERM to the group, a bounded wait for the child's end, then SIGKILL to
// the group: a child that ignores SIGTERM, and anything it started, cannot
// outlast this. The child is not reaped yet, so its id still names its group.
// False when the child still runs and cannot be killed (a sandbox that
// refuses signals to other processes): reaping it could wait for ever.
bool stopGroup(const SystemIoOps& ops, void* context, int32_t pid) {
  // A group that is already gone needs no signal: its failures are moot.
  (void)ops.signalProcessGroup(context, pid, SIGTERM);
  // The keeper ends the program itself after its grace period, where this
  // process's signals may be refused: it is given that long and more.
  const uint64_t deadline = monotonicNanos() + uint64_t{kChildTermGraceMs + kKeeperStopMarginMs} * 1000000;
  bool ended = false;
  for (;;) {
    Result<bool> check = ops.childEnded(context, pid);
    // A child that cannot be looked at cannot be waited for either.
    ended = !check || *check;
    if (ended || monotonicNanos() >= deadline) break;
    (void)ops.pollReadable(context, nullptr, 0, kEndCheckMs);
  }
  const Status killed = ops.signalProcessGroup(context, pid, SIGKILL);
  return ended || killed.ok();
}

ChildTermination terminationOf(int status) {
  if (WIFEXITED(status)) return {ChildTermination::Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ChildTermination::Kind::Signalled, WTERMSIG(status)};
  return {};
}

}  // namespace

Result<SpawnedChild> posixSpawnChild(void*, const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0] == nullptr) return ErrorCode::InvalidArgument;
  // Everything the keeper reads is made before the clone: it allocates nothing.
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const char* argument : request.argv) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);
  KeeperPlan plan;
  plan.argv = argv.data();
  plan.environment = environ;
  plan.workingDirectoryFd = request.workingDirectoryFd;
  plan.abandonedDirectory = request.abandonedDirectory;
  plan.graceMs = kChildTermGraceMs;
  KeeperPipes pipes;
  if (int err = pipes.open(request, plan)) return errorFromErrno(err);

  const pid_t pid = cloneKeeper(plan, request.pidNamespace);
  if (pid < 0) return errorFromErrno(errno);
  // The keeper's group exists before its id is published; the keeper sets
  // it as well, whichever comes first.
  (void)::setpgid(pid, pid);
  pipes.closeTheirs();
  const KeeperReport started = readKeeperReport(pipes.report.get());
  if (started.kind != KeeperReport::Started) {
    // The program never ran; the keeper has ended or is about to.
    pipes.control.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return started.kind == KeeperReport::StartFailed ? errorFromErrno(started.value) : ErrorCode::ProcessNotFound;
  }
  // Nothing is written to the child's standard input: a pipe there reads as
  // closed at once.
  pipes.streams[0].reset();
  return SpawnedChild{pid, pipes.streams[1].release(), pipes.streams[2].release(), pipes.control.release(),
                      pipes.report.release()};
}

Result<bool> posixChildEnded(void*, int32_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return errorFromErrno(errno);
  }
}

Result<ChildTermination> posixReapChild(void*, int32_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return terminationOf(status);
    if (errno != EINTR) return errorFromErrno(errno);
  }
}

Status posixSignalProcessGroup(void*, int32_t group, int signal) {
  if (group <= 1) return ErrorCode::InvalidProcessGroupId;
  if (::kill(-group, signal) != 0) return errorFromErrno(errno);
  return {};
}

Result<uint32_t> posixPollReadable(void*, const int* fds, size_t count, int timeoutMs) {
  if (count > 32) return ErrorCode::InvalidArgument;
  pollfd entries[32];
  for (size_t i = 0; i < count; ++i) entries[i] = pollfd{fds[i], POLLIN, 0};
  int ready = ::poll(entries, count, timeoutMs);
  if (ready < 0) return errno == EINTR ? Result<uint32_t>(0u) : Result<uint32_t>(errorFromErrno(errno));
  uint32_t bits = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].revents != 0) bits |= uint32_t{1} << i;
  }
  return bits;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    ops_ = other.ops_;
    context_ = other.context_;
    pid_ = std::exchange(other.pid_, 0);
    outputFd_ = std::exchange(other.outputFd_, -1);
    errorFd_ = std::exchange(other.errorFd_, -1);
    controlFd_ = std::exchange(other.controlFd_, -1);
    reportFd_ = std::exchange(other.reportFd_, -1);
    published_ = std::exchange(other.published_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  closeOutput();
  closeError();
  if (pid_ > 0) {
    // The control pipe closing asks the keeper to stop the program.
    if (controlFd_ >= 0) ops_->close(context_, std::exchange(controlFd_, -1));
    // A child that cannot be stopped is left to run unreaped rather than
    // waited for.
    const bool reapable = stopGroup(*ops_, context_, pid_);
    unpublish();
    if (reapable) (void)ops_->reapChild(context_, pid_);
    pid_ = 0;
  }
  closeKeeperPipes();
}

ChildTermination ChildProcess::markReaped(ChildTermination keeperEnd) {
  pid_ = 0;
  ChildTermination end = keeperEnd;
  if (reportFd_ >= 0) {
    // The keeper has ended: its pipe holds all it will ever say.
    KeeperReport report;
    Result<size_t> got = ops_->read(context_, reportFd_, &report, sizeof report);
    if (got && *got == sizeof report && report.kind == KeeperReport::Ended) end = terminationOf(report.value);
  }
  closeKeeperPipes();
  return end;
}

void ChildProcess::closeKeeperPipes() {
  if (controlFd_ >= 0) ops_->close(context_, std::exchange(controlFd_, -1));
  if (reportFd_ >= 0) ops_->close(context_, std::exchange(reportFd_, -1));
}

void ChildProcess::closeOutput() {
  if (outputFd_ >= 0) ops_->close(context_, std::exchange(outputFd_, -1));
}

void ChildProcess::closeError() {
  if (errorFd_ >= 0) ops_->close(context_, std::exchange(errorFd_, -1));
}

void ChildProcess::publish(std::atomic<int32_t>& record) {
  published_ = &record;
  record.exchange(pid_);
}

void ChildProcess::unpublish() {
  if (published_ != nullptr) std::exchange(published_, nullptr)->exchange(0);
}

Result<ChildProcess> SystemIo::spawnChild(const SpawnRequest& request) const {
  SpawnedChild spawned = VEX_TRY(ops_->spawnChild(context_, request));
  return ChildProcess(ops_, context_, spawned);
}

Result<ChildTermination> SystemIo::waitChild(ChildProcess& child) const {
  for (;;) {
    Result<bool> ended = childHasEnded(child);
    if (!ended) return ended.error();
    if (*ended) break;
    VEX_TRY(pollReadable({}, kEndCheckMs));
  }
  // Whatever the child started and left in its group goes with it (its
  // keeper has killed the rest of its tree).
  (void)signalChildGroup(child, SIGKILL);
  child.unpublish();
  Result<ChildTermination> termination = ops_->reapChild(context_, child.pid());
  if (!termination) {
    child.markReaped({});
    return termination;
  }
  return child.markReaped(*termination);
}

void SystemIo::killChild(ChildProcess& child) const { child.stop(); }

}  // namespace vex
