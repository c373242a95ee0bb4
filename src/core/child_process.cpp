#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/posix_child_ops.h"
#include "core/system_io.h"
#include "core/unique_fd.h"

extern char** environ;

namespace vex {
namespace {

// How often a bounded wait for a child's end looks again.
constexpr int kEndCheckMs = 10;

class SpawnSetup {
 public:
  SpawnSetup() {
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Own process group, every signal at its default action (SIGPIPE in
  // particular, which this process handles), nothing blocked.
  int prepare(int workingDirectoryFd) {
    if (!attributesReady_ || !actionsReady_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (int err = ::posix_spawnattr_setflags(&attributes_, flags)) return err;
    if (int err = ::posix_spawnattr_setpgroup(&attributes_, 0)) return err;
    if (int err = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return err;
    if (int err = ::posix_spawnattr_setsigmask(&attributes_, &none)) return err;
    if (workingDirectoryFd >= 0) return ::posix_spawn_file_actions_addfchdir_np(&actions_, workingDirectoryFd);
    return 0;
  }

  // Sets up descriptor `target` of the child; a pipe's reading end goes to `readEnd`.
  int stream(int target, ChildStream how, UniqueFd& readEnd) {
    switch (how) {
      case ChildStream::Inherit: return 0;
      case ChildStream::Close: return ::posix_spawn_file_actions_addclose(&actions_, target);
      case ChildStream::Null:
        return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                  0);
      case ChildStream::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        // The child's end closes in this process once the child has it.
        const bool childReads = target == 0;
        readEnd.reset(childReads ? ends[1] : ends[0]);
        childEnds_.emplace_back(childReads ? ends[0] : ends[1]);
        return ::posix_spawn_file_actions_adddup2(&actions_, childEnds_.back().get(), target);
      }
    }
    return EINVAL;
  }

  int spawn(pid_t* pid, const char* path, char* const* argv) {
    int err = ::posix_spawn(pid, path, &actions_, &attributes_, argv, environ);
    childEnds_.clear();
    return err;
  }

 private:
  posix_spawnattr_t attributes_{};
  posix_spawn_file_actions_t actions_{};
  bool attributesReady_ = false;
  bool actionsReady_ = false;
  std::vector<UniqueFd> childEnds_;
};

// SIGTERM to the group, a bounded wait for the child's end, then SIGKILL to
// the group: a child that ignores SIGTERM, and anything it started, cannot
// outlast this. The child is not reaped yet, so its id still names its group.
// False when the child still runs and cannot be killed (a sandbox that
// refuses signals to other processes): reaping it could wait for ever.
bool stopGroup(const SystemIoOps& ops, void* context, int32_t pid) {
  // A group that is already gone needs no signal: its failures are moot.
  (void)ops.signalProcessGroup(context, pid, SIGTERM);
  const uint64_t deadline = monotonicNanos() + uint64_t{kChildTermGraceMs} * 1000000;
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
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const char* argument : request.argv) argv.push_back(const_cast<char*>(argument));
  argv.push_back(nullptr);

  SpawnSetup setup;
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
  int err = setup.prepare(request.workingDirectoryFd);
  if (err == 0) err = setup.stream(0, request.input, input);
  if (err == 0) err = setup.stream(1, request.output, output);
  if (err == 0) err = setup.stream(2, request.error, error);
  pid_t pid = 0;
  if (err == 0) err = setup.spawn(&pid, argv[0], argv.data());
  if (err != 0) return errorFromErrno(err);
  // Nothing is written to the child's standard input: a pipe there reads as
  // closed at once.
  input.reset();
  return SpawnedChild{pid, output.release(), error.release()};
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
    published_ = std::exchange(other.published_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  closeOutput();
  closeError();
  if (pid_ <= 0) return;
  // A child that cannot be stopped is left to run unreaped rather than
  // waited for.
  const bool reapable = stopGroup(*ops_, context_, pid_);
  unpublish();
  if (reapable) (void)ops_->reapChild(context_, pid_);
  pid_ = 0;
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
  // Whatever the child started and left in its group goes with it.
  (void)signalChildGroup(child, SIGKILL);
  child.unpublish();
  Result<ChildTermination> termination = ops_->reapChild(context_, child.pid());
  child.markReaped();
  return termination;
}

void SystemIo::killChild(ChildProcess& child) const { child.stop(); }

}  // namespace vex
