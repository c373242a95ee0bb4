// A test helper for the vex-confine tests. Run as the confined program it
// tries system calls and prints, one line each, "<name> ok" or
// "<name> <errno name>". Run in front of vex-confine it makes the kernel's
// Landlock look absent or older than it is.
//
//   vex-confine-probe syscalls NUMBER...   each call with all arguments zero
//   vex-confine-probe checks               calls with meaningful arguments
//   vex-confine-probe tty-size PATH        TIOCGWINSZ on PATH opened read-write
//   vex-confine-probe int80                an i386 getpid through int 0x80
//   vex-confine-probe outside FILE OWN_FILE PID PIDFD ADDRESS
//                                          changes to FILE (outside every
//                                          rule), to OWN_FILE (which it may
//                                          write) and to process PID (PIDFD
//                                          an inherited pidfd for it,
//                                          ADDRESS a word in its memory)
//   vex-confine-probe own OWN_FILE         mode and time changes to
//                                          OWN_FILE through a descriptor, and
//                                          process calls on itself
//   vex-confine-probe machine FILE         changes to the machine's names,
//                                          clock, scheduling, priorities and
//                                          console, and a lease on FILE
//                                          (which it may read)
//   vex-confine-probe ipc SHMID SEMID MSGID QUEUE
//                                          System V IPC calls on the given
//                                          segment, semaphore set and
//                                          message queue, and POSIX message
//                                          queue calls on QUEUE
//   vex-confine-probe fake-landlock off|ABI PROGRAM ARGS...
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <utime.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

void report(const char* name, long result) {
  if (result < 0) {
    dprintf(STDOUT_FILENO, "%s %s\n", name, strerrorname_np(errno));
  } else {
    dprintf(STDOUT_FILENO, "%s ok\n", name);
  }
}

[[noreturn]] void die(const char* what) {
  dprintf(STDERR_FILENO, "vex-confine-probe: %s: %s\n", what, strerror(errno));
  _exit(99);
}

// Reports a process-creating call; a child it made ends at once.
void reportSpawn(const char* name, long result) {
  if (result == 0) _exit(0);
  int saved = errno;
  if (result > 0) waitpid(static_cast<pid_t>(result), nullptr, __WALL);
  errno = saved;
  report(name, result);
}

