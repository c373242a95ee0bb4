// A test helper for the vex-confine tests. Run as the confined program it
// tries system calls and prints, one line each, "<name> ok" or
// "<name> <errno name>". Run in front of vex-confine it makes the kernel's
// Landlock look absent or older than it is.
//
//   vex-confine-probe syscalls NUMBER...   each call with all arguments zero
//   vex-confine-probe checks               calls with meaningful arguments
//   vex-confine-probe tty-size PATH        TIOCGWINSZ on PATH opened read-write
//   vex-confine-probe int80                an i386 getpid through int 0x80
//   vex-confine-probe fake-landlock off|ABI PROGRAM ARGS...
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void report(const char* name, long result) {
  if (result < 0) {
    dprintf(STDOUT_FILENO, "%s %s\n", name, strerrorname_np(errno));
  } else {
    dprintf(STDOUT_FILENO, "%s ok\n", name);
  }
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

[[noreturn]] void die(const char* what) {
  dprintf(STDERR_FILENO, "vex-confine-probe: %s: %s\n", what, strerror(errno));
  _exit(99);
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
  if (argc >= 4 && strcmp(argv[1], "fake-landlock") == 0) return runFakeLandlock(argv[2], argv + 3);
  dprintf(STDERR_FILENO, "vex-confine-probe: unknown request\n");
  return 2;
}
