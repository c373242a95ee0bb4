// What the confined program may not change beyond its rules (files' owners,
// modes, flags, times and extended attributes; special modes on the files it
// makes; other processes, even one that got the launcher's id; IPC objects;
// its terminal; sockets), and what it still may do to the files it opened
// and to itself. Tried as root and as an unprivileged user, whom the kernel
// alone would let change the files, the process, the terminal and the IPC
// objects it owns.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "confine.h"

namespace vex::testing {
namespace {

struct Identity {
  const char* name;
  uid_t uid;  // also the group id
  std::vector<std::string> dropPrivileges;
};

const Identity kIdentities[] = {
    {"root", 0, {}},
    {"nobody", 65534, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}},
};

// Inode flags of a file or directory, -1 when they cannot be read.
int inodeFlags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

// Owner, mode, flags, times and extended attributes of a file.
std::string fileState(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return "missing";
  char line[256];
  snprintf(line, sizeof(line), "mode %o owner %u:%u flags %x atime %ld.%09ld mtime %ld.%09ld ctime %ld.%09ld\n",
           status.st_mode, status.st_uid, status.st_gid, inodeFlags(path), status.st_atim.tv_sec,
           status.st_atim.tv_nsec, status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
           status.st_ctim.tv_nsec);
  std::string state = line;
  char names[1024];
  ssize_t length = llistxattr(path.c_str(), names, sizeof(names));
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    char value[256];
    ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof(value));
    state += std::string(names + at) + "=" + std::string(value, size > 0 ? size : 0) + "\n";
  }
  return state;
}

// A file owned by `owner` with one extended attribute and known times.
void makeFile(const std::string& path, uid_t owner, unsigned mode) {
  writeFile(path, "contents\n", mode);
  ASSERT_EQ(setxattr(path.c_str(), "user.kept", "1", 1, 0), 0);
  timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

// A word the process outside holds at the same address, being a fork of this one.
char gOutsideWord[8] = "kept";

// A process outside the sandbox that this test starts and owns: it runs as
// `uid`, in a process group of its own, until it is ended, with SIGIO
// ignored as a user of signal-driven I/O without a handler has it. The pidfd
// for it is inherited by the programs the test starts.
class OutsideProcess {
 public:
  explicit OutsideProcess(uid_t uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
        _exit(1);
      }
      prctl(PR_SET_DUMPABLE, 1);  // as any process its user starts
      signal(SIGIO, SIG_IGN);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      while (true) pause();
    }
    close(ready[1]);
    char byte = 0;
    bool started = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) return;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ >= 0 && fcntl(pidfd_, F_SETFD, 0) != 0) pidfd_ = -1;
  }
  ~OutsideProcess() {
    if (pidfd_ >= 0) close(pidfd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  OutsideProcess(const OutsideProcess&) = delete;
  OutsideProcess& operator=(const OutsideProcess&) = delete;

  bool running() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }

  // Whether it runs, its limits, priorities, processors, scheduling and memory.
  std::string state() const {
    std::string state = waitpid(pid_, nullptr, WNOHANG) == 0 ? "running\n" : "ended\n";
    // Readable whatever the capabilities of this test's root.
    state += readFile("/proc/" + std::to_string(pid_) + "/limits");
    state += "nice " + std::to_string(getpriority(PRIO_PROCESS, pid_)) + "\n";
    state += "ioprio " + std::to_string(syscall(SYS_ioprio_get, 1, pid_)) + "\n";
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(pid_, sizeof(cpus), &cpus);
    state += "cpus";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) state += " " + std::to_string(cpu);
    }
    sched_param param{};
    sched_getparam(pid_, &param);
    state += "\npolicy " + std::to_string(sched_getscheduler(pid_)) + " " + std::to_string(param.sched_priority);
    char word[sizeof(gOutsideWord)] = {};
    iovec local{word, sizeof(word)};
    iovec remote{gOutsideWord, sizeof(word)};
    process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    return state + "\nword " + word + "\n";
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// The argument semctl takes for SETVAL, which the caller defines.
union SemaphoreValue {
  int value;
  void* other;
};