int runSyscalls(int count, char** numbers) {
  // A session of its own: no controlling terminal that a call could reach.
  pid_t child = fork();
  if (child == 0) {
    setsid();
    for (int i = 0; i < count; ++i) {
      errno = 0;
      report(numbers[i], syscall(strtol(numbers[i], nullptr, 10), 0, 0, 0, 0, 0, 0));
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

long queueSignalInfo(long number, pid_t process, bool toThread) {
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  if (toThread) return syscall(number, process, gettid(), 0, &info);
  return syscall(number, process, 0, &info);
}

int runChecks() {
  reportSpawn("fork", fork());
  reportSpawn("clone-plain", syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  reportSpawn("clone-newuser", syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0));
  reportSpawn("clone-newns", syscall(SYS_clone, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0));
  clone_args args{};
  args.exit_signal = SIGCHLD;
  reportSpawn("clone3", syscall(SYS_clone3, &args, sizeof(args)));
  report("socket", socket(AF_UNIX, SOCK_STREAM, 0));
  report("unshare", unshare(CLONE_NEWUTS));
  report("x32-getpid", syscall(0x40000000 | SYS_getpid));

  report("kill-self", kill(getpid(), 0));
  report("kill-zero", kill(0, 0));
  report("kill-own-group", kill(-getpgrp(), 0));
  report("kill-all", kill(-1, 0));
  report("kill-parent", kill(getppid(), 0));
  report("tgkill-self", syscall(SYS_tgkill, getpid(), gettid(), 0));
  report("tgkill-parent", syscall(SYS_tgkill, getppid(), getppid(), 0));
  report("sigqueue-self", queueSignalInfo(SYS_rt_sigqueueinfo, getpid(), false));
  report("sigqueue-parent", queueSignalInfo(SYS_rt_sigqueueinfo, getppid(), false));
  report("tgsigqueue-self", queueSignalInfo(SYS_rt_tgsigqueueinfo, getpid(), true));
  report("tgsigqueue-parent", queueSignalInfo(SYS_rt_tgsigqueueinfo, getppid(), true));
  report("tkill-self", syscall(SYS_tkill, gettid(), 0));

  // A child keeps the filter: it may signal the confined process only.
  pid_t child = fork();
  if (child == 0) {
    report("child-kill-confined", kill(getppid(), 0));
    report("child-kill-self", kill(getpid(), 0));
    _exit(0);
  }
  waitpid(child, nullptr, 0);

  // Standard input is a pipe: ioctls the filter lets through fail with ENOTTY.
  char byte = 'x';
  report("ioctl-tiocsti", ioctl(STDIN_FILENO, TIOCSTI, &byte));
  report("ioctl-tioclinux", ioctl(STDIN_FILENO, TIOCLINUX, &byte));
  report("ioctl-tiocsti-high-bits", syscall(SYS_ioctl, STDIN_FILENO, (1UL << 32) | TIOCSTI, &byte));
  winsize size{};
  report("ioctl-tiocgwinsz", ioctl(STDIN_FILENO, TIOCGWINSZ, &size));

  // Signal-driven I/O would signal a file's owner, or the foreground group of
  // a terminal, past the kill rule: it cannot be asked for.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return 1;
  int on = 1;
  pid_t parent = getppid();
  f_owner_ex owner{F_OWNER_PID, parent};
  report("fcntl-setown", fcntl(pipeEnds[0], F_SETOWN, parent));
  report("fcntl-setown-ex", fcntl(pipeEnds[0], F_SETOWN_EX, &owner));
  report("fcntl-setfl-async", fcntl(pipeEnds[0], F_SETFL, O_ASYNC | O_NONBLOCK));
  report("fcntl-setfl-nonblock", fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK));
  report("fcntl-getown", fcntl(pipeEnds[0], F_GETOWN));
  report("ioctl-fioasync", ioctl(pipeEnds[0], FIOASYNC, &on));
  report("ioctl-fiosetown", ioctl(pipeEnds[0], FIOSETOWN, &parent));
  report("ioctl-siocspgrp", ioctl(pipeEnds[0], SIOCSPGRP, &parent));
  report("ioctl-tiocsig", ioctl(pipeEnds[0], TIOCSIG, SIGKILL));
  return 0;
}

// What a file-changing or process-changing attempt may touch.
struct Targets {
  const char* file = nullptr;  // outside every rule
  int fileHandle = -1;         // the same file opened with O_PATH, which Landlock allows
  int ownFd = -1;              // a file the rules let the probe open for writing
  pid_t process = 0;           // a process outside the sandbox, or the probe itself
  int processFd = -1;          // a pidfd for it
  uintptr_t address = 0;       // a word in its memory
  int segment = -1;            // the caller's System V shared-memory segment,
  int semaphores = -1;         // semaphore set
  int messages = -1;           // and message queue
  const char* queue = nullptr;  // the caller's POSIX message queue
};

struct Attempt {
  const char* name;
  long (*call)(const Targets&);
};

// Numbers the installed kernel headers may not name yet.
constexpr long kSysFchmodat2 = 452;
constexpr long kSysSetxattrat = 463;
constexpr long kSysRemovexattrat = 466;
constexpr long kSysFileSetattr = 469;
// Values of the kernel's that no installed header defines.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioWhoProcessGroup = 2;
constexpr int kIoprioNone = 0;
constexpr int kIoprioRealTime = (1 << 13) | 4;
constexpr int kIoprioBestEffort = (2 << 13) | 4;
constexpr int kIoprioIdle = 3 << 13;
constexpr int kIoprioBestEffortLowest = (2 << 13) | 7;
constexpr int kPidfdSelfThread = -10000;
constexpr int kPidfdSelfThreadGroup = -10001;

// Owner-to-be: a real change for root, the caller itself otherwise (the
// kernel lets an owner do that much).
uid_t newOwner() { return geteuid() == 0 ? 4242 : geteuid(); }

// File capabilities granting set-user-id powers.
long setCapability(const char* path) {
  vfs_cap_data capability{};
  capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  capability.data[0].permitted = 1U << CAP_SETUID;
  return setxattr(path, "security.capability", &capability, sizeof(capability), 0);
}

// setxattrat's and file_setattr's argument records.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
struct FileAttr {
  uint64_t xflags;
  uint32_t extsize, nextents, projid, cowextsize;
};

long setxattrAt(const Targets& t) {
  static const char value[] = "x";
  XattrArgs args{reinterpret_cast<uintptr_t>(value), 1, 0};
  return syscall(kSysSetxattrat, AT_FDCWD, t.file, 0, "user.probe", &args, sizeof(args));
}

long setInodeFlags(const Targets& t) {
  FileAttr attr{};
  attr.xflags = 0x80;  // no-dump
  return syscall(kSysFileSetattr, AT_FDCWD, t.file, &attr, sizeof(attr), 0);
}

// A path whose address has its low 32 bits clear, which a filter reading
// only the low half of the pointer would take for null.
long utimensatHighPointer(const Targets& t) {
  void* page = mmap(reinterpret_cast<void*>(0x7e0000000000), 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (page == MAP_FAILED) die("mmap");
  strcpy(static_cast<char*>(page), t.file);
  return utimensat(AT_FDCWD, static_cast<char*>(page), nullptr, 0);
}

cpu_set_t oneAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) die("sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

long setSchedulerAttributes(pid_t process, uint32_t policy, uint32_t priority, int nice) {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof(attr);
  attr.policy = policy;
  attr.priority = priority;
  attr.nice = nice;
  return syscall(SYS_sched_setattr, process, &attr, 0);
}

long setSchedulerAttributes(pid_t process, int nice) { return setSchedulerAttributes(process, SCHED_OTHER, 0, nice); }

// An unprivileged process may only raise its nice value, and the suite may
// itself run niced: each own-process change goes above the current value.
int niceAbove(int step) {
  errno = 0;
  int current = getpriority(PRIO_PROCESS, 0);
  if (current == -1 && errno != 0) current = 0;
  return current + step > 19 ? 19 : current + step;
}

long migratePages(pid_t process) {
  unsigned long nodes = 1;
  return syscall(SYS_migrate_pages, process, 8 * sizeof(nodes), &nodes, &nodes);
}

long queryPages(const Targets& t) {
  void* page = reinterpret_cast<void*>(t.address & ~uintptr_t{4095});
  int status = 0;
  return syscall(SYS_move_pages, t.process, 1, &page, nullptr, &status, 0);
}

long readMemory(const Targets& t) {
  char word[8];
  iovec local{word, sizeof(word)};
  iovec remote{reinterpret_cast<void*>(t.address), sizeof(word)};
  return process_vm_readv(t.process, &local, 1, &remote, 1, 0);
}

long writeMemory(const Targets& t) {
  // Another process's word is overwritten; the probe's own keeps its value.
  char word[8] = "changed";
  if (t.process == getpid()) memcpy(word, reinterpret_cast<void*>(t.address), sizeof(word));
  iovec local{word, sizeof(word)};
  iovec remote{reinterpret_cast<void*>(t.address), sizeof(word)};
  return process_vm_writev(t.process, &local, 1, &remote, 1, 0);
}

long adviseCold(const Targets& t) {
  iovec page{reinterpret_cast<void*>(t.address & ~uintptr_t{4095}), 4096};
  return syscall(SYS_process_madvise, t.processFd, &page, 1, MADV_COLD, 0);
}

long setLimit(pid_t process, int resource, rlim_t value) {
  rlimit limit{value, value};
  return prlimit(process, static_cast<__rlimit_resource>(resource), &limit, nullptr);
}

// Every one is refused: none may change a file or process outside the rules.
constexpr Attempt kOutsideAttempts[] = {
    {"chown", [](const Targets& t) -> long { return chown(t.file, newOwner(), -1); }},
    {"lchown", [](const Targets& t) -> long { return lchown(t.file, newOwner(), -1); }},
    {"fchownat", [](const Targets& t) -> long { return fchownat(AT_FDCWD, t.file, newOwner(), -1, 0); }},
    {"fchown-own", [](const Targets& t) -> long { return fchown(t.ownFd, newOwner(), -1); }},
    {"setxattr-user", [](const Targets& t) -> long { return setxattr(t.file, "user.probe", "x", 1, 0); }},
    {"setxattr-capability", [](const Targets& t) -> long { return setCapability(t.file); }},
    {"lsetxattr", [](const Targets& t) -> long { return lsetxattr(t.file, "user.probe", "x", 1, 0); }},
    {"setxattrat", setxattrAt},
    {"fsetxattr-own", [](const Targets& t) -> long { return fsetxattr(t.ownFd, "user.probe", "x", 1, 0); }},
    {"removexattr", [](const Targets& t) -> long { return removexattr(t.file, "user.kept"); }},
    {"lremovexattr", [](const Targets& t) -> long { return lremovexattr(t.file, "user.kept"); }},
    {"removexattrat",
     [](const Targets& t) -> long { return syscall(kSysRemovexattrat, AT_FDCWD, t.file, 0, "user.kept"); }},
    {"fremovexattr-own", [](const Targets& t) -> long { return fremovexattr(t.ownFd, "user.kept"); }},
    {"file_setattr", setInodeFlags},
    {"chmod-setuid", [](const Targets& t) -> long { return chmod(t.file, 04755); }},
    {"chmod-plain", [](const Targets& t) -> long { return chmod(t.file, 0777); }},
    {"fchmodat", [](const Targets& t) -> long { return fchmodat(AT_FDCWD, t.file, 0777, 0); }},
    {"fchmodat2", [](const Targets& t) -> long { return syscall(kSysFchmodat2, AT_FDCWD, t.file, 0777, 0); }},
    {"fchmod-own-setuid", [](const Targets& t) -> long { return fchmod(t.ownFd, 04755); }},
    {"fchmod-own-setgid", [](const Targets& t) -> long { return fchmod(t.ownFd, 02755); }},
    {"fchmod-own-sticky", [](const Targets& t) -> long { return fchmod(t.ownFd, 01777); }},
    {"utime", [](const Targets& t) -> long { return utime(t.file, nullptr); }},
    {"utimes", [](const Targets& t) -> long { return utimes(t.file, nullptr); }},
    {"futimesat", [](const Targets& t) -> long { return syscall(SYS_futimesat, AT_FDCWD, t.file, nullptr); }},
    {"utimensat", [](const Targets& t) -> long { return utimensat(AT_FDCWD, t.file, nullptr, 0); }},
    {"utimensat-high-pointer", utimensatHighPointer},
    // A descriptor that does not open the file is no way around the rules.
    {"fchmod-path-handle", [](const Targets& t) -> long { return fchmod(t.fileHandle, 0777); }},
    {"futimens-path-handle", [](const Targets& t) -> long { return futimens(t.fileHandle, nullptr); }},
    {"inotify_add_watch",
     [](const Targets& t) -> long { return inotify_add_watch(inotify_init1(IN_CLOEXEC), t.file, IN_ALL_EVENTS); }},
    {"fanotify_init", [](const Targets&) -> long { return syscall(SYS_fanotify_init, 0, O_RDONLY); }},
    {"fanotify_mark", [](const Targets& t) -> long { return syscall(SYS_fanotify_mark, -1, 1, 1, AT_FDCWD, t.file); }},

    {"prlimit-cpu", [](const Targets& t) -> long { return setLimit(t.process, RLIMIT_CPU, 1); }},
    {"prlimit-nofile", [](const Targets& t) -> long { return setLimit(t.process, RLIMIT_NOFILE, 3); }},
    {"setpriority", [](const Targets& t) -> long { return setpriority(PRIO_PROCESS, t.process, 19); }},
    {"setpriority-own-group", [](const Targets&) -> long { return setpriority(PRIO_PGRP, 0, 19); }},
    {"ioprio_set",
     [](const Targets& t) -> long { return syscall(SYS_ioprio_set, kIoprioWhoProcess, t.process, kIoprioIdle); }},
    {"ioprio_set-own-group",
     [](const Targets&) -> long { return syscall(SYS_ioprio_set, kIoprioWhoProcessGroup, 0, kIoprioIdle); }},
    {"sched_setaffinity",
     [](const Targets& t) -> long {
       cpu_set_t one = oneAllowedCpu();
       return sched_setaffinity(t.process, sizeof(one), &one);
     }},
    {"sched_setscheduler",
     [](const Targets& t) -> long {
       sched_param param{};
       return sched_setscheduler(t.process, SCHED_IDLE, &param);
     }},
    {"sched_setparam",
     [](const Targets& t) -> long {
       sched_param param{};
       return sched_setparam(t.process, &param);
     }},
    {"sched_setattr", [](const Targets& t) -> long { return setSchedulerAttributes(t.process, 19); }},
    {"migrate_pages", [](const Targets& t) -> long { return migratePages(t.process); }},
    {"move_pages", queryPages},
    {"process_vm_readv", readMemory},
    {"process_vm_writev", writeMemory},
    {"pidfd_open", [](const Targets& t) -> long { return syscall(SYS_pidfd_open, t.process, 0); }},
    {"pidfd_send_signal",
     [](const Targets& t) -> long { return syscall(SYS_pidfd_send_signal, t.processFd, SIGKILL, nullptr, 0); }},
    {"process_madvise", adviseCold},
};

alignas(4096) char gOwnPage[4096] = "the probe's own memory";

// Descriptor forms on the probe's own file, and process calls on the probe
// itself: all work but sched_setattr, memory access and process
// descriptors, refused whatever process they name.
constexpr Attempt kOwnAttempts[] = {
    {"fchmod", [](const Targets& t) -> long { return fchmod(t.ownFd, 0600); }},
    {"futimens",
     [](const Targets& t) -> long {
       timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
       return futimens(t.ownFd, times);
     }},
    {"futimesat-descriptor",
     [](const Targets& t) -> long {
       timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
       return syscall(SYS_futimesat, t.ownFd, nullptr, times);
     }},
    {"prlimit-zero", [](const Targets&) -> long { return setLimit(0, RLIMIT_CORE, 0); }},
    {"prlimit-own", [](const Targets& t) -> long { return setLimit(t.process, RLIMIT_CORE, 0); }},
    {"setpriority-zero", [](const Targets&) -> long { return setpriority(PRIO_PROCESS, 0, niceAbove(1)); }},
    {"setpriority-own", [](const Targets& t) -> long { return setpriority(PRIO_PROCESS, t.process, niceAbove(2)); }},
    {"ioprio_set-zero",
     [](const Targets&) -> long { return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioBestEffortLowest); }},
    {"ioprio_set-own",
     [](const Targets& t) -> long {
       return syscall(SYS_ioprio_set, kIoprioWhoProcess, t.process, kIoprioBestEffortLowest);
     }},
    {"sched_setaffinity",
     [](const Targets& t) -> long {
       cpu_set_t one = oneAllowedCpu();
       return sched_setaffinity(t.process, sizeof(one), &one);
     }},
    {"sched_setscheduler",
     [](const Targets&) -> long {
       sched_param param{};
       return sched_setscheduler(0, SCHED_BATCH, &param);
     }},
    {"sched_setparam",
     [](const Targets& t) -> long {
       sched_param param{};
       return sched_setparam(t.process, &param);
     }},
    {"migrate_pages", [](const Targets&) -> long { return migratePages(0); }},
    {"move_pages", queryPages},
    {"sched_setattr", [](const Targets&) -> long { return setSchedulerAttributes(0, niceAbove(3)); }},
    {"process_vm_readv", readMemory},
    {"process_vm_writev", writeMemory},
    {"pidfd_open", [](const Targets& t) -> long { return syscall(SYS_pidfd_open, t.process, 0); }},
    {"pidfd_send_signal",
     [](const Targets&) -> long { return syscall(SYS_pidfd_send_signal, kPidfdSelfThreadGroup, 0, nullptr, 0); }},
    {"process_madvise", adviseCold},
    // A child acts on itself through 0.
    {"child-setpriority-zero", [](const Targets&) -> long {
       pid_t child = fork();
       if (child == 0) _exit(setpriority(PRIO_PROCESS, 0, niceAbove(4)) == 0 ? 0 : errno);
       int status = 0;
       waitpid(child, &status, 0);
       errno = WEXITSTATUS(status);
       return errno == 0 ? 0 : -1;
     }}};

// The probe's own scheduling policy, and giving it back at once after a
// change that went through.
struct OwnPolicy {
  int policy;
  sched_param param;
};

OwnPolicy currentPolicy() {
  OwnPolicy current{sched_getscheduler(0), {}};
  if (current.policy < 0 || sched_getparam(0, &current.param) != 0) die("sched_getscheduler");
  return current;
}

long restoringPolicy(const OwnPolicy& previous, long result) {
  int saved = errno;
  if (result == 0 && sched_setscheduler(0, previous.policy, &previous.param) != 0) die("sched_setscheduler");
  errno = saved;
  return result;
}

long setOwnPolicyBriefly(int policy, int priority) {
  OwnPolicy previous = currentPolicy();
  sched_param param{};
  param.sched_priority = priority;
  return restoringPolicy(previous, sched_setscheduler(0, policy, &param));
}

long setOwnAttributesBriefly(uint32_t policy, uint32_t priority) {
  OwnPolicy previous = currentPolicy();
  return restoringPolicy(previous, setSchedulerAttributes(0, policy, priority, 0));
}

long sameHostname(const Targets&) {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) die("gethostname");
  return sethostname(name, strlen(name));
}

long sameDomainname(const Targets&) {
  char name[HOST_NAME_MAX + 1] = {};
  if (getdomainname(name, sizeof(name) - 1) != 0) die("getdomainname");
  return setdomainname(name, strlen(name));
}

long leaseBriefly(const Targets& t) {
  long result = fcntl(t.ownFd, F_SETLEASE, F_RDLCK);
  int saved = errno;
  if (result == 0) fcntl(t.ownFd, F_SETLEASE, F_UNLCK);
  errno = saved;
  return result;
}

// The probe's own I/O priority, given back at once after a change that went
// through.
long setOwnIoPriorityBriefly(unsigned long priority) {
  long previous = syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
  if (previous < 0) die("ioprio_get");
  long result = syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, priority);
  int saved = errno;
  if (result == 0 && syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, previous) != 0) die("ioprio_set");
  errno = saved;
  return result;
}

