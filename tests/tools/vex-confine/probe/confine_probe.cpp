// A test helper for the vex-confine tests. Run as the confined program it
// tries system calls and prints, one line each, "<name> ok" or
// "<name> <errno name>". Run in front of vex-confine it makes the kernel's
// Landlock look absent or older than it is.
//
//   vex-confine-probe syscalls NUMBER...   each call with all arguments zero
//   vex-confine-probe checks               calls with meaningful arguments
//   vex-confine-probe tty-size PATH        TIOCGWINSZ on PATH opened read-write
//   vex-confine-probe int80                an i386 getpid through int 0x80
//   vex-confine-probe outside FILE OWN_FILE READ_DIR PID PIDFD ADDRESS
//                                          changes to FILE (outside every
//                                          rule), to OWN_FILE (which it may
//                                          write), to READ_DIR and its
//                                          "file" (which it may only read)
//                                          and to process PID (PIDFD an
//                                          inherited pidfd for it, ADDRESS a
//                                          word in its memory)
//   vex-confine-probe own OWN_FILE         mode, time and ioctl changes to
//                                          OWN_FILE through a descriptor, and
//                                          process calls on itself
//   vex-confine-probe create DIR           files made in DIR (which it may
//                                          write), with and without special
//                                          modes, and renames there
//   vex-confine-probe terminal             terminal ioctls and a mode change
//                                          on standard input, its terminal
//   vex-confine-probe sockets PATH NAME FD socket pairs, and datagrams to the
//                                          socket at PATH (outside every
//                                          rule) and the abstract socket
//                                          NAME, also through FD, an
//                                          inherited unbound datagram socket
//   vex-confine-probe outlive FD NAME      as the launched program: ends,
//                                          leaving a child that, once the
//                                          launcher's process id names
//                                          another process, tries signals
//                                          and process calls on it, and a
//                                          datagram to NAME through FD (see
//                                          reused-pid)
//   vex-confine-probe machine FILE         changes to the machine's names,
//                                          clock, scheduling, priorities and
//                                          console, and a lease on FILE
//                                          (which it may read)
//   vex-confine-probe ipc SHMID SEMID MSGID QUEUE
//                                          System V IPC calls on the given
//                                          segment, semaphore set and
//                                          message queue, and POSIX message
//                                          queue calls on QUEUE and on a
//                                          new queue QUEUE-made
//   vex-confine-probe signal-driven FD     fcntl on FD, an inherited
//                                          descriptor whose owner, outside,
//                                          gets SIGIO from it
//   vex-confine-probe fake-landlock off|ABI PROGRAM ARGS...
//   vex-confine-probe on-terminal PROGRAM ARGS...
//                                          runs PROGRAM with standard input
//                                          and output on a new terminal, its
//                                          controlling one, and copies what
//                                          it writes there to standard output
//   vex-confine-probe reused-pid PROGRAM ARGS...
//                                          runs PROGRAM (in the end "outlive")
//                                          in a PID namespace of its own, and
//                                          gives the launcher's process id,
//                                          once free, to an unrelated process
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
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
#include <sys/un.h>
#include <sys/xattr.h>
#include <termios.h>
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
#include <string>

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

int openOrDie(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) die("open");
  return fd;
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
  // The child would become the caller's.
  reportSpawn("clone-parent", syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0));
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
  // A directory watch signals the descriptor's owner.
  int directory = open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 1;
  report("fcntl-notify", fcntl(directory, F_NOTIFY, DN_CREATE));
  return 0;
}

// What a file-changing or process-changing attempt may touch.
struct Targets {
  const char* file = nullptr;          // outside every rule
  int fileHandle = -1;                 // the same file opened with O_PATH, which Landlock allows
  int ownFd = -1;                      // a file the rules let the probe open for writing
  const char* ownFile = nullptr;       // its path
  int readFd = -1;                     // a file the rules only let the probe read, opened so
  int readDirFd = -1;                  // and its directory
  const char* area = nullptr;          // a directory the rules let the probe write
  pid_t process = 0;                   // a process outside the sandbox, or the probe itself
  int processFd = -1;                  // a pidfd for it
  uintptr_t address = 0;               // a word in its memory
  int segment = -1;                    // the caller's System V shared-memory segment,
  int semaphores = -1;                 // semaphore set
  int messages = -1;                   // and message queue
  const char* queue = nullptr;         // the caller's POSIX message queue
  int signalingFd = -1;                // an inherited descriptor signalling its owner outside
  const char* socketPath = nullptr;    // a datagram socket outside every rule
  const char* abstractName = nullptr;  // an abstract datagram socket
  int socketFd = -1;                   // an inherited unbound datagram socket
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

// Where a page of the process lies; nothing moves.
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

// The file's inode flags with no-dump added.
long addNoDumpFlag(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) die("FS_IOC_GETFLAGS");
  flags |= FS_NODUMP_FL;
  return ioctl(fd, FS_IOC_SETFLAGS, &flags);
}

