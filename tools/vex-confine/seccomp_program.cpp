#include "seccomp_program.h"

#include <asm/ioctls.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace vex::confine {
namespace {

// Namespace-creating clone flags: NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER,
// NEWPID and NEWNET.
constexpr uint32_t kCloneNamespaceFlags = 0x7E020000;

// Numbers at and above this belong to the x32 system-call table.
constexpr uint32_t kX32SyscallBit = 0x40000000;

// Calls that reach other processes, the kernel's global state or new
// namespaces and file-system views: always refused.
constexpr uint32_t kDeniedSyscalls[] = {
    SYS_socket,          SYS_ptrace,          SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp,
    SYS_pidfd_open,      SYS_pidfd_getfd,     SYS_pidfd_send_signal, SYS_unshare,         SYS_setns,
    SYS_mount,           SYS_umount2,         SYS_pivot_root,       SYS_chroot,            SYS_move_mount,
    SYS_open_tree,       SYS_fsopen,          SYS_fsconfig,         SYS_fsmount,           SYS_fspick,
    SYS_mount_setattr,   SYS_keyctl,          SYS_add_key,          SYS_request_key,       SYS_bpf,
    SYS_perf_event_open, SYS_userfaultfd,     SYS_io_uring_setup,   SYS_io_uring_enter,    SYS_io_uring_register,
    SYS_kexec_load,      SYS_kexec_file_load, SYS_init_module,      SYS_finit_module,      SYS_delete_module,
    SYS_swapon,          SYS_swapoff,         SYS_reboot,           SYS_acct,              SYS_quotactl,
    SYS_ioperm,          SYS_iopl,            SYS_name_to_handle_at, SYS_open_by_handle_at, SYS_syslog,
    SYS_vhangup,         SYS_tkill,
};

// Calls whose first argument names the receiving process (a thread group
// for the last three); only the launcher's own process is allowed.
constexpr uint32_t kSignalSyscalls[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo};

// Terminal ioctls that push input into a terminal or drive the console, and
// those that send signals past the kill rule: signal-driven I/O (its signal
// goes to the file's owner, or to a terminal's foreground process group,
// the caller's) and a pseudo-terminal's signal to its foreground group.
constexpr uint32_t kDeniedIoctls[] = {TIOCSTI, TIOCLINUX, TIOCSIG, FIOASYNC, FIOSETOWN, SIOCSPGRP};

// Arch check, x32 check, clone, clone3, the denied calls, fcntl, ioctl, the
// signal calls and the final allow.
constexpr unsigned kProgramLength = 3 + 3 + 5 + 2 + 2 * std::size(kDeniedSyscalls) + 9 +
                                    (4 + std::size(kDeniedIoctls)) + 5 * std::size(kSignalSyscalls) + 1;
static_assert(kProgramLength <= kSeccompProgramCapacity);

constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t kNumberOffset = offsetof(seccomp_data, nr);

// The low 32 bits of an argument (x86-64 is little-endian).
constexpr uint32_t argumentOffset(unsigned index) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + index * sizeof(uint64_t));
}

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kKillProcess = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t kDenyEperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kDenyEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

class ProgramWriter {
 public:
  explicit ProgramWriter(SeccompProgram& program) : program_(program) { program_.length = 0; }

  void load(uint32_t offset) { put(BPF_LD | BPF_W | BPF_ABS, offset, 0, 0); }
  void ret(uint32_t action) { put(BPF_RET | BPF_K, action, 0, 0); }
  // Compares the accumulator with `value`; skips `ifTrue` or `ifFalse`
  // instructions after this one.
  void jumpIfEqual(uint32_t value, uint8_t ifTrue, uint8_t ifFalse) {
    put(BPF_JMP | BPF_JEQ | BPF_K, value, ifTrue, ifFalse);
  }
  void jumpIfAtLeast(uint32_t value, uint8_t ifTrue, uint8_t ifFalse) {
    put(BPF_JMP | BPF_JGE | BPF_K, value, ifTrue, ifFalse);
  }
  void jumpIfAnyBit(uint32_t mask, uint8_t ifTrue, uint8_t ifFalse) {
    put(BPF_JMP | BPF_JSET | BPF_K, mask, ifTrue, ifFalse);
  }

 private:
  void put(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    if (program_.length < kSeccompProgramCapacity) program_.instructions[program_.length] = {code, jt, jf, k};
    ++program_.length;  // an overflow shows as a length beyond the capacity
  }

  SeccompProgram& program_;
};

}  // namespace

void buildSeccompProgram(pid_t pid, SeccompProgram& program) {
  ProgramWriter out(program);

  // Any other architecture (i386 through int 0x80 included) ends the process:
  // its numbers mean different calls.
  out.load(kArchOffset);
  out.jumpIfEqual(AUDIT_ARCH_X86_64, 1, 0);
  out.ret(kKillProcess);

  out.load(kNumberOffset);
  out.jumpIfAtLeast(kX32SyscallBit, 0, 1);
  out.ret(kDenyEperm);

  // clone: plain forks and threads pass, new namespaces do not.
  out.jumpIfEqual(SYS_clone, 0, 4);
  out.load(argumentOffset(0));
  out.jumpIfAnyBit(kCloneNamespaceFlags, 0, 1);
  out.ret(kDenyEperm);
  out.ret(kAllow);

  // clone3 passes its flags in memory the filter cannot read; ENOSYS makes
  // the C library fall back to clone.
  out.jumpIfEqual(SYS_clone3, 0, 1);
  out.ret(kDenyEnosys);

  for (uint32_t number : kDeniedSyscalls) {
    out.jumpIfEqual(number, 0, 1);
    out.ret(kDenyEperm);
  }

  // fcntl: no owner for signal-driven I/O and no turning it on, which would
  // signal the owner or a terminal's foreground group, outside the sandbox.
  // The command is an unsigned int: its low half is all there is.
  out.jumpIfEqual(SYS_fcntl, 0, 8);
  out.load(argumentOffset(1));
  out.jumpIfEqual(F_SETOWN, 4, 0);
  out.jumpIfEqual(F_SETOWN_EX, 3, 0);
  out.jumpIfEqual(F_SETFL, 0, 3);
  out.load(argumentOffset(2));
  out.jumpIfAnyBit(O_ASYNC, 0, 1);
  out.ret(kDenyEperm);
  out.ret(kAllow);

  constexpr uint8_t kIoctlCount = std::size(kDeniedIoctls);
  out.jumpIfEqual(SYS_ioctl, 0, kIoctlCount + 3);
  out.load(argumentOffset(1));
  for (uint8_t i = 0; i + 1 < kIoctlCount; ++i) out.jumpIfEqual(kDeniedIoctls[i], kIoctlCount - 1 - i, 0);
  out.jumpIfEqual(kDeniedIoctls[kIoctlCount - 1], 0, 1);
  out.ret(kDenyEperm);
  out.ret(kAllow);

  // Signals only to the launcher's own process: process id 0 and negative
  // ids would reach the caller's process group.
  for (uint32_t number : kSignalSyscalls) {
    out.jumpIfEqual(number, 0, 4);
    out.load(argumentOffset(0));
    out.jumpIfEqual(static_cast<uint32_t>(pid), 1, 0);
    out.ret(kDenyEperm);
    out.ret(kAllow);
  }

  out.ret(kAllow);
}

int installSeccompProgram(const SeccompProgram& program) {
  if (program.length > kSeccompProgramCapacity) {
    errno = E2BIG;
    return -1;
  }
  sock_fprog filter{program.length, const_cast<sock_filter*>(program.instructions)};
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &filter));
}

}  // namespace vex::confine