struct TextMessage {
  long type = 1;
  char text[8] = {};
};

// A System V shared-memory segment, semaphore set and message queue and a
// POSIX message queue, each holding something, made before the launch and
// given to `uid`, as another process of the confined program's user would
// hold them. All go when the test ends, and so does a queue the program
// should not have made (the probe's name for it).
class IpcObjects {
 public:
  IpcObjects(uid_t uid, const std::string& queueName) : queueName_(queueName), madeQueueName_(queueName + "-made") {
    segment_ = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    semaphores_ = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    messages_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    // Left by an earlier process with this id.
    mq_unlink(queueName_.c_str());
    mq_unlink(madeQueueName_.c_str());
    mq_attr attributes{};
    attributes.mq_maxmsg = 4;
    attributes.mq_msgsize = kQueueMessageSize;
    queue_ = mq_open(queueName_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &attributes);
    made_ = segment_ >= 0 && semaphores_ >= 0 && messages_ >= 0 && queue_ >= 0 && fill() && giveTo(uid);
  }
  ~IpcObjects() {
    if (segment_ >= 0) shmctl(segment_, IPC_RMID, nullptr);
    if (semaphores_ >= 0) semctl(semaphores_, 0, IPC_RMID);
    if (messages_ >= 0) msgctl(messages_, IPC_RMID, nullptr);
    if (queue_ >= 0) {
      mq_close(queue_);
      mq_unlink(queueName_.c_str());
    }
    mq_unlink(madeQueueName_.c_str());
  }
  IpcObjects(const IpcObjects&) = delete;
  IpcObjects& operator=(const IpcObjects&) = delete;

  bool made() const { return made_; }
  std::vector<std::string> probeArguments() const {
    return {std::to_string(segment_), std::to_string(semaphores_), std::to_string(messages_), queueName_};
  }

  // Whether each exists, its owner and what it holds.
  std::string state() const {
    std::string state;
    shmid_ds segment{};
    if (shmctl(segment_, IPC_STAT, &segment) == 0) {
      void* at = shmat(segment_, nullptr, SHM_RDONLY);
      state += "segment owner " + std::to_string(segment.shm_perm.uid) + " attached " +
               std::to_string(segment.shm_nattch) + ": " +
               (at != reinterpret_cast<void*>(-1) ? static_cast<const char*>(at) : "unreadable") + "\n";
      if (at != reinterpret_cast<void*>(-1)) shmdt(at);
    } else {
      state += "segment missing\n";
    }
    semid_ds semaphores{};
    SemaphoreValue status{};
    status.other = &semaphores;
    if (semctl(semaphores_, 0, IPC_STAT, status) == 0) {
      state += "semaphores owner " + std::to_string(semaphores.sem_perm.uid) + " value " +
               std::to_string(semctl(semaphores_, 0, GETVAL)) + "\n";
    } else {
      state += "semaphores missing\n";
    }
    msqid_ds messages{};
    if (msgctl(messages_, IPC_STAT, &messages) == 0) {
      state += "messages owner " + std::to_string(messages.msg_perm.uid) + " count " +
               std::to_string(messages.msg_qnum) + "\n";
    } else {
      state += "messages missing\n";
    }
    // By its name: the test's own descriptor outlives the name.
    mqd_t queue = mq_open(queueName_.c_str(), O_RDONLY);
    mq_attr attributes{};
    if (queue >= 0 && mq_getattr(queue, &attributes) == 0) {
      state += "queue count " + std::to_string(attributes.mq_curmsgs) + "\n";
    } else {
      state += "queue missing\n";
    }
    if (queue >= 0) mq_close(queue);
    mqd_t made = mq_open(madeQueueName_.c_str(), O_RDONLY);
    state += made >= 0 ? "made queue present\n" : "made queue missing\n";
    if (made >= 0) mq_close(made);
    return state;
  }