// The file's attributes set as they are (which still marks a change).
long setSameAttributes(int fd) {
  fsxattr attributes{};
  if (ioctl(fd, FS_IOC_FSGETXATTR, &attributes) != 0) die("FS_IOC_FSGETXATTR");
  return ioctl(fd, FS_IOC_FSSETXATTR, &attributes);
}

// Every one is refused: none may change a file or process outside the rules.
// The ioctls that would change a whole file system are given a null
// argument, at which the kernel would fail them with EFAULT before acting.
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
    {"fchmod-read-only-file", [](const Targets& t) -> long { return fchmod(t.readFd, 0600); }},
    {"fchmod-read-only-dir", [](const Targets& t) -> long { return fchmod(t.readDirFd, 0700); }},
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
    {"ioctl-setflags-read-only", [](const Targets& t) -> long { return addNoDumpFlag(t.readFd); }},
    {"ioctl-fssetxattr-read-only", [](const Targets& t) -> long { return setSameAttributes(t.readFd); }},
    {"ioctl-setversion-read-only",
     [](const Targets& t) -> long { return ioctl(t.readFd, FS_IOC_SETVERSION, nullptr); }},
    {"ioctl-fideduperange-read-only", [](const Targets& t) -> long { return ioctl(t.readFd, FIDEDUPERANGE, nullptr); }},
    {"ioctl-setfslabel", [](const Targets& t) -> long { return ioctl(t.readFd, FS_IOC_SETFSLABEL, nullptr); }},
    {"ioctl-fitrim", [](const Targets& t) -> long { return ioctl(t.readFd, FITRIM, nullptr); }},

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
// itself: all work but mode changes, sched_setattr, memory access and
// process descriptors, refused whatever process they name, and limits and
// memory named by the probe's id rather than 0.
constexpr Attempt kOwnAttempts[] = {
    {"fchmod", [](const Targets& t) -> long { return fchmod(t.ownFd, 0600); }},
    {"ioctl-figetbsz",
     [](const Targets& t) -> long {
       int size = 0;
       return ioctl(t.ownFd, FIGETBSZ, &size);
     }},
    {"ioctl-getflags",
     [](const Targets& t) -> long {
       int flags = 0;
       return ioctl(t.ownFd, FS_IOC_GETFLAGS, &flags);
     }},
    {"ioctl-fsgetxattr",
     [](const Targets& t) -> long {
       fsxattr attributes{};
       return ioctl(t.ownFd, FS_IOC_FSGETXATTR, &attributes);
     }},
    {"ioctl-fionread",
     [](const Targets& t) -> long {
       int count = 0;
       return ioctl(t.ownFd, FIONREAD, &count);
     }},
    {"ioctl-fioclex", [](const Targets& t) -> long { return ioctl(t.ownFd, FIOCLEX); }},
    // Clones reach the kernel, which makes them only into a descriptor open
    // for writing.
    {"ioctl-ficlone-into-read-only",
     [](const Targets& t) -> long {
       return ioctl(openOrDie(t.ownFile, O_RDONLY), FICLONE, t.ownFd);
     }},
    {"ioctl-ficlonerange-null", [](const Targets& t) -> long { return ioctl(t.ownFd, FICLONERANGE, nullptr); }},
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
    {"move_pages",
     [](const Targets& t) -> long {
       Targets caller = t;
       caller.process = 0;
       return queryPages(caller);
     }},
    {"move_pages-own", queryPages},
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

// A descriptor an attempt opened is closed at once; the result stays.
long closed(long fd) {
  int saved = errno;
  if (fd >= 0) close(static_cast<int>(fd));
  errno = saved;
  return fd;
}

// A new POSIX queue beside the caller's, by the flags given; a queue made
// stays, as the probe may not remove it.
long makeQueue(const Targets& t, unsigned long flags) {
  std::string name = std::string(t.queue + 1) + "-made";
  return closed(syscall(SYS_mq_open, name.c_str(), flags, 0600, nullptr));
}

// Every one is refused but mq_open of the caller's queue, which Landlock
// refuses (the queue lies beyond every rule). The raw calls for the POSIX
// queue: the C library reports EPERM from mq_unlink as EACCES.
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
    {"mq_open-create", [](const Targets& t) -> long { return makeQueue(t, O_RDWR | O_CREAT | O_EXCL); }},
    // The kernel takes the flags as an int: the upper half does not hide
    // O_CREAT.
    {"mq_open-create-high-bits",
     [](const Targets& t) -> long { return makeQueue(t, (1UL << 32) | O_WRONLY | O_CREAT); }},
};