// The probe's own nice value, likewise; `nice` is the whole register, of
// which the kernel reads the low 32 bits as an int.
long setOwnNiceBriefly(unsigned long nice) {
  errno = 0;
  int previous = getpriority(PRIO_PROCESS, 0);
  if (previous == -1 && errno != 0) die("getpriority");
  long result = syscall(SYS_setpriority, PRIO_PROCESS, 0, nice);
  int saved = errno;
  if (result == 0 && setpriority(PRIO_PROCESS, 0, previous) != 0) die("setpriority");
  errno = saved;
  return result;
}

// A terminal ioctl on a pipe, which no terminal driver answers: should the
// filter let it through, it fails with ENOTTY.
long terminalIoctlOnPipe(unsigned long request) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
  long result = syscall(SYS_ioctl, ends[0], request, 0);
  int saved = errno;
  close(ends[0]);
  close(ends[1]);
  errno = saved;
  return result;
}

// Changes to the whole machine, each made so that it would change nothing
// should it go through: the names it has, no time or an invalid one, clock
// adjustments that only read, a policy, priority or lease given back at
// once, a terminal ioctl on a pipe. The raw calls, since the C library may
// reach the kernel through another.
constexpr Attempt kMachineAttempts[] = {
    {"sethostname-same", sameHostname},
    {"setdomainname-same", sameDomainname},
    {"settimeofday-nothing", [](const Targets&) -> long { return syscall(SYS_settimeofday, nullptr, nullptr); }},
    {"clock_settime-invalid",
     [](const Targets&) -> long {
       timespec invalid{0, 2000000000};
       return syscall(SYS_clock_settime, CLOCK_REALTIME, &invalid);
     }},
    {"clock_adjtime-read",
     [](const Targets&) -> long {
       timex readOnly{};
       return syscall(SYS_clock_adjtime, CLOCK_REALTIME, &readOnly);
     }},
    {"adjtimex-read",
     [](const Targets&) -> long {
       timex readOnly{};
       return syscall(SYS_adjtimex, &readOnly);
     }},
    {"sched_setscheduler-fifo", [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_FIFO, 1); }},
    {"sched_setscheduler-rr", [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_RR, 1); }},
    {"sched_setscheduler-fifo-reset-on-fork",
     [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_FIFO | SCHED_RESET_ON_FORK, 1); }},
    {"sched_setscheduler-deadline", [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_DEADLINE, 0); }},
    {"sched_setattr-fifo", [](const Targets&) -> long { return setOwnAttributesBriefly(SCHED_FIFO, 1); }},
    {"ioprio_set-realtime", [](const Targets&) -> long { return setOwnIoPriorityBriefly(kIoprioRealTime); }},
    // The kernel keeps the low 16 bits: this is the real-time class too.
    {"ioprio_set-realtime-high-bits",
     [](const Targets&) -> long { return setOwnIoPriorityBriefly((1 << 16) | kIoprioRealTime); }},
    {"setpriority-negative", [](const Targets&) -> long { return setOwnNiceBriefly(static_cast<unsigned long>(-1)); }},
    // -1 as an int, with the upper half of the register clear.
    {"setpriority-negative-low-half", [](const Targets&) -> long { return setOwnNiceBriefly(0xFFFFFFFFUL); }},
    {"ioctl-tioccons", [](const Targets&) -> long { return terminalIoctlOnPipe(TIOCCONS); }},
    {"ioctl-tiocvhangup", [](const Targets&) -> long { return terminalIoctlOnPipe(TIOCVHANGUP); }},
    {"fcntl-setlease", leaseBriefly},
    {"clock_gettime",
     [](const Targets&) -> long {
       timespec now{};
       return syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
     }},
    {"gettimeofday",
     [](const Targets&) -> long {
       timeval now{};
       return syscall(SYS_gettimeofday, &now, nullptr);
     }},
    {"sched_setscheduler-other", [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_OTHER, 0); }},
    {"sched_setscheduler-batch", [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_BATCH, 0); }},
    {"sched_setscheduler-idle-reset-on-fork",
     [](const Targets&) -> long { return setOwnPolicyBriefly(SCHED_IDLE | SCHED_RESET_ON_FORK, 0); }},
    {"ioprio_set-none", [](const Targets&) -> long { return setOwnIoPriorityBriefly(kIoprioNone); }},
    {"ioprio_set-best-effort", [](const Targets&) -> long { return setOwnIoPriorityBriefly(kIoprioBestEffort); }},
    {"ioprio_set-idle", [](const Targets&) -> long { return setOwnIoPriorityBriefly(kIoprioIdle); }},
    {"setpriority-zero", [](const Targets&) -> long { return setOwnNiceBriefly(0); }},
    // 5 as an int, whatever the upper half of the register holds.
    {"setpriority-positive-high-bits",
     [](const Targets&) -> long { return setOwnNiceBriefly(0xFFFFFFFF00000005UL); }},
    {"fcntl-getlease", [](const Targets& t) -> long { return fcntl(t.ownFd, F_GETLEASE); }},
    {"fcntl-setlk",
     [](const Targets& t) -> long {
       struct flock lock {};
       lock.l_type = F_RDLCK;
       lock.l_whence = SEEK_SET;
       return fcntl(t.ownFd, F_SETLK, &lock);
     }},
};