  // The first message of each queue, taken.
  std::string takeMessages() {
    TextMessage message;
    ssize_t length = msgrcv(messages_, &message, sizeof(message.text), 0, IPC_NOWAIT);
    std::string taken = "message " + std::string(message.text, length > 0 ? length : 0) + "\n";
    char text[kQueueMessageSize] = {};
    length = mq_receive(queue_, text, sizeof(text), nullptr);
    return taken + "queue message " + std::string(text, length > 0 ? length : 0) + "\n";
  }

 private:
  static constexpr long kQueueMessageSize = 64;

  bool fill() {
    void* at = shmat(segment_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return false;
    strcpy(static_cast<char*>(at), "kept");
    shmdt(at);
    SemaphoreValue five{};
    five.value = 5;
    TextMessage message;
    strcpy(message.text, "kept");
    return semctl(semaphores_, 0, SETVAL, five) == 0 &&
           msgsnd(messages_, &message, strlen(message.text), IPC_NOWAIT) == 0 &&
           mq_send(queue_, "kept", 4, 0) == 0;
  }

  bool giveTo(uid_t uid) {
    shmid_ds segment{};
    semid_ds semaphores{};
    SemaphoreValue status{};
    status.other = &semaphores;
    msqid_ds messages{};
    if (shmctl(segment_, IPC_STAT, &segment) != 0 || semctl(semaphores_, 0, IPC_STAT, status) != 0 ||
        msgctl(messages_, IPC_STAT, &messages) != 0) {
      return false;
    }
    segment.shm_perm.uid = semaphores.sem_perm.uid = messages.msg_perm.uid = uid;
    segment.shm_perm.gid = semaphores.sem_perm.gid = messages.msg_perm.gid = uid;
    return shmctl(segment_, IPC_SET, &segment) == 0 && semctl(semaphores_, 0, IPC_SET, status) == 0 &&
           msgctl(messages_, IPC_SET, &messages) == 0 && fchown(queue_, uid, uid) == 0;
  }

  std::string queueName_;
  std::string madeQueueName_;
  int segment_ = -1;
  int semaphores_ = -1;
  int messages_ = -1;
  mqd_t queue_ = -1;
  bool made_ = false;
};

std::string hexAddress(const void* address) {
  char text[32];
  snprintf(text, sizeof(text), "%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
  return text;
}

TEST(OutsideChanges, FilesAndProcessesBeyondTheRulesAreLeftAlone) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    makeDirs(dir / "outside");
    makeDirs(dir / "own");
    makeDirs(dir / "readable");
    ASSERT_EQ(chown((dir / "own").c_str(), identity.uid, identity.uid), 0);
    ASSERT_EQ(chown((dir / "readable").c_str(), identity.uid, identity.uid), 0);
    const std::string outsideFile = dir / "outside/program";
    const std::string ownFile = dir / "own/file";
    const std::string readableFile = dir / "readable/file";
    makeFile(outsideFile, identity.uid, 0755);
    makeFile(ownFile, identity.uid, 0644);
    makeFile(readableFile, identity.uid, 0644);
    OutsideProcess process(identity.uid);
    ASSERT_TRUE(process.running());
    auto filesState = [&] {
      return fileState(outsideFile) + fileState(ownFile) + fileState(dir / "readable") + fileState(readableFile);
    };
    const std::string filesBefore = filesState();
    const std::string processBefore = process.state();

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result =
        runConfined({"--exec", "/usr", "--exec", probe, "--write", dir / "own", "--read", dir / "readable", "--",
                     probe, "outside", outsideFile, ownFile, dir / "readable", std::to_string(process.pid()),
                     std::to_string(process.pidfd()), hexAddress(gOutsideWord)},
                    options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              // Owners and extended attributes (file capabilities among
              // them) change nowhere, not even on its own files.
              "chown EPERM\n"
              "lchown EPERM\n"
              "fchownat EPERM\n"
              "fchown-own EPERM\n"
              "setxattr-user EPERM\n"
              "setxattr-capability EPERM\n"
              "lsetxattr EPERM\n"
              "setxattrat EPERM\n"
              "fsetxattr-own EPERM\n"
              "removexattr EPERM\n"
              "lremovexattr EPERM\n"
              "removexattrat EPERM\n"
              "fremovexattr-own EPERM\n"
              "file_setattr EPERM\n"
              // Modes not at all, even through a descriptor it opened only
              // to read; times not through a descriptor it did not open.
              "chmod-setuid EPERM\n"
              "chmod-plain EPERM\n"
              "fchmodat EPERM\n"
              "fchmodat2 EPERM\n"
              "fchmod-own-setuid EPERM\n"
              "fchmod-own-setgid EPERM\n"
              "fchmod-own-sticky EPERM\n"
              "fchmod-read-only-file EPERM\n"
              "fchmod-read-only-dir EPERM\n"
              "utime EPERM\n"
              "utimes EPERM\n"
              "futimesat EPERM\n"
              "utimensat EPERM\n"
              "utimensat-high-pointer EPERM\n"
              "fchmod-path-handle EPERM\n"
              "futimens-path-handle EBADF\n"
              "inotify_add_watch EPERM\n"
              "fanotify_init EPERM\n"
              "fanotify_mark EPERM\n"
              // No ioctl changes a file's flags or attributes, or its file
              // system, through a descriptor opened to read.
              "ioctl-setflags-read-only EPERM\n"
              "ioctl-fssetxattr-read-only EPERM\n"
              "ioctl-setversion-read-only EPERM\n"
              "ioctl-fideduperange-read-only EPERM\n"
              "ioctl-setfslabel EPERM\n"
              "ioctl-fitrim EPERM\n"
              // Another process, through its id, its group or a pidfd.
              "prlimit-cpu EPERM\n"
              "prlimit-nofile EPERM\n"
              "setpriority EPERM\n"
              "setpriority-own-group EPERM\n"
              "ioprio_set EPERM\n"
              "ioprio_set-own-group EPERM\n"
              "sched_setaffinity EPERM\n"
              "sched_setscheduler EPERM\n"
              "sched_setparam EPERM\n"
              "sched_setattr EPERM\n"
              "migrate_pages EPERM\n"
              "move_pages EPERM\n"
              "process_vm_readv EPERM\n"
              "process_vm_writev EPERM\n"
              "pidfd_open EPERM\n"
              "pidfd_send_signal EPERM\n"
              "process_madvise EPERM\n");
    EXPECT_EQ(filesState(), filesBefore);
    EXPECT_EQ(process.state(), processBefore);
  }
}