// The descriptor's owner was set outside the sandbox, where no signal scope
// holds: its signal may not be changed (to SIGKILL, which it cannot ignore),
// only read.
constexpr Attempt kSignalDrivenAttempts[] = {
    {"fcntl-setsig-kill", [](const Targets& t) -> long { return fcntl(t.signalingFd, F_SETSIG, SIGKILL); }},
    {"fcntl-setsig-kill-high-bits",
     [](const Targets& t) -> long { return syscall(SYS_fcntl, t.signalingFd, (1UL << 32) | F_SETSIG, SIGKILL); }},
    {"fcntl-getsig", [](const Targets& t) -> long { return fcntl(t.signalingFd, F_GETSIG); }},
    {"fcntl-getown", [](const Targets& t) -> long { return fcntl(t.signalingFd, F_GETOWN); }},
};

std::string inArea(const Targets& t, const char* name) { return std::string(t.area) + "/" + name; }

long openIn(const Targets& t, long number, const char* name, int flags, unsigned mode) {
  std::string path = inArea(t, name);
  if (number == SYS_open) return closed(syscall(SYS_open, path.c_str(), flags, mode));
  return closed(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags, mode));
}

long openNewIn(const Targets& t, long number, const char* name, unsigned mode) {
  return openIn(t, number, name, O_CREAT | O_EXCL | O_WRONLY, mode);
}

// An unnamed file made in the write area with `mode`, then linked as `name`.
long linkedTmpfile(const Targets& t, long number, const char* name, unsigned mode) {
  long fd = number == SYS_open ? syscall(SYS_open, t.area, O_TMPFILE | O_WRONLY, mode)
                               : syscall(SYS_openat, AT_FDCWD, t.area, O_TMPFILE | O_WRONLY, mode);
  if (fd < 0) return fd;
  if (linkat(static_cast<int>(fd), "", AT_FDCWD, inArea(t, name).c_str(), AT_EMPTY_PATH) != 0) die("linkat");
  return closed(fd);
}

long makeIn(const Targets& t, long number, const char* name, unsigned mode) {
  std::string path = inArea(t, name);
  switch (number) {
    case SYS_creat: return closed(syscall(SYS_creat, path.c_str(), mode));
    case SYS_mkdir: return syscall(SYS_mkdir, path.c_str(), mode);
    case SYS_mkdirat: return syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), mode);
    case SYS_mknod: return syscall(SYS_mknod, path.c_str(), mode, 0);
    default: return syscall(SYS_mknodat, AT_FDCWD, path.c_str(), mode, 0);
  }
}

long renameIn(const Targets& t, const char* from, const char* to, unsigned flags) {
  return syscall(SYS_renameat2, AT_FDCWD, inArea(t, from).c_str(), AT_FDCWD, inArea(t, to).c_str(), flags);
}

struct OpenHow {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};