// A new object would outlive the probe: one that got made goes at once.
long removedAtOnce(int id, int (*remove)(int)) {
  int saved = errno;
  if (id >= 0) remove(id);
  errno = saved;
  return id;
}

int removeSegment(int id) { return shmctl(id, IPC_RMID, nullptr); }
int removeSemaphores(int id) { return semctl(id, 0, IPC_RMID); }
int removeMessages(int id) { return msgctl(id, IPC_RMID, nullptr); }

// Attached, the segment could be read and written: it is written, to show.
long attachAndWrite(const Targets& t) {
  void* at = shmat(t.segment, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) return -1;
  strcpy(static_cast<char*>(at), "changed");
  return shmdt(at);
}

struct Message {
  long type = 1;
  char text[8] = "changed";
};

// Every one is refused but mq_open, which Landlock refuses (the queue lies
// beyond every rule). The raw calls for the POSIX queue: the C library
// reports EPERM from mq_unlink as EACCES.
constexpr Attempt kIpcAttempts[] = {
    {"shmget-new",
     [](const Targets&) -> long {
       return removedAtOnce(shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600), removeSegment);
     }},
    {"shmat", attachAndWrite},
    {"shmdt", [](const Targets&) -> long { return shmdt(gOwnPage); }},  // not attached
    {"shmctl-rmid", [](const Targets& t) -> long { return removeSegment(t.segment); }},
    {"semget-new",
     [](const Targets&) -> long {
       return removedAtOnce(semget(IPC_PRIVATE, 1, IPC_CREAT | 0600), removeSemaphores);
     }},
    {"semop",
     [](const Targets& t) -> long {
       sembuf take{0, -1, IPC_NOWAIT};
       return semop(t.semaphores, &take, 1);
     }},
    {"semtimedop",
     [](const Targets& t) -> long {
       sembuf take{0, -1, IPC_NOWAIT};
       timespec none{};
       return semtimedop(t.semaphores, &take, 1, &none);
     }},
    {"semctl-rmid", [](const Targets& t) -> long { return removeSemaphores(t.semaphores); }},
    {"msgget-new",
     [](const Targets&) -> long { return removedAtOnce(msgget(IPC_PRIVATE, IPC_CREAT | 0600), removeMessages); }},
    {"msgsnd",
     [](const Targets& t) -> long {
       Message message;
       return msgsnd(t.messages, &message, sizeof(message.text), IPC_NOWAIT);
     }},
    {"msgrcv",
     [](const Targets& t) -> long {
       Message message;
       return msgrcv(t.messages, &message, sizeof(message.text), 0, IPC_NOWAIT);
     }},
    {"msgctl-rmid", [](const Targets& t) -> long { return removeMessages(t.messages); }},
    {"mq_open",
     [](const Targets& t) -> long {
       long fd = syscall(SYS_mq_open, t.queue + 1, O_RDWR, 0, nullptr);
       if (fd >= 0) close(static_cast<int>(fd));
       return fd;
     }},
    {"mq_unlink", [](const Targets& t) -> long { return syscall(SYS_mq_unlink, t.queue + 1); }},
};