TEST(OutsideChanges, IpcObjectsAreLeftAlone) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    IpcObjects objects(identity.uid, "/vex-confine-test-" + std::to_string(getpid()) + "-" + identity.name);
    ASSERT_TRUE(objects.made()) << strerror(errno);
    const std::string before = objects.state();

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    std::vector<std::string> arguments = {"--exec", "/usr", "--exec", probe, "--", probe, "ipc"};
    for (const std::string& argument : objects.probeArguments()) arguments.push_back(argument);
    RunResult result = runConfined(arguments, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              // No System V object is reached, made (to outlive the
              // program) or removed.
              "shmget-new EPERM\n"
              "shmat EPERM\n"
              "shmdt EPERM\n"
              "shmctl-rmid EPERM\n"
              "semget-new EPERM\n"
              "semop EPERM\n"
              "semtimedop EPERM\n"
              "semctl-rmid EPERM\n"
              "msgget-new EPERM\n"
              "msgsnd EPERM\n"
              "msgrcv EPERM\n"
              "msgctl-rmid EPERM\n"
              // A POSIX queue is not opened (Landlock) nor removed, and
              // none is made: the kernel would make it before Landlock
              // refused to open it.
              "mq_open EACCES\n"
              "mq_unlink EPERM\n"
              "mq_open-create EPERM\n"
              "mq_open-create-high-bits EPERM\n");
    EXPECT_EQ(objects.state(), before);
    EXPECT_EQ(objects.takeMessages(), "message kept\nqueue message kept\n");
  }
}