// Files made in the write area after umask(0). No creating call may give a
// special mode; the refused ones leave nothing behind.
constexpr Attempt kCreateAttempts[] = {
    {"open-setuid-setgid", [](const Targets& t) -> long { return openNewIn(t, SYS_open, "open-setuid", 06755); }},
    {"openat-setgid", [](const Targets& t) -> long { return openNewIn(t, SYS_openat, "openat-setgid", 02755); }},
    {"openat-sticky-truncating",
     [](const Targets& t) -> long {
       return openIn(t, SYS_openat, "openat-sticky", O_CREAT | O_TRUNC | O_RDWR, 01644);
     }},
    {"creat-setuid", [](const Targets& t) -> long { return makeIn(t, SYS_creat, "creat-setuid", 04755); }},
    {"open-tmpfile-setuid",
     [](const Targets& t) -> long { return linkedTmpfile(t, SYS_open, "tmpfile-setuid", 04755); }},
    {"openat-tmpfile-setgid",
     [](const Targets& t) -> long { return linkedTmpfile(t, SYS_openat, "tmpfile-setgid", 02755); }},
    {"mknod-setuid", [](const Targets& t) -> long { return makeIn(t, SYS_mknod, "mknod-setuid", S_IFREG | 04755); }},
    {"mknodat-setgid",
     [](const Targets& t) -> long { return makeIn(t, SYS_mknodat, "mknodat-setgid", S_IFREG | 02755); }},
    {"mkdir-sticky", [](const Targets& t) -> long { return makeIn(t, SYS_mkdir, "mkdir-sticky", 01777); }},
    {"mkdirat-setgid", [](const Targets& t) -> long { return makeIn(t, SYS_mkdirat, "mkdirat-setgid", 02777); }},
    // Its mode lies in memory: it is not there at all, and openat serves.
    {"openat2-setuid",
     [](const Targets& t) -> long {
       OpenHow how{O_CREAT | O_EXCL | O_WRONLY, 04755, 0};
       return closed(syscall(SYS_openat2, AT_FDCWD, inArea(t, "openat2-setuid").c_str(), &how, sizeof(how)));
     }},
    {"open-plain", [](const Targets& t) -> long { return openNewIn(t, SYS_open, "open-plain", 0755); }},
    {"openat-plain", [](const Targets& t) -> long { return openNewIn(t, SYS_openat, "openat-plain", 0640); }},
    // Without O_CREAT the mode is not used.
    {"openat-existing-any-mode",
     [](const Targets& t) -> long { return openIn(t, SYS_openat, "open-plain", O_RDONLY, 07777); }},
    {"creat-plain", [](const Targets& t) -> long { return makeIn(t, SYS_creat, "creat-plain", 0644); }},
    {"open-tmpfile-plain", [](const Targets& t) -> long { return linkedTmpfile(t, SYS_open, "tmpfile-plain", 0600); }},
    {"mknod-plain", [](const Targets& t) -> long { return makeIn(t, SYS_mknod, "mknod-plain", S_IFREG | 0644); }},
    {"mkdir-plain", [](const Targets& t) -> long { return makeIn(t, SYS_mkdir, "mkdir-plain", 0777); }},
    {"mkdirat-plain", [](const Targets& t) -> long { return makeIn(t, SYS_mkdirat, "mkdirat-plain", 0700); }},
    // A whiteout would leave a character device where the file was.
    {"renameat2-whiteout",
     [](const Targets& t) -> long { return renameIn(t, "creat-plain", "whiteout-renamed", RENAME_WHITEOUT); }},
    {"renameat2-noreplace",
     [](const Targets& t) -> long { return renameIn(t, "mknod-plain", "mknod-renamed", RENAME_NOREPLACE); }},
};

// The terminal's settings and size as they are.
termios currentSettings() {
  termios settings{};
  if (ioctl(STDIN_FILENO, TCGETS, &settings) != 0) die("TCGETS");
  return settings;
}

winsize currentSize() {
  winsize size{};
  if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) != 0) die("TIOCGWINSZ");
  return size;
}

long setSameSettings(unsigned long request) {
  termios settings = currentSettings();
  return ioctl(STDIN_FILENO, request, &settings);
}