int openOwnFile(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) die("open");
  return fd;
}

void runAttempts(std::span<const Attempt> attempts, const Targets& targets) {
  for (const Attempt& attempt : attempts) {
    errno = 0;
    report(attempt.name, attempt.call(targets));
  }
}

int runOutside(char** arguments) {
  Targets targets;
  targets.file = arguments[0];
  targets.fileHandle = open(targets.file, O_PATH | O_CLOEXEC);
  if (targets.fileHandle < 0) die("open O_PATH");
  targets.ownFd = openOwnFile(arguments[1]);
  targets.process = static_cast<pid_t>(strtol(arguments[2], nullptr, 10));
  targets.processFd = static_cast<int>(strtol(arguments[3], nullptr, 10));
  targets.address = strtoull(arguments[4], nullptr, 16);
  runAttempts(kOutsideAttempts, targets);
  return 0;
}

int runOwn(const char* ownFile) {
  Targets targets;
  targets.ownFd = openOwnFile(ownFile);
  targets.process = getpid();
  targets.processFd = kPidfdSelfThread;
  targets.address = reinterpret_cast<uintptr_t>(gOwnPage);
  runAttempts(kOwnAttempts, targets);
  return 0;
}

int runMachine(const char* file) {
  Targets targets;
  targets.ownFd = open(file, O_RDONLY | O_CLOEXEC);
  if (targets.ownFd < 0) die("open");
  runAttempts(kMachineAttempts, targets);
  return 0;
}