TEST(OutsideChanges, OwnFilesThroughDescriptorsAndItselfStillChange) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string ownFile = dir / "file";
    makeFile(ownFile, identity.uid, 0644);

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result = runConfined({"--exec", "/usr", "--exec", probe, "--write", ownFile, "--", probe, "own", ownFile},
                                   options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              // No mode change even here: the filter cannot tell this
              // descriptor from one opened to read.
              "fchmod EPERM\n"
              // The ioctls that read a file, and clones, which the kernel
              // makes only into a descriptor open for writing.
              "ioctl-figetbsz ok\n"
              "ioctl-getflags ok\n"
              "ioctl-fsgetxattr ok\n"
              "ioctl-fionread ok\n"
              "ioctl-fioclex ok\n"
              "ioctl-ficlone-into-read-only EBADF\n"
              "ioctl-ficlonerange-null EFAULT\n"
              "futimens ok\n"
              "futimesat-descriptor ok\n"
              // Process id 0 stands for itself; its own id as well for
              // scheduling and priorities, but not for limits and memory.
              "prlimit-zero ok\n"
              "prlimit-own EPERM\n"
              "setpriority-zero ok\n"
              "setpriority-own ok\n"
              "ioprio_set-zero ok\n"
              "ioprio_set-own ok\n"
              "sched_setaffinity ok\n"
              "sched_setscheduler ok\n"
              "sched_setparam ok\n"
              "migrate_pages ok\n"
              "move_pages ok\n"
              "move_pages-own EPERM\n"
              // sched_setattr, memory access across processes and process
              // descriptors are refused even on itself.
              "sched_setattr EPERM\n"
              "process_vm_readv EPERM\n"
              "process_vm_writev EPERM\n"
              "pidfd_open EPERM\n"
              "pidfd_send_signal EPERM\n"
              // The descriptor values meaning "the caller" still serve.
              "process_madvise ok\n"
              "child-setpriority-zero ok\n");
    struct stat status {};
    ASSERT_EQ(stat(ownFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
  }
}

// A pipe passed in whose owner for signal-driven I/O, a process outside,
// was set outside the sandbox: the program may not turn the SIGIO the
// owner ignores into SIGKILL, which the next write would then send it.
TEST(OutsideChanges, APassedSignalDrivenDescriptorKeepsItsSignal) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    OutsideProcess process(identity.uid);
    ASSERT_TRUE(process.running());
    int ends[2];
    ASSERT_EQ(pipe2(ends, 0), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETOWN, process.pid()), 0);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_ASYNC), 0);
    const std::string before = process.state();

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result = runConfined(
        {"--exec", "/usr", "--exec", probe, "--", probe, "signal-driven", std::to_string(ends[0])}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "fcntl-setsig-kill EPERM\n"
              "fcntl-setsig-kill-high-bits EPERM\n"
              "fcntl-getsig ok\n"
              "fcntl-getown ok\n");
    EXPECT_EQ(fcntl(ends[0], F_GETSIG), 0);  // SIGIO
    EXPECT_EQ(write(ends[1], "x", 1), 1);
    EXPECT_EQ(process.state(), before);
    close(ends[0]);
    close(ends[1]);
  }
}

// Names and modes of what a directory holds, one a line, sorted.
std::string listingWithModes(const std::string& dir) {
  std::string listing;
  for (const std::string& name : listDir(dir)) {
    struct stat status {};
    if (lstat((dir + "/" + name).c_str(), &status) != 0) return "unreadable";
    char mode[16];
    snprintf(mode, sizeof(mode), " %o\n", status.st_mode);
    listing += name + mode;
  }
  return listing;
}