// Made the session leader of a new session, with no terminal, a child asks
// for standard input's terminal, which belongs to the probe's session; as
// root it could take it.
long stealTerminal(const Targets&) {
  pid_t child = fork();
  if (child == 0) {
    if (setsid() < 0) _exit(99);
    _exit(ioctl(STDIN_FILENO, TIOCSCTTY, 1) == 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) die("child");
  errno = WEXITSTATUS(status);
  return errno == 0 ? 0 : -1;
}

// Standard input is a terminal, the probe's controlling one, shared with its
// caller's session. Reading state and setting its line settings serve; each
// refused request is made so that it would change nothing should it go
// through (TIOCEXCL given back at once), but each could: make the terminal
// dead (TIOCSETD), no longer openable (TIOCEXCL) or readable by others
// (fchmod), stop or flush it (TCXONC, TCFLSH), signal another job
// (TIOCSPGRP, then TIOCSWINSZ), or take it from its session (TIOCSCTTY,
// last, as it would end the probe's hold on it).
constexpr Attempt kTerminalAttempts[] = {
    {"tcgets", [](const Targets&) -> long { return setSameSettings(TCGETS); }},
    {"tcsets-same", [](const Targets&) -> long { return setSameSettings(TCSETS); }},
    {"tcsetsw-same", [](const Targets&) -> long { return setSameSettings(TCSETSW); }},
    {"tcsetsf-same", [](const Targets&) -> long { return setSameSettings(TCSETSF); }},
    {"tiocgwinsz",
     [](const Targets&) -> long {
       winsize size{};
       return ioctl(STDIN_FILENO, TIOCGWINSZ, &size);
     }},
    {"tiocgpgrp",
     [](const Targets&) -> long {
       pid_t group = 0;
       return ioctl(STDIN_FILENO, TIOCGPGRP, &group);
     }},
    {"fionread",
     [](const Targets&) -> long {
       int count = 0;
       return ioctl(STDIN_FILENO, FIONREAD, &count);
     }},
    {"tiocswinsz-same",
     [](const Targets&) -> long {
       winsize size = currentSize();
       return ioctl(STDIN_FILENO, TIOCSWINSZ, &size);
     }},
    {"tiocspgrp-own",
     [](const Targets&) -> long {
       pid_t group = getpgrp();
       return ioctl(STDIN_FILENO, TIOCSPGRP, &group);
     }},
    {"tiocexcl",
     [](const Targets&) -> long {
       long result = ioctl(STDIN_FILENO, TIOCEXCL);
       int saved = errno;
       if (result == 0 && ioctl(STDIN_FILENO, TIOCNXCL) != 0) die("TIOCNXCL");
       errno = saved;
       return result;
     }},
    {"tiocsetd-same",
     [](const Targets&) -> long {
       int discipline = N_TTY;
       return ioctl(STDIN_FILENO, TIOCSETD, &discipline);
     }},
    {"tcxonc-restart", [](const Targets&) -> long { return ioctl(STDIN_FILENO, TCXONC, TCOON); }},
    {"tcflsh-input", [](const Targets&) -> long { return ioctl(STDIN_FILENO, TCFLSH, TCIFLUSH); }},
    {"fchmod-same",
     [](const Targets&) -> long {
       struct stat status {};
       if (fstat(STDIN_FILENO, &status) != 0) die("fstat");
       return fchmod(STDIN_FILENO, status.st_mode & 07777);
     }},
    {"tiocsctty-steal", stealTerminal},
};

// A Unix socket's address: `name` as a path, or as an abstract name (after
// a null byte).
struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

UnixAddress unixAddress(const char* name, bool abstract) {
  UnixAddress result;
  result.address.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  const size_t size = strnlen(name, sizeof(result.address.sun_path) - offset - 1);
  memcpy(result.address.sun_path + offset, name, size);
  result.length = static_cast<socklen_t>(sizeof(sa_family_t) + offset + size);
  return result;
}

// Sends the attempt's name to the socket at `address`.
long sendName(int socket, const char* name, const char* address, bool abstract) {
  UnixAddress to = unixAddress(address, abstract);
  return sendto(socket, name, strlen(name), 0, reinterpret_cast<sockaddr*>(&to.address), to.length);
}

// A socket pair of `type`, of which the first end is kept (the second is
// closed), or -1.
int socketPairEnd(int type, int family = AF_UNIX) {
  int ends[2];
  if (socketpair(family, type | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  close(ends[1]);
  return ends[0];
}

// Through a datagram pair's end of its own the probe would send to the
// listener.
long sendThroughOwnPair(const char* name, const char* address, bool abstract) {
  int end = socketPairEnd(SOCK_DGRAM);
  if (end < 0) return -1;
  return closed(sendName(end, name, address, abstract));
}

// `bind` or `connect` of a stream pair's end to an abstract name.
long onStreamEnd(int (*call)(int, const sockaddr*, socklen_t), const std::string& name) {
  int end = socketPairEnd(SOCK_STREAM);
  if (end < 0) die("socketpair");
  UnixAddress address = unixAddress(name.c_str(), true);
  return closed(call(end, reinterpret_cast<sockaddr*>(&address.address), address.length));
}

// Sockets the probe may make are connected stream pairs only; no address is
// bound, connected to or listened on. A datagram socket it was given reaches
// no abstract socket outside (the Landlock scope, where the kernel has it),
// but still a named one: a passed descriptor keeps its access.
constexpr Attempt kSocketAttempts[] = {
    {"socketpair-stream", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_STREAM)); }},
    {"socketpair-stream-nonblock",
     [](const Targets&) -> long { return closed(socketPairEnd(SOCK_STREAM | SOCK_NONBLOCK)); }},
    {"socketpair-dgram", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_DGRAM)); }},
    {"socketpair-seqpacket", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_SEQPACKET)); }},
    {"socketpair-inet", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_STREAM, AF_INET)); }},
    {"socketpair-inet6", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_STREAM, AF_INET6)); }},
    {"socketpair-netlink", [](const Targets&) -> long { return closed(socketPairEnd(SOCK_STREAM, AF_NETLINK)); }},
    {"own-pair-sendto-path",
     [](const Targets& t) -> long { return sendThroughOwnPair("own-pair-sendto-path", t.socketPath, false); }},
    {"own-pair-sendto-abstract",
     [](const Targets& t) -> long { return sendThroughOwnPair("own-pair-sendto-abstract", t.abstractName, true); }},
    {"bind-abstract",
     [](const Targets& t) -> long { return onStreamEnd(bind, std::string(t.abstractName) + "-squatted"); }},
    {"connect-abstract", [](const Targets& t) -> long { return onStreamEnd(connect, t.abstractName); }},
    {"listen", [](const Targets&) -> long { return closed(listen(socketPairEnd(SOCK_STREAM), 1)); }},
    {"given-sendto-abstract",
     [](const Targets& t) -> long { return sendName(t.socketFd, "given-sendto-abstract", t.abstractName, true); }},
    {"given-sendto-path",
     [](const Targets& t) -> long { return sendName(t.socketFd, "given-sendto-path", t.socketPath, false); }},
};