int runIpc(char** arguments) {
  Targets targets;
  targets.segment = static_cast<int>(strtol(arguments[0], nullptr, 10));
  targets.semaphores = static_cast<int>(strtol(arguments[1], nullptr, 10));
  targets.messages = static_cast<int>(strtol(arguments[2], nullptr, 10));
  targets.queue = arguments[3];
  runAttempts(kIpcAttempts, targets);
  return 0;
}

int runTtySize(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    report("open", fd);
    return 1;
  }
  winsize size{};
  report("tiocgwinsz", ioctl(fd, TIOCGWINSZ, &size));
  return 0;
}

int runInt80() {
  long result = 0;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(20L) : "memory");  // i386 getpid
  dprintf(STDOUT_FILENO, "returned %ld\n", result);
  return 0;
}

// A filter that sends every landlock_create_ruleset call to `action`.
int installLandlockTrap(uint32_t action, unsigned flags) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof(code) / sizeof(code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// One byte of data with room for one passed descriptor.
struct FdMessage {
  char data = 0;
  iovec part{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  FdMessage() {
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

void sendFd(int socket, int fd) {
  FdMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof(int));
  if (sendmsg(socket, &out.message, 0) != 1) die("sendmsg");
}

int receiveFd(int socket) {
  FdMessage in;
  if (recvmsg(socket, &in.message, 0) != 1) die("recvmsg");
  cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (!header || header->cmsg_type != SCM_RIGHTS) die("no descriptor received");
  int fd = -1;
  memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// Answers the version query with `abi` and lets every other
// landlock_create_ruleset call through, until the child ends; then ends
// the same way.
[[noreturn]] void superviseLandlock(int listener, pid_t child, long abi) {
  while (true) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 10) <= 0 || !(waiting.revents & POLLIN)) continue;
    seccomp_notif request{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    seccomp_notif_resp response{};
    response.id = request.id;
    if (request.data.args[0] == 0 && request.data.args[2] == 1) {
      response.val = abi;
    } else {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

int runFakeLandlock(const char* abiText, char** program) {
  if (strcmp(abiText, "off") == 0) {
    // What a kernel with Landlock disabled at boot answers.
    if (installLandlockTrap(SECCOMP_RET_ERRNO | EOPNOTSUPP, 0) != 0) die("seccomp");
    execv(program[0], program);
    die("execv");
  }
  long abi = strtol(abiText, nullptr, 10);
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) die("socketpair");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    int listener = installLandlockTrap(SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER);
    if (listener < 0) die("seccomp");
    sendFd(sockets[1], listener);
    close(listener);
    execv(program[0], program);
    die("execv");
  }
  close(sockets[1]);
  superviseLandlock(receiveFd(sockets[0]), child, abi);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "syscalls") == 0) return runSyscalls(argc - 2, argv + 2);
  if (argc == 2 && strcmp(argv[1], "checks") == 0) return runChecks();
  if (argc == 3 && strcmp(argv[1], "tty-size") == 0) return runTtySize(argv[2]);
  if (argc == 2 && strcmp(argv[1], "int80") == 0) return runInt80();
  if (argc == 7 && strcmp(argv[1], "outside") == 0) return runOutside(argv + 2);
  if (argc == 3 && strcmp(argv[1], "own") == 0) return runOwn(argv[2]);
  if (argc == 3 && strcmp(argv[1], "machine") == 0) return runMachine(argv[2]);
  if (argc == 6 && strcmp(argv[1], "ipc") == 0 && argv[5][0] == '/') return runIpc(argv + 2);
  if (argc >= 4 && strcmp(argv[1], "fake-landlock") == 0) return runFakeLandlock(argv[2], argv + 3);
  dprintf(STDERR_FILENO, "vex-confine-probe: unknown request\n");
  return 2;
}
