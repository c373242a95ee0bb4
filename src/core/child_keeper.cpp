#include "core/child_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"

namespace vex {
namespace {

// Levels below the abandoned directory that its removal descends.
constexpr int kRemovalDepth = 32;
// Passes over one directory of the abandoned tree: each pass that removes
// something is followed by another, for the entries a listing changed
// under it skipped.
constexpr int kRemovalPasses = 64;
// Rounds of killing the keeper's children (a killed process's own children
// become the keeper's) before what is left is given up.
constexpr int kKillRounds = 4096;
constexpr int kChildrenPerRound = 256;
// Descriptors closed one by one where close_range is missing.
constexpr unsigned kDescriptorScanLimit = 65536;

// fork() would run the C library's fork handlers, which take locks that
// other threads of the cloned process may have held.
pid_t bareFork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

int64_t monotonicMs() { return static_cast<int64_t>(monotonicNanos() / 1000000); }

// One record, smaller than a pipe writes at once; nobody reading any more
// is no failure of the keeper's (signals are blocked: no SIGPIPE).
void sendReport(int fd, int32_t kind, int32_t value) {
  const KeeperReport report{kind, value};
  ssize_t written = ::write(fd, &report, sizeof report);
  (void)written;
}

// The program's side of a failed start: the errno goes to the keeper.
[[noreturn]] void failStart(int startErrors) {
  const int error = errno;
  ssize_t written = ::write(startErrors, &error, sizeof error);
  (void)written;
  ::_exit(127);
}

// The program's part, between the clone and its exec; the exec closes
// `startErrors`, which tells the keeper that the program runs.
[[noreturn]] void startProgram(const KeeperPlan& plan, pid_t keeper, int startErrors) {
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = plan.streams[target];
    // A descriptor to hand over moves above the standard three first, so
    // that setting one of those up cannot close another's source.
    if (sources[target] >= 0 && sources[target] <= 2) {
      sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
      if (sources[target] < 0) failStart(startErrors);
    }
  }
  for (int target = 0; target < 3; ++target) {
    int source = sources[target];
    if (source == kKeeperStreamInherit) continue;
    if (source == kKeeperStreamClose) {
      ::close(target);
      continue;
    }
    const bool opened = source == kKeeperStreamNull;
    if (opened) source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (source < 0) failStart(startErrors);
    if (source != target) {
      if (::dup2(source, target) < 0) failStart(startErrors);
      if (opened) ::close(source);
    }
  }
  if (plan.workingDirectoryFd >= 0 && ::fchdir(plan.workingDirectoryFd) != 0) failStart(startErrors);
  // Every signal at its default action (this process ignores SIGPIPE, for
  // one), none blocked.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) (void)::sigaction(signal, &standard, nullptr);
  }
  // The program never outlives its keeper; a keeper gone already is seen
  // as a parent other than it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != keeper) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], plan.argv, plan.environment);
  failStart(startErrors);
}

// How the program ended, once one of the keeper's reaps met it.
struct ProgramWatch {
  pid_t pid = 0;
  bool ended = false;
  int status = 0;

  void note(pid_t reaped, int reapedStatus) {
    if (reaped != pid) return;
    ended = true;
    status = reapedStatus;
  }
};

// Reaps every child that has ended, without waiting.
void reapEnded(ProgramWatch& program) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    if (reaped <= 0) return;
    program.note(reaped, status);
  }
}

// Empties the queue of SIGCHLD records (the reaps after it tell all).
void drainChildEvents(int childEvents) {
  signalfd_siginfo records[8];
  while (::read(childEvents, records, sizeof records) > 0) {
  }
}

// Waits until the program has ended or `deadline` has passed.
void awaitProgram(int childEvents, ProgramWatch& program, int64_t deadline) {
  for (;;) {
    drainChildEvents(childEvents);
    reapEnded(program);
    const int64_t left = deadline - monotonicMs();
    if (program.ended || left <= 0) return;
    pollfd entry{childEvents, POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(left));
  }
}

// True while the keeper leads a process group of its own: only then may
// it signal "its group" without reaching its starter's.
bool leadsOwnGroup() { return ::getpgrp() == ::getpid(); }

// Up to `capacity` ids of the keeper's children; -1 when they cannot be
// listed.
int listChildren(pid_t* children, int capacity) {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  size_t held = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text + held, sizeof text - held);
    if (got <= 0) break;
    held += static_cast<size_t>(got);
    if (held == sizeof text) break;
  }
  ::close(fd);
  // Each id is followed by a space; one cut off at the end waits for the
  // next round.
  int count = 0;
  pid_t value = 0;
  bool digits = false;
  for (size_t i = 0; i < held && count < capacity; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      digits = true;
    } else {
      if (digits) children[count++] = value;
      value = 0;
      digits = false;
    }
  }
  return count;
}

// Kills every process below the keeper and reaps it. False when some could
// not be killed (signals to them refused) or not even listed.
bool killTree(bool ownsNamespace, ProgramWatch& program) {
  if (ownsNamespace) {
    // Every process of the namespace but its first, the keeper; a process
    // killed cannot start another, so each wait ends with one less.
    for (;;) {
      (void)::kill(-1, SIGKILL);
      int status = 0;
      const pid_t reaped = ::waitpid(-1, &status, 0);
      if (reaped > 0) program.note(reaped, status);
      else if (errno != EINTR) return true;
    }
  }
  // As the subreaper of the program's tree, the keeper inherits the
  // children of every process of it that ends: killing its children round
  // by round reaches the whole tree.
  for (int round = 0; round < kKillRounds; ++round) {
    reapEnded(program);
    pid_t children[kChildrenPerRound];
    const int count = listChildren(children, kChildrenPerRound);
    if (count < 0) return false;
    if (count == 0) return true;
    for (int i = 0; i < count; ++i) {
      if (::kill(children[i], SIGKILL) != 0 && errno == EPERM) return false;
    }
    for (int i = 0; i < count; ++i) {
      int status = 0;
      pid_t reaped;
      do reaped = ::waitpid(children[i], &status, 0);
      while (reaped < 0 && errno == EINTR);
      if (reaped > 0) program.note(reaped, status);
    }
  }
  return false;
}