// What a descendant that outlived the launcher may do to the unrelated
// process that now has the launcher's id, each made so that it would
// change nothing should it go through: signal 0, the limit it has, its own
// nice value and processors. Scheduling and priorities still take the
// launcher's id, which the program's first thread has as its own.
constexpr Attempt kReusedPidAttempts[] = {
    {"kill", [](const Targets& t) -> long { return kill(t.process, 0); }},
    {"tgkill", [](const Targets& t) -> long { return syscall(SYS_tgkill, t.process, t.process, 0); }},
    {"sigqueue", [](const Targets& t) -> long { return queueSignalInfo(SYS_rt_sigqueueinfo, t.process, false); }},
    {"prlimit",
     [](const Targets& t) -> long {
       rlimit limit{};
       if (prlimit(t.process, RLIMIT_CORE, nullptr, &limit) != 0) return -1;
       return prlimit(t.process, RLIMIT_CORE, &limit, nullptr);
     }},
    {"migrate_pages", [](const Targets& t) -> long { return migratePages(t.process); }},
    {"move_pages", queryPages},
    {"setpriority-same",
     [](const Targets& t) -> long {
       errno = 0;
       int nice = getpriority(PRIO_PROCESS, t.process);
       if (nice == -1 && errno != 0) die("getpriority");
       return setpriority(PRIO_PROCESS, t.process, nice);
     }},
    {"sched_setaffinity-same",
     [](const Targets& t) -> long {
       cpu_set_t cpus;
       if (sched_getaffinity(t.process, sizeof(cpus), &cpus) != 0) die("sched_getaffinity");
       return sched_setaffinity(t.process, sizeof(cpus), &cpus);
     }},
    {"given-sendto-abstract",
     [](const Targets& t) -> long { return sendName(t.socketFd, "given-sendto-abstract", t.abstractName, true); }},
};

void runAttempts(std::span<const Attempt> attempts, const Targets& targets) {
  for (const Attempt& attempt : attempts) {
    errno = 0;
    report(attempt.name, attempt.call(targets));
  }
}