// Set-user-id, set-group-id and sticky modes come from no creating call
// either; what it then made keeps the mode it was made with (the probe
// clears its umask). Nor does a rename leave a whiteout, a device, behind.
TEST(OutsideChanges, MadeFilesNeverGetSpecialModes) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string area = dir / "area";
    makeDirs(area);
    ASSERT_EQ(chown(area.c_str(), identity.uid, identity.uid), 0);

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result =
        runConfined({"--exec", "/usr", "--exec", probe, "--write", area, "--", probe, "create", area}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "open-setuid-setgid EPERM\n"
              "openat-setgid EPERM\n"
              "openat-sticky-truncating EPERM\n"
              "creat-setuid EPERM\n"
              "open-tmpfile-setuid EPERM\n"
              "openat-tmpfile-setgid EPERM\n"
              "mknod-setuid EPERM\n"
              "mknodat-setgid EPERM\n"
              "mkdir-sticky EPERM\n"
              "mkdirat-setgid EPERM\n"
              "openat2-setuid ENOSYS\n"
              "open-plain ok\n"
              "openat-plain ok\n"
              "openat-existing-any-mode ok\n"
              "creat-plain ok\n"
              "open-tmpfile-plain ok\n"
              "mknod-plain ok\n"
              "mkdir-plain ok\n"
              "mkdirat-plain ok\n"
              "renameat2-whiteout EPERM\n"
              "renameat2-noreplace ok\n");
    EXPECT_EQ(listingWithModes(area),
              "creat-plain 100644\n"
              "mkdir-plain 40777\n"
              "mkdirat-plain 40700\n"
              "mknod-renamed 100644\n"
              "open-plain 100755\n"
              "openat-plain 100640\n"
              "tmpfile-plain 100600\n");
  }
}

// The caller's terminal, inherited as standard input and output: the
// program reads its state and sets its line settings, nothing else. As
// root it could otherwise take the terminal from the caller's session
// (the last line), which the kernel alone refuses any other user.
TEST(OutsideChanges, TheTerminalIsOnlyReadAndSet) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result = runProgram(
        {probe, "on-terminal", programPath("vex-confine"), "--exec", "/usr", "--exec", probe, "--", probe, "terminal"},
        options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "tcgets ok\n"
              "tcsets-same ok\n"
              "tcsetsw-same ok\n"
              "tcsetsf-same ok\n"
              "tiocgwinsz ok\n"
              "tiocgpgrp ok\n"
              "fionread ok\n"
              "tiocswinsz-same EPERM\n"
              "tiocspgrp-own EPERM\n"
              "tiocexcl EPERM\n"
              "tiocsetd-same EPERM\n"
              "tcxonc-restart EPERM\n"
              "tcflsh-input EPERM\n"
              "fchmod-same EPERM\n"
              "tiocsctty-steal EPERM\n");
  }
}

// A datagram socket of the test's, bound to an address when asked (an
// abstract name begins with a null byte), and what came to it.
class DatagramSocket {
 public:
  explicit DatagramSocket(int flags) : fd_(socket(AF_UNIX, SOCK_DGRAM | flags, 0)) {}
  ~DatagramSocket() {
    if (fd_ >= 0) close(fd_);
  }
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  int fd() const { return fd_; }
  bool bindTo(const std::string& address) {
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    if (address.size() >= sizeof(name.sun_path)) return false;
    memcpy(name.sun_path, address.data(), address.size());
    return bind(fd_, reinterpret_cast<sockaddr*>(&name), sizeof(sa_family_t) + address.size()) == 0;
  }
  // The messages waiting, one a line.
  std::string received() const {
    std::string messages;
    char message[256];
    ssize_t length;
    while ((length = recv(fd_, message, sizeof(message), MSG_DONTWAIT)) >= 0) {
      messages += std::string(message, static_cast<size_t>(length)) + "\n";
    }
    return messages;
  }

 private:
  int fd_;
};

std::string uniqueAbstractName(const std::string& what) {
  return "vex-confine-test-" + std::to_string(getpid()) + "-" + what;
}

