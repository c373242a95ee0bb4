#include "seccomp_program.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace vex::confine {
namespace {

// Clone flags refused: the namespace-creating ones (NEWNS, NEWCGROUP,
// NEWUTS, NEWIPC, NEWUSER, NEWPID and NEWNET) and CLONE_PARENT, which would
// make the child the caller's.
constexpr uint32_t kCloneRefusedFlags = 0x7E020000 | CLONE_PARENT;

// Numbers at and above this belong to the x32 system-call table.
constexpr uint32_t kX32SyscallBit = 0x40000000;

// Numbers the installed kernel headers may not name yet.
constexpr uint32_t kSysFchmodat2 = 452;
constexpr uint32_t kSysSetxattrat = 463;
constexpr uint32_t kSysRemovexattrat = 466;
constexpr uint32_t kSysOpenTreeAttr = 467;
constexpr uint32_t kSysFileSetattr = 469;

// Always refused.
constexpr uint32_t kDeniedSyscalls[] = {
    // Calls that reach other processes, the kernel's global state, or new
    // namespaces and file-system views. Memory access across processes and
    // process descriptors are refused whatever process they name, the
    // caller's own included: a descriptor, once held, may be passed on.
    SYS_socket, SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_kcmp, SYS_pidfd_open,
    SYS_pidfd_getfd, SYS_pidfd_send_signal, SYS_unshare, SYS_setns, SYS_mount, SYS_umount2, SYS_pivot_root,
    SYS_chroot, SYS_move_mount, SYS_open_tree, kSysOpenTreeAttr, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick,
    SYS_mount_setattr, SYS_keyctl, SYS_add_key, SYS_request_key, SYS_bpf, SYS_perf_event_open, SYS_userfaultfd,
    SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_kexec_load, SYS_kexec_file_load,
    SYS_init_module, SYS_finit_module, SYS_delete_module, SYS_swapon, SYS_swapoff, SYS_reboot, SYS_acct,
    SYS_quotactl, SYS_quotactl_fd, SYS_ioperm, SYS_iopl, SYS_name_to_handle_at, SYS_open_by_handle_at, SYS_syslog,
    SYS_vhangup, SYS_tkill,
    // Addresses: a socket the program holds (a pair's end, or one it was
    // given) names no other socket, makes no name of its own and waits for
    // no one.
    SYS_bind, SYS_connect, SYS_listen,
    // System V IPC: its segments, semaphore sets and message queues are open
    // to every process of the user and outlive the program. A POSIX message
    // queue Landlock keeps from being opened, but not from being removed
    // (nor made: see mq_open below).
    SYS_shmget, SYS_shmat, SYS_shmdt, SYS_shmctl, SYS_semget, SYS_semop, SYS_semtimedop, SYS_semctl, SYS_msgget,
    SYS_msgsnd, SYS_msgrcv, SYS_msgctl, SYS_mq_unlink,
    // Owners, extended attributes (file capabilities among them) and inode
    // flags: Landlock governs none of them, on any file.
    SYS_chown, SYS_fchown, SYS_lchown, SYS_fchownat, SYS_setxattr, SYS_lsetxattr, SYS_fsetxattr, kSysSetxattrat,
    SYS_removexattr, SYS_lremovexattr, SYS_fremovexattr, kSysRemovexattrat, kSysFileSetattr,
    // Every change of mode: by path it may name any file, and through a
    // descriptor the filter cannot tell one opened for writing from one
    // opened for reading (a file under a read rule, a directory under a list
    // rule, an inherited terminal). A new file gets its mode when made.
    SYS_chmod, SYS_fchmod, SYS_fchmodat, kSysFchmodat2,
    // Times by path, which may name any file; they change through a
    // descriptor instead (see the times calls below).
    SYS_utime, SYS_utimes,
    // Watching files beyond the rules.
    SYS_inotify_add_watch, SYS_fanotify_init, SYS_fanotify_mark,
    // The machine's names and clock, which root alone may change. An
    // adjustment that only reads goes too: its mode is in memory the filter
    // cannot read.
    SYS_sethostname, SYS_setdomainname, SYS_settimeofday, SYS_clock_settime, SYS_clock_adjtime, SYS_adjtimex,
    // sched_setattr, whose policy (a real-time one, say) lies in memory the
    // filter cannot read; sched_setscheduler serves for the other policies.
    SYS_sched_setattr,
};

// Calls whose flags or mode lie in memory the filter cannot read: ENOSYS
// makes the C library fall back to clone, and callers to openat.
constexpr uint32_t kUnreadableArgumentSyscalls[] = {SYS_clone3, SYS_openat2};

// Set-user-id, set-group-id and sticky.
constexpr uint32_t kSpecialModeBits = S_ISUID | S_ISGID | S_ISVTX;

// The open flags under which the mode argument counts: O_CREAT and the
// kernel's own O_TMPFILE bit (the C library's O_TMPFILE adds O_DIRECTORY).
constexpr uint32_t kKernelTmpfileFlag = 020000000;
constexpr uint32_t kCreatingOpenFlags = O_CREAT | kKernelTmpfileFlag;

// Opening calls that make a file when their flags say so.
struct OpenSyscall {
  uint32_t number;
  unsigned flagsIndex;
  unsigned modeIndex;
};
constexpr OpenSyscall kOpenSyscalls[] = {{SYS_open, 1, 2}, {SYS_openat, 2, 3}};

// Calls that always make a file, by where their mode argument lies.
constexpr uint32_t kModeSecondSyscalls[] = {SYS_creat, SYS_mkdir, SYS_mknod};
constexpr uint32_t kModeThirdSyscalls[] = {SYS_mkdirat, SYS_mknodat};

// renameat2's flags: a whiteout leaves a character device behind, which
// no rule grants making.
constexpr unsigned kRenameFlagsIndex = 4;

// mq_open's flags. The kernel makes a new queue before Landlock refuses to
// open it, in the IPC namespace the host shares: the queue would outlive
// the program, take its name from a service, and count against the user's
// queue limit.
constexpr unsigned kMqOpenFlagsIndex = 1;

// Calls whose first argument names the process they act on: only the
// calling process (0) and the launcher's own are allowed, as for signals.
// A thread of the program names itself with 0, or by its id, which for the
// program's first thread is the launcher's.
constexpr uint32_t kOwnProcessSyscalls[] = {SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_setparam};

// Calls on a process's limits and memory: the caller alone, as 0. The
// launcher's id would outlive the launcher in a descendant's filter, and
// may come to name an unrelated process.
constexpr uint32_t kSelfOnlySyscalls[] = {SYS_prlimit64, SYS_migrate_pages, SYS_move_pages};

// Policies that would let root's program keep a processor from every other
// process. A policy may carry the reset-on-fork flag, which is masked off.
constexpr uint32_t kRealTimePolicies[] = {SCHED_FIFO, SCHED_RR, SCHED_DEADLINE};
constexpr uint32_t kSchedResetOnFork = SCHED_RESET_ON_FORK;

// Calls refused when the bits of `mask` in one argument, an int, equal
// `value`: what would let root's program go ahead of every other process.
struct RefusedArgument {
  uint32_t number;
  unsigned index;
  uint32_t mask;
  uint32_t value;
};
// The I/O class is the three bits from bit 13; the kernel keeps only the low
// 16 bits of the priority, so higher bits do not hide the class.
constexpr uint32_t kIoprioClassShift = 13;
constexpr uint32_t kIoprioClassBits = 7u << kIoprioClassShift;
constexpr uint32_t kIoprioClassRealTime = 1u << kIoprioClassShift;
constexpr uint32_t kIntSignBit = 0x80000000;
constexpr RefusedArgument kRefusedArguments[] = {
    {SYS_setpriority, 2, kIntSignBit, kIntSignBit},  // a negative nice value
    {SYS_ioprio_set, 2, kIoprioClassBits, kIoprioClassRealTime},
};

// Calls taking a "which" and a "who": only the process form, on the same
// processes as above; a process group or a user reaches beyond the sandbox.
struct WhichWhoSyscall {
  uint32_t number;
  uint32_t processWhich;
};
constexpr uint32_t kIoprioWhoProcess = 1;
constexpr WhichWhoSyscall kWhichWhoSyscalls[] = {{SYS_setpriority, PRIO_PROCESS}, {SYS_ioprio_set, kIoprioWhoProcess}};

// Calls taking a process descriptor, which may stand for any process (one
// can be inherited): only the descriptor values meaning the caller itself.
constexpr uint32_t kProcessFdSyscalls[] = {SYS_process_madvise};
constexpr uint32_t kPidfdSelfThread = static_cast<uint32_t>(-10000);
constexpr uint32_t kPidfdSelfThreadGroup = static_cast<uint32_t>(-10001);

// Calls that set the times of a descriptor's file when their path is null.
constexpr uint32_t kTimesAtSyscalls[] = {SYS_utimensat, SYS_futimesat};

// socketpair: a Unix pair only, as no other family's sockets may be made;
// and by its type, without the flags it may carry, a stream pair, which is
// connected for good, where a datagram end could send to any named socket.
constexpr uint32_t kSocketTypeFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
constexpr uint32_t kAllowedSocketTypes[] = {SOCK_STREAM};

// fcntl commands refused: a lease would hold up other processes' opens of
// the file; a directory watch and an owner for signal-driven I/O would
// signal the owner or a terminal's foreground group, outside the sandbox;
// and the signal of a descriptor passed in, whose owner was set outside,
// would turn that owner's SIGIO into any signal, SIGKILL say.
constexpr uint32_t kRefusedFcntlCommands[] = {F_SETLEASE, F_NOTIFY, F_SETOWN, F_SETOWN_EX, F_SETSIG};

// Calls whose first argument names the receiving process (a thread group
// for the last three); only the launcher's own process is allowed.
constexpr uint32_t kSignalSyscalls[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo};

constexpr uint32_t ioctlRequest(unsigned long request) { return static_cast<uint32_t>(request); }

// The only ioctls allowed: those that read state, or change just the
// caller's own descriptor or its terminal's line settings. Anything else,
// through any descriptor (a read-only one included), could change a whole
// file system, a file's flags, or a terminal others use.
constexpr uint32_t kAllowedIoctls[] = {
    // Terminal line settings, in both record forms (newer C libraries ask
    // through the second), the window size and the foreground group.
    ioctlRequest(TCGETS), ioctlRequest(TCSETS), ioctlRequest(TCSETSW), ioctlRequest(TCSETSF),
    ioctlRequest(TCGETS2), ioctlRequest(TCSETS2), ioctlRequest(TCSETSW2), ioctlRequest(TCSETSF2),
    ioctlRequest(TIOCGWINSZ), ioctlRequest(TIOCGPGRP),
    // The descriptor itself.
    ioctlRequest(FIONREAD), ioctlRequest(FIONBIO), ioctlRequest(FIOCLEX), ioctlRequest(FIONCLEX),
    // A file's block size, flags, attributes and extents; clones, which the
    // kernel makes only into a descriptor open for writing.
    ioctlRequest(FIGETBSZ), ioctlRequest(FS_IOC_GETFLAGS), ioctlRequest(FS_IOC_FSGETXATTR),
    ioctlRequest(FS_IOC_FIEMAP), ioctlRequest(FICLONE), ioctlRequest(FICLONERANGE),
};

// Instructions of a rule matching any of `count` numbers (one compare each)
// followed by `body` instructions.
constexpr unsigned ruleLength(size_t count, unsigned body) { return static_cast<unsigned>(count) + body; }
// Comparing the accumulator with `count` allowed values, then the refusal
// and the allowance.
constexpr unsigned allowOnlyLength(size_t count) { return static_cast<unsigned>(count) + 2; }
// A rule's body that loads an argument and allows only `count` values.
constexpr unsigned allowedArgumentLength(size_t count) { return 1 + allowOnlyLength(count); }

// Instructions after the compares of a rule refusing any bit of a mask: the
// load, the test, the refusal and the allowance.
constexpr unsigned kRefusedBitsRuleBody = 4;

// The open rule: the number compare, the flags load and test, the mode load
// and test, the refusal and the allowance.
constexpr unsigned kOpenRuleLength = 7;

// The fcntl rule after its compare: the command load, the refused commands,
// their refusal, then F_SETFL's compare, the flags load and test, the
// refusal and the allowance.
constexpr unsigned kFcntlRuleBody = 1 + static_cast<unsigned>(std::size(kRefusedFcntlCommands)) + 1 + 5;

// The socketpair rule after its compare: the family load and compare, the
// type load and mask, then the allowed types.
constexpr unsigned kSocketPairRuleBody = 4 + allowOnlyLength(std::size(kAllowedSocketTypes));

// Instructions of the real-time policy rule after its compare: the load, the
// mask, the policy compares, the refusal and the reload of the number.
constexpr unsigned kRealTimeRuleBody = 2 + static_cast<unsigned>(std::size(kRealTimePolicies)) + 2;

// Instructions of a refused-argument rule after its compare: the load, the
// mask, the value compare, the refusal and the reload of the number.
constexpr unsigned kRefusedArgumentRuleBody = 5;

// The which-who rule after its compare: the "which" load and compare, then
// the "who" check against the caller's and the launcher's ids.
constexpr unsigned kWhichWhoRuleBody = 2 + allowedArgumentLength(2);

// The program in its order: arch check, x32 check; the frequent calls whose
// arguments count (open, openat, fcntl, ioctl, clone) first, since the
// kernel runs the filter for each of them; the creating calls, renameat2,
// mq_open, the time calls, the real-time policies, the refused arguments, the
// own-process, self-only, which-who and process-descriptor calls,
// socketpair, the signal calls; clone3 and openat2; the denied calls and the
// final allow.
constexpr unsigned kProgramLength =
    3 + 3 + std::size(kOpenSyscalls) * kOpenRuleLength + ruleLength(1, kFcntlRuleBody) +
    ruleLength(1, allowedArgumentLength(std::size(kAllowedIoctls))) + ruleLength(1, kRefusedBitsRuleBody) +
    ruleLength(std::size(kModeSecondSyscalls), kRefusedBitsRuleBody) +
    ruleLength(std::size(kModeThirdSyscalls), kRefusedBitsRuleBody) + 2 * ruleLength(1, kRefusedBitsRuleBody) +
    ruleLength(std::size(kTimesAtSyscalls), 6) + ruleLength(1, kRealTimeRuleBody) +
    std::size(kRefusedArguments) * ruleLength(1, kRefusedArgumentRuleBody) +
    ruleLength(std::size(kOwnProcessSyscalls), allowedArgumentLength(2)) +
    ruleLength(std::size(kSelfOnlySyscalls), allowedArgumentLength(1)) +
    std::size(kWhichWhoSyscalls) * ruleLength(1, kWhichWhoRuleBody) +
    ruleLength(std::size(kProcessFdSyscalls), allowedArgumentLength(2)) +
    ruleLength(1, kSocketPairRuleBody) +
    std::size(kSignalSyscalls) * ruleLength(1, allowedArgumentLength(1)) +
    ruleLength(std::size(kUnreadableArgumentSyscalls), 1) + ruleLength(std::size(kDeniedSyscalls), 1) + 1;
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
  void jumpIfEqual(uint32_t value, unsigned ifTrue, unsigned ifFalse) { jump(BPF_JEQ, value, ifTrue, ifFalse); }
  void jumpIfAtLeast(uint32_t value, unsigned ifTrue, unsigned ifFalse) { jump(BPF_JGE, value, ifTrue, ifFalse); }
  void jumpIfAnyBit(uint32_t mask, unsigned ifTrue, unsigned ifFalse) { jump(BPF_JSET, mask, ifTrue, ifFalse); }
  // Keeps only the bits of `mask` in the accumulator.
  void keepBits(uint32_t mask) { put(BPF_ALU | BPF_AND | BPF_K, mask, 0, 0); }
  // Refuses the calls `numbers` when their argument `index` has any bit of
  // `mask` set, and allows them otherwise.
  void refuseIfAnyBit(std::span<const uint32_t> numbers, unsigned index, uint32_t mask) {
    matchAny(numbers, kRefusedBitsRuleBody);
    load(argumentOffset(index));
    jumpIfAnyBit(mask, 0, 1);
    ret(kDenyEperm);
    ret(kAllow);
  }
  void refuseIfAnyBit(uint32_t number, unsigned index, uint32_t mask) {
    const uint32_t numbers[] = {number};
    refuseIfAnyBit(numbers, index, mask);
  }
  // Refuses an opening call that makes a file (its flags hold any of
  // kCreatingOpenFlags) with any bit of `modeMask` in its mode; allows it
  // otherwise (kOpenRuleLength).
  void refuseCreatingMode(const OpenSyscall& call, uint32_t modeMask) {
    jumpIfEqual(call.number, 0, kOpenRuleLength - 1);
    load(argumentOffset(call.flagsIndex));
    jumpIfAnyBit(kCreatingOpenFlags, 0, 3);
    load(argumentOffset(call.modeIndex));
    jumpIfAnyBit(modeMask, 0, 1);
    ret(kDenyEperm);
    ret(kAllow);
  }
  // Refuses the call `number` when the bits of `mask` in its argument
  // `index` equal `value`; otherwise the call goes on to the rules after
  // this one, the number loaded again (kRefusedArgumentRuleBody).
  void refuseIfMaskedEquals(uint32_t number, unsigned index, uint32_t mask, uint32_t value) {
    jumpIfEqual(number, 0, kRefusedArgumentRuleBody);
    load(argumentOffset(index));
    keepBits(mask);
    jumpIfEqual(value, 0, 1);
    ret(kDenyEperm);
    load(kNumberOffset);
  }
  // Compares the accumulator with each value: a match goes on after the
  // compares, no match skips `ifNone` instructions beyond them.
  void matchAny(std::span<const uint32_t> values, unsigned ifNone) {
    const size_t count = values.size();
    for (size_t i = 0; i + 1 < count; ++i) jumpIfEqual(values[i], static_cast<unsigned>(count - 1 - i), 0);
    jumpIfEqual(values[count - 1], 0, ifNone);
  }
  // Allows the call when the accumulator holds one of `values`, else
  // refuses it: a compare for each value, then the refusal and the
  // allowance (allowOnlyLength).
  void allowOnly(std::span<const uint32_t> values) {
    const size_t count = values.size();
    for (size_t i = 0; i < count; ++i) jumpIfEqual(values[i], static_cast<unsigned>(count - i), 0);
    ret(kDenyEperm);
    ret(kAllow);
  }
  // The same for the argument `index`, loaded first (allowedArgumentLength).
  void allowOnlyArgument(unsigned index, std::span<const uint32_t> values) {
    load(argumentOffset(index));
    allowOnly(values);
  }