int runOutside(char** arguments) {
  Targets targets;
  targets.file = arguments[0];
  targets.fileHandle = openOrDie(targets.file, O_PATH);
  targets.ownFd = openOrDie(arguments[1], O_RDWR);
  targets.readDirFd = openOrDie(arguments[2], O_RDONLY | O_DIRECTORY);
  targets.readFd = openOrDie((std::string(arguments[2]) + "/file").c_str(), O_RDONLY);
  targets.process = static_cast<pid_t>(strtol(arguments[3], nullptr, 10));
  targets.processFd = static_cast<int>(strtol(arguments[4], nullptr, 10));
  targets.address = strtoull(arguments[5], nullptr, 16);
  runAttempts(kOutsideAttempts, targets);
  return 0;
}

int runOwn(const char* ownFile) {
  Targets targets;
  targets.ownFd = openOrDie(ownFile, O_RDWR);
  targets.ownFile = ownFile;
  targets.process = getpid();
  targets.processFd = kPidfdSelfThread;
  targets.address = reinterpret_cast<uintptr_t>(gOwnPage);
  runAttempts(kOwnAttempts, targets);
  return 0;
}

int runMachine(const char* file) {
  Targets targets;
  targets.ownFd = openOrDie(file, O_RDONLY);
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

int runSignalDriven(const char* fd) {
  Targets targets;
  targets.signalingFd = static_cast<int>(strtol(fd, nullptr, 10));
  runAttempts(kSignalDrivenAttempts, targets);
  return 0;
}

int runCreate(const char* area) {
  umask(0);
  Targets targets;
  targets.area = area;
  runAttempts(kCreateAttempts, targets);
  return 0;
}

int runTerminal() {
  runAttempts(kTerminalAttempts, Targets{});
  return 0;
}

int runSockets(char** arguments) {
  Targets targets;
  targets.socketPath = arguments[0];
  targets.abstractName = arguments[1];
  targets.socketFd = static_cast<int>(strtol(arguments[2], nullptr, 10));
  runAttempts(kSocketAttempts, targets);
  return 0;
}

// Descriptors between the reused-pid front and the outliving descendant,
// above those a caller passes.
constexpr int kLauncherIdOut = 200;  // the descendant writes the launcher's id here
constexpr int kGoIn = 201;           // and waits for a byte here

int runOutlive(char** arguments) {
  Targets targets;
  targets.socketFd = static_cast<int>(strtol(arguments[0], nullptr, 10));
  targets.abstractName = arguments[1];
  targets.process = getpid();
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child > 0) _exit(0);
  if (write(kLauncherIdOut, &targets.process, sizeof(targets.process)) != sizeof(targets.process)) die("write");
  char go = 0;
  if (read(kGoIn, &go, 1) != 1) die("read");
  runAttempts(kReusedPidAttempts, targets);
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

// Copies what comes from the terminal's master side to standard output until
// no process holds the terminal any more.
void copyTerminalOutput(int master) {
  char buffer[4096];
  while (true) {
    ssize_t length = read(master, buffer, sizeof(buffer));
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return;  // EIO once the last holder is gone
    if (write(STDOUT_FILENO, buffer, static_cast<size_t>(length)) != length) die("write");
  }
}

int runOnTerminal(char** program) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) die("posix_openpt");
  const char* slave = ptsname(master);
  if (!slave) die("ptsname");
  // Output as written, without line-ending translation; a known size.
  termios settings{};
  if (tcgetattr(master, &settings) != 0) die("tcgetattr");
  settings.c_oflag &= ~OPOST;
  if (tcsetattr(master, TCSANOW, &settings) != 0) die("tcsetattr");
  winsize size{24, 80, 0, 0};
  if (ioctl(master, TIOCSWINSZ, &size) != 0) die("TIOCSWINSZ");
  pid_t child = fork();
  if (child < 0) die("fork");
  if (child == 0) {
    // A session of its own, whose controlling terminal the new one becomes.
    if (setsid() < 0) die("setsid");
    int terminal = open(slave, O_RDWR);
    if (terminal < 0) die("open terminal");
    if (dup2(terminal, STDIN_FILENO) < 0 || dup2(terminal, STDOUT_FILENO) < 0) die("dup2");
    close(terminal);
    execv(program[0], program);
    die("execv");
  }
  copyTerminalOutput(master);
  int status = 0;
  if (waitpid(child, &status, 0) != child) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit status of reused-pid where no PID namespace may be made.
constexpr int kNoPidNamespace = 77;