// Listeners outside every rule, one at a path and one at an abstract name:
// the program reaches neither through a socket it makes, and the abstract
// one not even through a datagram socket it was given (the Landlock scope).
// A given socket keeps its access otherwise: it still reaches the path.
TEST(OutsideChanges, SocketsReachNoListenerOutside) {
  const std::string probe = confineProbePath();
  for (const Identity& identity : kIdentities) {
    SCOPED_TRACE(identity.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir / "listener";
    DatagramSocket pathListener(SOCK_CLOEXEC);
    ASSERT_TRUE(pathListener.bindTo(path)) << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const std::string name = uniqueAbstractName(identity.name);
    DatagramSocket abstractListener(SOCK_CLOEXEC);
    ASSERT_TRUE(abstractListener.bindTo(std::string(1, '\0') + name)) << strerror(errno);
    DatagramSocket given(0);  // inherited

    RunOptions options;
    options.dropPrivileges = identity.dropPrivileges;
    RunResult result = runConfined(
        {"--exec", "/usr", "--exec", probe, "--", probe, "sockets", path, name, std::to_string(given.fd())}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "socketpair-stream ok\n"
              "socketpair-stream-nonblock ok\n"
              "socketpair-dgram EPERM\n"
              "socketpair-seqpacket EPERM\n"
              // Unix pairs only, as no other family's socket is made.
              "socketpair-inet EPERM\n"
              "socketpair-inet6 EPERM\n"
              "socketpair-netlink EPERM\n"
              "own-pair-sendto-path EPERM\n"
              "own-pair-sendto-abstract EPERM\n"
              "bind-abstract EPERM\n"
              "connect-abstract EPERM\n"
              "listen EPERM\n"
              "given-sendto-abstract EPERM\n"
              "given-sendto-path ok\n");
    EXPECT_EQ(pathListener.received(), "given-sendto-path\n");
    EXPECT_EQ(abstractListener.received(), "");
  }
}

// A descendant that outlives the program keeps the launcher's id in its
// filter, and the id may come to name an unrelated process outside, here
// made to (reused-pid). Its limits and memory the filter keeps to the
// caller itself; signals, and datagrams to an abstract socket outside, the
// Landlock scopes hold from Landlock 6 on (older versions imitated);
// scheduling and priorities still reach it, as the README says.
TEST(OutsideChanges, AProcessGivenTheLaunchersIdIsLeftAlone) {
  // What the probe answers where it may make no PID namespace.
  constexpr int kNoPidNamespace = 77;
  struct Case {
    const Identity& identity;
    std::string abi;  // empty: the running kernel's
    bool scoped;
  };
  const Case cases[] = {
      {kIdentities[0], "", true},
      {kIdentities[1], "", true},
      {kIdentities[0], "6", true},
      {kIdentities[0], "5", false},
  };
  const std::string probe = confineProbePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity.name) + " abi " + c.abi);
    const std::string name = uniqueAbstractName("reused-" + c.abi);
    DatagramSocket abstractListener(SOCK_CLOEXEC);
    ASSERT_TRUE(abstractListener.bindTo(std::string(1, '\0') + name)) << strerror(errno);
    DatagramSocket given(0);  // inherited

    std::vector<std::string> argv = {probe, "reused-pid"};
    if (!c.abi.empty()) argv.insert(argv.end(), {probe, "fake-landlock", c.abi});
    argv.insert(argv.end(), {programPath("vex-confine"), "--exec", "/usr", "--exec", probe, "--", probe, "outlive",
                             std::to_string(given.fd()), name});
    RunOptions options;
    options.dropPrivileges = c.identity.dropPrivileges;
    RunResult result = runProgram(argv, options);
    if (result.exitCode == kNoPidNamespace) {
      std::cout << "skipped " << c.identity.name << " abi " << c.abi << ": " << result.err;
      continue;
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string signal = c.scoped ? "EPERM" : "ok";
    EXPECT_EQ(result.out, "kill " + signal + "\ntgkill " + signal + "\nsigqueue " + signal +
                              "\n"
                              "prlimit EPERM\n"
                              "migrate_pages EPERM\n"
                              "move_pages EPERM\n"
                              "setpriority-same ok\n"
                              "sched_setaffinity-same ok\n"
                              "given-sendto-abstract " +
                              signal + "\n");
    EXPECT_EQ(abstractListener.received(), c.scoped ? "" : "given-sendto-abstract\n");
  }
}

}  // namespace
}  // namespace vex::testing
