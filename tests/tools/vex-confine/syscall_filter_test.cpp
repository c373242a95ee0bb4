// The system calls the confined program is refused, tried from inside it.
#include <signal.h>

#include <string>
#include <vector>

#include "confine.h"

namespace vex::testing {
namespace {

RunResult runProbeConfined(const std::vector<std::string>& probeArguments) {
  std::vector<std::string> arguments = {"--exec", "/usr", "--exec", confineProbePath(), "--", confineProbePath()};
  arguments.insert(arguments.end(), probeArguments.begin(), probeArguments.end());
  return runConfined(arguments);
}

TEST(SyscallFilter, DeniedCallsFailWithEperm) {
  // socket, ptrace, process_vm_readv, process_vm_writev, kcmp, pidfd_open
  // (of process 0, the caller itself), pidfd_getfd, pidfd_send_signal,
  // unshare, setns, mount, umount2, pivot_root, chroot, move_mount,
  // open_tree, open_tree_attr, fsopen, fsconfig, fsmount, fspick,
  // mount_setattr, keyctl, add_key, request_key, bpf, perf_event_open,
  // userfaultfd, io_uring_setup, io_uring_enter, io_uring_register,
  // kexec_load, kexec_file_load, init_module, finit_module, delete_module,
  // swapon, swapoff, reboot, acct, quotactl, quotactl_fd, ioperm, iopl,
  // name_to_handle_at, open_by_handle_at, syslog, vhangup, tkill, bind,
  // connect, listen, fchmod (of standard input, a pipe). The calls that
  // change files, other processes, IPC objects and sockets are tried with
  // real arguments in outside_changes_test.
  const std::vector<int> denied = {41,  101, 310, 311, 312, 434, 438, 424, 272, 308, 165, 166, 155, 161, 429,
                                   428, 467, 430, 431, 432, 433, 442, 250, 248, 249, 321, 298, 323, 425, 426,
                                   427, 246, 320, 175, 313, 176, 167, 168, 169, 163, 179, 443, 173, 172, 303,
                                   304, 103, 153, 200, 49,  42,  50,  91};
  std::vector<std::string> arguments = {"syscalls"};
  std::string expected;
  for (int number : denied) {
    arguments.push_back(std::to_string(number));
    expected += arguments.back() + " EPERM\n";
  }
  RunResult result = runProbeConfined(arguments);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, expected);
}

TEST(SyscallFilter, ProcessesSignalsAndTerminals) {
  RunResult result = runProbeConfined({"checks"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "fork ok\n"
            "clone-plain ok\n"
            "clone-newuser EPERM\n"
            "clone-newns EPERM\n"
            "clone-parent EPERM\n"
            "clone3 ENOSYS\n"
            "socket EPERM\n"
            "unshare EPERM\n"
            "x32-getpid EPERM\n"
            // Only the confined process itself may be signalled: not its
            // process group (0 or a negative id), every process, or its caller.
            "kill-self ok\n"
            "kill-zero EPERM\n"
            "kill-own-group EPERM\n"
            "kill-all EPERM\n"
            "kill-parent EPERM\n"
            "tgkill-self ok\n"
            "tgkill-parent EPERM\n"
            "sigqueue-self ok\n"
            "sigqueue-parent EPERM\n"
            "tgsigqueue-self ok\n"
            "tgsigqueue-parent EPERM\n"
            "tkill-self EPERM\n"
            "child-kill-confined ok\n"
            "child-kill-self EPERM\n"
            // No input pushed into a terminal; the ioctls allowed reach the
            // kernel.
            "ioctl-tiocsti EPERM\n"
            "ioctl-tioclinux EPERM\n"
            "ioctl-tiocsti-high-bits EPERM\n"
            "ioctl-tiocgwinsz ENOTTY\n"
            // Nor signals through signal-driven I/O or a terminal's group.
            "fcntl-setown EPERM\n"
            "fcntl-setown-ex EPERM\n"
            "fcntl-setfl-async EPERM\n"
            "fcntl-setfl-nonblock ok\n"
            "fcntl-getown ok\n"
            "ioctl-fioasync EPERM\n"
            "ioctl-fiosetown EPERM\n"
            "ioctl-siocspgrp EPERM\n"
            "ioctl-tiocsig EPERM\n"
            "fcntl-notify EPERM\n");
}

// Run as root, which the kernel alone would let do all of it. Each attempt
// would leave the machine as it was, should the filter let it through.
TEST(SyscallFilter, MachineWideChangesAreRefused) {
  TempDir dir;
  const std::string file = dir / "leased";
  writeFile(file, "contents\n");
  RunResult result = runConfined(
      {"--exec", "/usr", "--exec", confineProbePath(), "--read", file, "--", confineProbePath(), "machine", file});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "sethostname-same EPERM\n"
            "setdomainname-same EPERM\n"
            "settimeofday-nothing EPERM\n"
            "clock_settime-invalid EPERM\n"
            // Even a read: the filter cannot see the mode in the record.
            "clock_adjtime-read EPERM\n"
            "adjtimex-read EPERM\n"
            // No real-time policy, with or without reset-on-fork; and
            // sched_setattr not at all, its policy being out of the filter's
            // sight.
            "sched_setscheduler-fifo EPERM\n"
            "sched_setscheduler-rr EPERM\n"
            "sched_setscheduler-fifo-reset-on-fork EPERM\n"
            "sched_setscheduler-deadline EPERM\n"
            "sched_setattr-fifo EPERM\n"
            // Nor the real-time I/O class or a negative nice value, however
            // the upper bits of the argument are set.
            "ioprio_set-realtime EPERM\n"
            "ioprio_set-realtime-high-bits EPERM\n"
            "setpriority-negative EPERM\n"
            "setpriority-negative-low-half EPERM\n"
            // No taking the console's output, no hanging up a terminal
            // (the pipe they are tried on would answer ENOTTY).
            "ioctl-tioccons EPERM\n"
            "ioctl-tiocvhangup EPERM\n"
            // A lease would hold up other processes' opens of the file.
            "fcntl-setlease EPERM\n"
            // Reading the clock, ordinary policies and priorities, and locks
            // still serve.
            "clock_gettime ok\n"
            "gettimeofday ok\n"
            "sched_setscheduler-other ok\n"
            "sched_setscheduler-batch ok\n"
            "sched_setscheduler-idle-reset-on-fork ok\n"
            "ioprio_set-none ok\n"
            "ioprio_set-best-effort ok\n"
            "ioprio_set-idle ok\n"
            "setpriority-zero ok\n"
            "setpriority-positive-high-bits ok\n"
            "fcntl-getlease ok\n"
            "fcntl-setlk ok\n");
}

TEST(SyscallFilter, I386CallsEndTheProcess) {
  RunResult unconfined = runProgram({confineProbePath(), "int80"});
  if (unconfined.termSignal == SIGSEGV) GTEST_SKIP() << "this kernel runs no i386 system calls";
  RunResult result = runProbeConfined({"int80"});
  EXPECT_EQ(result.termSignal, SIGSYS);
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace vex::testing