 private:
  // Jump offsets have 8 bits: a longer jump spoils the program as an
  // overflow does, rather than landing elsewhere.
  void jump(uint16_t test, uint32_t k, unsigned ifTrue, unsigned ifFalse) {
    if (ifTrue > UINT8_MAX || ifFalse > UINT8_MAX) {
      program_.length = kSeccompProgramCapacity + 1;
      return;
    }
    put(BPF_JMP | test | BPF_K, k, static_cast<uint8_t>(ifTrue), static_cast<uint8_t>(ifFalse));
  }
  void put(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    if (program_.length < kSeccompProgramCapacity) program_.instructions[program_.length] = {code, jt, jf, k};
    ++program_.length;  // an overflow shows as a length beyond the capacity
  }

  SeccompProgram& program_;
};

}  // namespace

void buildSeccompProgram(pid_t pid, SeccompProgram& program) {
  ProgramWriter out(program);
  // Arguments are loaded only within the rules of the calls that need them:
  // the verdict on any other call follows from its number alone, which the
  // kernel works out once and caches, so ordinary calls run no filter code.
  // Every argument compared is an int or a mode: its low half is all the
  // kernel reads.

  // Any other architecture (i386 through int 0x80 included) ends the process:
  // its numbers mean different calls.
  out.load(kArchOffset);
  out.jumpIfEqual(AUDIT_ARCH_X86_64, 1, 0);
  out.ret(kKillProcess);

  out.load(kNumberOffset);
  out.jumpIfAtLeast(kX32SyscallBit, 0, 1);
  out.ret(kDenyEperm);

  // No file is made set-user-id, set-group-id or sticky: modes change
  // nowhere else, so a new file's mode is the one it keeps.
  for (const OpenSyscall& call : kOpenSyscalls) out.refuseCreatingMode(call, kSpecialModeBits);

  // fcntl: none of the refused commands, and no turning on signal-driven
  // I/O through the file's flags.
  out.jumpIfEqual(SYS_fcntl, 0, kFcntlRuleBody);
  out.load(argumentOffset(1));
  out.matchAny(kRefusedFcntlCommands, 1);
  out.ret(kDenyEperm);
  out.jumpIfEqual(F_SETFL, 0, 3);
  out.load(argumentOffset(2));
  out.jumpIfAnyBit(O_ASYNC, 0, 1);
  out.ret(kDenyEperm);
  out.ret(kAllow);

  out.jumpIfEqual(SYS_ioctl, 0, allowedArgumentLength(std::size(kAllowedIoctls)));
  out.allowOnlyArgument(1, kAllowedIoctls);

  // clone: plain forks and threads pass, new namespaces and adoptive
  // parents do not.
  out.refuseIfAnyBit(SYS_clone, 0, kCloneRefusedFlags);

  out.refuseIfAnyBit(kModeSecondSyscalls, 1, kSpecialModeBits);
  out.refuseIfAnyBit(kModeThirdSyscalls, 2, kSpecialModeBits);
  out.refuseIfAnyBit(SYS_renameat2, kRenameFlagsIndex, RENAME_WHITEOUT);
  // An existing queue Landlock decides on; a new one is not made.
  out.refuseIfAnyBit(SYS_mq_open, kMqOpenFlagsIndex, O_CREAT);

  // Times change only through a descriptor, which Landlock let the program
  // open: only a null path passes. The path is a whole 64-bit pointer: both
  // halves must be zero.
  out.matchAny(kTimesAtSyscalls, 6);
  out.load(argumentOffset(1));
  out.jumpIfEqual(0, 0, 2);
  out.load(argumentOffset(1) + 4);
  out.jumpIfEqual(0, 1, 0);
  out.ret(kDenyEperm);
  out.ret(kAllow);

  // sched_setscheduler: no real-time policy, for any process; the
  // own-process rule below then decides the process.
  out.jumpIfEqual(SYS_sched_setscheduler, 0, kRealTimeRuleBody);
  out.load(argumentOffset(1));
  out.keepBits(~kSchedResetOnFork);
  out.matchAny(kRealTimePolicies, 1);
  out.ret(kDenyEperm);
  out.load(kNumberOffset);

  // No negative nice value and no real-time I/O class, for any process; the
  // which-who rules below then decide the process.
  for (const RefusedArgument& refused : kRefusedArguments) {
    out.refuseIfMaskedEquals(refused.number, refused.index, refused.mask, refused.value);
  }

  const uint32_t ownProcess[] = {0, static_cast<uint32_t>(pid)};
  out.matchAny(kOwnProcessSyscalls, allowedArgumentLength(std::size(ownProcess)));
  out.allowOnlyArgument(0, ownProcess);

  const uint32_t caller[] = {0};
  out.matchAny(kSelfOnlySyscalls, allowedArgumentLength(std::size(caller)));
  out.allowOnlyArgument(0, caller);

  for (const WhichWhoSyscall& call : kWhichWhoSyscalls) {
    out.jumpIfEqual(call.number, 0, kWhichWhoRuleBody);
    out.load(argumentOffset(0));
    // Any other "which" goes to the refusal after the who compares.
    out.jumpIfEqual(call.processWhich, 0, 1 + std::size(ownProcess));
    out.allowOnlyArgument(1, ownProcess);
  }

  const uint32_t ownProcessFds[] = {kPidfdSelfThread, kPidfdSelfThreadGroup};
  out.matchAny(kProcessFdSyscalls, allowedArgumentLength(std::size(ownProcessFds)));
  out.allowOnlyArgument(0, ownProcessFds);

  out.jumpIfEqual(SYS_socketpair, 0, kSocketPairRuleBody);
  out.load(argumentOffset(0));
  // Any other family goes to the refusal after the type compares.
  out.jumpIfEqual(AF_UNIX, 0, 2 + std::size(kAllowedSocketTypes));
  out.load(argumentOffset(1));
  out.keepBits(~kSocketTypeFlags);
  out.allowOnly(kAllowedSocketTypes);

  // Signals only to the launcher's own process: process id 0 and negative
  // ids would reach the caller's process group. Landlock's signal scope,
  // where the kernel has it, holds them to the program's own processes even
  // once that id names another.
  const uint32_t launcher[] = {static_cast<uint32_t>(pid)};
  for (uint32_t number : kSignalSyscalls) {
    out.jumpIfEqual(number, 0, allowedArgumentLength(std::size(launcher)));
    out.allowOnlyArgument(0, launcher);
  }

  out.matchAny(kUnreadableArgumentSyscalls, 1);
  out.ret(kDenyEnosys);

  out.matchAny(kDeniedSyscalls, 1);
  out.ret(kDenyEperm);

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