// SIGTERM (or another signal) to the program and all it started.
void signalTree(bool ownsNamespace, const ProgramWatch& program, int signal) {
  if (ownsNamespace) {
    (void)::kill(-1, signal);
    return;
  }
  // The keeper's group holds the program and whatever stayed in it; the
  // keeper itself has the signal blocked.
  if (leadsOwnGroup()) (void)::kill(0, signal);
  if (!program.ended) (void)::kill(program.pid, signal);
}

// The starter is gone once nobody reads the report pipe any more.
bool abandoned(int reportFd) {
  pollfd entry{reportFd, POLLOUT, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0;
}

struct DirectoryRecord {  // the kernel's linux_dirent64
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Removes what the directory `dirFd` holds, opening up a directory its
// owner may not change, without following links.
void emptyDirectory(int dirFd, int depth) {
  struct stat status {};
  if (::fstat(dirFd, &status) == 0 && (status.st_mode & 0700) != 0700) {
    (void)::fchmod(dirFd, (status.st_mode & 07777) | 0700);
  }
  alignas(8) char records[4096];
  for (int pass = 0; pass < kRemovalPasses; ++pass) {
    if (::lseek(dirFd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dirFd, records, sizeof records);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* record = reinterpret_cast<const DirectoryRecord*>(records + at);
        at += record->length;
        if (isDotOrDotDot(record->name)) continue;
        if (::unlinkat(dirFd, record->name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth >= kRemovalDepth) continue;
        const int below = ::openat(dirFd, record->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below >= 0) {
          emptyDirectory(below, depth + 1);
          ::close(below);
        }
        if (::unlinkat(dirFd, record->name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void removeDirectoryTree(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  emptyDirectory(fd, 0);
  ::close(fd);
  (void)::rmdir(path);
}

void closeRange(unsigned first, unsigned last) {
  if (first > last || ::syscall(SYS_close_range, first, last, 0) == 0) return;
  rlimit limit{};
  unsigned end = kDescriptorScanLimit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < end) end = static_cast<unsigned>(limit.rlim_cur);
  for (unsigned fd = first; fd <= last && fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor but the three the keeper works with: it holds
// none of its starter's files, pipes or terminal.
void keepOnly(int a, int b, int c) {
  int keep[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (keep[j] < keep[i]) {
        const int swapped = keep[i];
        keep[i] = keep[j];
        keep[j] = swapped;
      }
    }
  }
  unsigned next = 0;
  for (int fd : keep) {
    if (fd > 0) closeRange(next, static_cast<unsigned>(fd) - 1);
    next = static_cast<unsigned>(fd) + 1;
  }
  closeRange(next, ~0U);
}

}  // namespace

void runChildKeeper(const KeeperPlan& plan, bool ownsNamespace) {
  // The keeper leads a process group of its own, which its id names (the
  // starter sets it too, whichever comes first).
  (void)::setpgid(0, 0);
  if (!ownsNamespace) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Ended children must stay to be reaped, whatever the starter made of
  // SIGCHLD.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &standard, nullptr);
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  const int childEvents = ::signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);
  int startErrors[2];
  if (childEvents < 0 || ::pipe2(startErrors, O_CLOEXEC) != 0) {
    sendReport(plan.reportFd, KeeperReport::StartFailed, errno);
    ::_exit(127);
  }
  ProgramWatch program;
  const pid_t keeper = ::getpid();
  program.pid = bareFork();
  if (program.pid == 0) startProgram(plan, keeper, startErrors[1]);
  const int forkError = errno;
  ::close(startErrors[1]);
  if (program.pid < 0) {
    sendReport(plan.reportFd, KeeperReport::StartFailed, forkError);
    ::_exit(127);
  }
  int startError = 0;
  if (::read(startErrors[0], &startError, sizeof startError) == sizeof startError) {
    int status = 0;
    (void)::waitpid(program.pid, &status, 0);
    sendReport(plan.reportFd, KeeperReport::StartFailed, startError);
    ::_exit(127);
  }
  keepOnly(plan.controlFd, plan.reportFd, childEvents);
  sendReport(plan.reportFd, KeeperReport::Started, 0);

  // Until the program ends or the control pipe closes.
  bool stopAsked = false;
  for (;;) {
    drainChildEvents(childEvents);
    reapEnded(program);
    if (program.ended) break;
    pollfd entries[2] = {{plan.controlFd, POLLIN, 0}, {childEvents, POLLIN, 0}};
    if (::poll(entries, 2, -1) > 0 && entries[0].revents != 0) {
      stopAsked = true;
      break;
    }
  }
  if (stopAsked && !abandoned(plan.reportFd)) {
    signalTree(ownsNamespace, program, SIGTERM);
    awaitProgram(childEvents, program, monotonicMs() + plan.graceMs);
  }
  // Whatever the program left running goes with it.
  const bool treeKilled = killTree(ownsNamespace, program);
  if (plan.abandonedDirectory != nullptr && abandoned(plan.reportFd)) removeDirectoryTree(plan.abandonedDirectory);
  if (program.ended) sendReport(plan.reportFd, KeeperReport::Ended, program.status);
  // What could not be reached one by one may still be in the keeper's group.
  if (!treeKilled && !ownsNamespace && leadsOwnGroup()) (void)::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace vex