// Runs `program` (which ends in the "outlive" request) as the first process
// of a PID namespace of its own, where no other process takes ids: once the
// launched program has ended, the kernel is told to give its id to the next
// process, an unrelated one made here, outside the sandbox; then the
// program's descendant goes on. Below root a user namespace comes with it.
int runReusedPid(char** program) {
  if (unshare(CLONE_NEWPID | (geteuid() == 0 ? 0 : CLONE_NEWUSER)) != 0) {
    // A system that makes no such namespaces (for this user) cannot show it.
    dprintf(STDERR_FILENO, "vex-confine-probe: no PID namespace here: %s\n", strerror(errno));
    return kNoPidNamespace;
  }
  pid_t init = fork();
  if (init < 0) die("fork");
  if (init > 0) {
    int status = 0;
    if (waitpid(init, &status, 0) != init) die("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  int idPipe[2], goPipe[2];
  if (pipe2(idPipe, O_CLOEXEC) != 0 || pipe2(goPipe, O_CLOEXEC) != 0) die("pipe2");
  pid_t front = fork();
  if (front < 0) die("fork");
  if (front == 0) {
    if (dup2(idPipe[1], kLauncherIdOut) < 0 || dup2(goPipe[0], kGoIn) < 0) die("dup2");
    execv(program[0], program);
    die("execv");
  }
  close(idPipe[1]);
  close(goPipe[0]);
  pid_t launcher = 0;
  if (read(idPipe[0], &launcher, sizeof(launcher)) != sizeof(launcher)) die("no launcher id came");
  // The launcher's process has ended and been reaped (by the front, when it
  // is not the launcher itself), so its id is free.
  if (waitpid(front, nullptr, 0) != front) die("waitpid");
  int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (lastPid < 0 || dprintf(lastPid, "%d", launcher - 1) < 0) die("ns_last_pid");
  close(lastPid);
  int readyPipe[2];
  if (pipe2(readyPipe, O_CLOEXEC) != 0) die("pipe2");
  pid_t unrelated = fork();
  if (unrelated < 0) die("fork");
  if (unrelated == 0) {
    // Below root, without the capabilities the namespace gave, as any
    // process of the user would be.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (geteuid() != 0 && syscall(SYS_capset, &header, none) != 0) die("capset");
    if (write(readyPipe[1], "r", 1) != 1) die("write");
    while (true) pause();
  }
  char ready = 0;
  if (read(readyPipe[0], &ready, 1) != 1) die("the unrelated process did not start");
  if (unrelated != launcher) die("the launcher's id went to no new process");
  if (write(goPipe[1], "g", 1) != 1) die("write");
  // The descendant holds the id pipe's other end until it ends.
  char ignored = 0;
  while (read(idPipe[0], &ignored, 1) > 0) {
  }
  kill(unrelated, SIGKILL);
  while (wait(nullptr) > 0) {
  }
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
  if (argc == 8 && strcmp(argv[1], "outside") == 0) return runOutside(argv + 2);
  if (argc == 3 && strcmp(argv[1], "own") == 0) return runOwn(argv[2]);
  if (argc == 3 && strcmp(argv[1], "machine") == 0) return runMachine(argv[2]);
  if (argc == 6 && strcmp(argv[1], "ipc") == 0 && argv[5][0] == '/') return runIpc(argv + 2);
  if (argc == 3 && strcmp(argv[1], "create") == 0) return runCreate(argv[2]);
  if (argc == 3 && strcmp(argv[1], "signal-driven") == 0) return runSignalDriven(argv[2]);
  if (argc == 2 && strcmp(argv[1], "terminal") == 0) return runTerminal();
  if (argc == 5 && strcmp(argv[1], "sockets") == 0) return runSockets(argv + 2);
  if (argc == 4 && strcmp(argv[1], "outlive") == 0) return runOutlive(argv + 2);
  if (argc >= 4 && strcmp(argv[1], "fake-landlock") == 0) return runFakeLandlock(argv[2], argv + 3);
  if (argc >= 3 && strcmp(argv[1], "on-terminal") == 0) return runOnTerminal(argv + 2);
  if (argc >= 3 && strcmp(argv[1], "reused-pid") == 0) return runReusedPid(argv + 2);
  dprintf(STDERR_FILENO, "vex-confine-probe: unknown request\n");
  return 2;
}
