/*
 * Implements SystemIo on Linux through a table of plain functions that make the system calls.
 * Interrupted calls are retried, most after a cancellation check, and errno values become
 * ErrorCodes. SystemIo's member functions turn string_view paths into NUL-terminated strings and
 * dispatch through ops_ with context_. On top of these sit whole-buffer reads and writes, reading
 * a whole file, and an iterative removal of directory trees. createSystemIo saves the SIGIO and
 * SIGPIPE dispositions and installs a no-op handler for both; shutdownSystemIo restores what it
 * saved, so it must come after createSystemIo.
 */
#include "core/system_io.h"

#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>
#include <linux/openat2.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/cancel.h"
#include "core/pinned_directory.h"
#include "core/posix_child_ops.h"
#include "core/system_fd.h"

namespace vex {
namespace {

FileKind kindFromMode(mode_t mode) {
  // Only the file-type bits of the mode select the kind; a type outside the seven known ones
  // becomes Unknown.
  switch (mode & S_IFMT) {
    case S_IFDIR: return FileKind::Directory;
    case S_IFREG: return FileKind::Regular;
    case S_IFLNK: return FileKind::Symlink;
    case S_IFBLK: return FileKind::BlockDevice;
    case S_IFCHR: return FileKind::CharDevice;
    case S_IFIFO: return FileKind::Fifo;
    case S_IFSOCK: return FileKind::Socket;
    default: return FileKind::Unknown;
  }
}

FileKind kindFromDirentType(unsigned char type) {
  // DT_UNKNOWN, which some file systems report for every entry, maps to Unknown, and
  // emptyDirectory then checks such entries as possible directories.
  switch (type) {
    case DT_DIR: return FileKind::Directory;
    case DT_REG: return FileKind::Regular;
    case DT_LNK: return FileKind::Symlink;
    case DT_BLK: return FileKind::BlockDevice;
    case DT_CHR: return FileKind::CharDevice;
    case DT_FIFO: return FileKind::Fifo;
    case DT_SOCK: return FileKind::Socket;
    default: return FileKind::Unknown;
  }
}

// Nanoseconds since the epoch; times beyond the signed 64-bit range (the
// years before 1678 or after 2262) saturate. Readers that need them whole
// use the seconds and nanoseconds fields.
int64_t nanosecondsOf(const timespec& time) {
  int64_t nanoseconds;
  // Example: tv_sec = 10^10 times 10^9 is 10^19, above INT64_MAX (about 9.22 * 10^18), so the
  // result saturates to INT64_MAX.
  if (__builtin_mul_overflow(static_cast<int64_t>(time.tv_sec), int64_t{1000000000}, &nanoseconds) ||
      __builtin_add_overflow(nanoseconds, static_cast<int64_t>(time.tv_nsec), &nanoseconds)) {
    return time.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return nanoseconds;
}

FileStat fromStat(const struct stat& st) {
  FileStat out;
  out.kind = kindFromMode(st.st_mode);
  // Keeps the permission, setuid, setgid and sticky bits and drops the type bits already held in
  // kind.
  out.mode = st.st_mode & 07777;
  out.size = static_cast<uint64_t>(st.st_size);
  out.inode = st.st_ino;
  out.device = st.st_dev;
  out.linkCount = st.st_nlink;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.atimeNs = nanosecondsOf(st.st_atim);
  out.mtimeNs = nanosecondsOf(st.st_mtim);
  out.ctimeNs = nanosecondsOf(st.st_ctim);
  // Whole seconds and nanoseconds are copied separately, so they stay exact where the nanosecond
  // totals above saturate.
  out.mtimeSec = st.st_mtim.tv_sec;
  out.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  out.ctimeSec = st.st_ctim.tv_sec;
  out.ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  return out;
}

// Unsigned nanoseconds fit a timespec whole: no time wraps to before 1970.
timespec toTimespec(uint64_t ns) {
  timespec ts{};
  // Example: 1500000000 ns becomes 1 s and 500000000 ns.
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  return ts;
}

// The access time stays; the modification time is set.
struct ModificationTimes {
  // UTIME_OMIT in the first slot leaves the access time as it is; the second slot is the
  // modification time.
  explicit ModificationTimes(uint64_t mtimeNs) : times{{0, UTIME_OMIT}, toTimespec(mtimeNs)} {}
  timespec times[2];
};

// The entry of a descriptor in /proc, which leads to the very inode the
// descriptor holds: the last way to reach a path-only handle on kernels
// without the empty-path forms.
std::string procEntryOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Kernels before openat2 answer ENOSYS once; the answer is kept.
std::atomic<bool> gOpenat2Missing{false};

// openat2 with RESOLVE_NO_SYMLINKS; Unsupported where the kernel lacks it.
Result<int> openWithoutLinks(int dirFd, const char* path, int flags, uint32_t mode) {
  // After one ENOSYS the system call is not tried again in this process; relaxed order is enough
  // for a flag that only ever goes from false to true.
  if (gOpenat2Missing.load(std::memory_order_relaxed)) return ErrorCode::Unsupported;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  // The kernel refuses a symbolic link in any component of the path, not just the last one.
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    if (errno == ENOSYS) {
      gOpenat2Missing.store(true, std::memory_order_relaxed);
      return ErrorCode::Unsupported;
    }
    return errorFromErrno(errno);
  }
}

// Maps OpenOptions to open flags; O_CLOEXEC is set on every path so descriptors do not leak into
// spawned children.
Result<int> posixOpenAt(void*, int dirFd, const char* path, const OpenOptions& options) {
  int flags = O_CLOEXEC;
  if (options.read && options.write) flags |= O_RDWR;
  else if (options.write) flags |= O_WRONLY;
  else flags |= O_RDONLY;
  if (options.create) flags |= O_CREAT;
  if (options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.noFollow) flags |= O_NOFOLLOW;
  if (options.directory) flags |= O_DIRECTORY;
  if (options.nonBlocking) flags |= O_NONBLOCK;
  // A path-only open keeps just the close-on-exec, no-follow and directory bits and drops the
  // access mode, creation and truncation flags.
  if (options.pathOnly) flags = (flags & (O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY)) | O_PATH;
  // An unnamed open replaces all other flags. With O_EXCL the temporary file can never be linked
  // into the file system, and the path names the directory that holds it.
  if (options.unnamed) flags = O_CLOEXEC | O_TMPFILE | O_EXCL | (options.read ? O_RDWR : O_WRONLY);
  if (options.noLinks) {
    // A mode is passed only when creating.
    auto opened = openWithoutLinks(dirFd, path, flags, options.create ? options.mode : 0);
    if (opened) return opened;
    if (opened.error() != ErrorCode::Unsupported) return opened;
    // Without openat2, O_NOFOLLOW still refuses a link as the last component.
    flags |= O_NOFOLLOW;
  }
  for (;;) {
    // The kernel reads the mode only when creating, so passing it on every call is harmless.
    int fd = ::openat(dirFd, path, flags, options.mode);
    if (fd >= 0) return fd;
    // Each retry after a signal first asks whether the command was cancelled; a cancelled command
    // returns that error instead of reopening.
    if (errno == EINTR) {
      // Signals interrupt blocking calls: a cancelled command stops here.
      VEX_TRY(pollCancellation());
      continue;
    }
    return errorFromErrno(errno);
  }
}

void posixClose(void*, int fd) { ::close(fd); }

Result<FileStat> posixStatAt(void*, int dirFd, const char* path, bool followLinks) {
  struct stat st {};
  if (::fstatat(dirFd, path, &st, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errorFromErrno(errno);
  return fromStat(st);
}

Result<FileStat> posixFstat(void*, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errorFromErrno(errno);
  return fromStat(st);
}

Result<std::vector<DirEntry>> posixReadDir(void*, int dirFd) {
  // fdopendir takes the descriptor over, so it works on a duplicate.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errorFromErrno(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return errorFromErrno(err);
  }
  ::rewinddir(dir);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first tells the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return errorFromErrno(err);
      return entries;
    }
    // The self and parent entries are left out, so callers see only real children.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(DirEntry{entry->d_name, kindFromDirentType(entry->d_type), entry->d_ino});
  }
}

Result<std::string> posixReadLinkAt(void*, int dirFd, const char* path) {
  // The buffer starts at 256 bytes and doubles. A result that fills the buffer may be cut short,
  // so it is read again into a larger one.
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(dirFd, path, target.data(), target.size());
    if (length < 0) {
      // readlinkat reports a target that is no symbolic link as EINVAL.
      if (errno == EINVAL) return ErrorCode::NotLink;
      return errorFromErrno(errno);
    }
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
    // With Linux's PATH_MAX of 4096 the check fires once the buffer exceeds 16384 bytes, so the
    // largest buffer tried is 32768 bytes.
    if (target.size() > PATH_MAX * 4) return ErrorCode::NameTooLong;
    target.resize(target.size() * 2);
  }
}

Status posixSymlinkAt(void*, const char* target, int dirFd, const char* path) {
  if (::symlinkat(target, dirFd, path) != 0) return errorFromErrno(errno);
  return {};
}

Status posixMkdirAt(void*, int dirFd, const char* path, uint32_t mode) {
  if (::mkdirat(dirFd, path, mode) != 0) return errorFromErrno(errno);
  return {};
}

Status posixUnlinkAt(void*, int dirFd, const char* path, bool directory) {
  if (::unlinkat(dirFd, path, directory ? AT_REMOVEDIR : 0) != 0) {
    // Some file systems report a non-empty directory as EEXIST; it is given the same meaning as
    // ENOTEMPTY.
    if (errno == EEXIST) return ErrorCode::DirNotEmpty;
    return errorFromErrno(errno);
  }
  return {};
}

Status posixRenameAt(void*, int oldDir, const char* oldPath, int newDir, const char* newPath) {
  if (::renameat(oldDir, oldPath, newDir, newPath) != 0) return errorFromErrno(errno);
  return {};
}

Status posixRenameNoReplace(void*, int oldDir, const char* oldPath, int newDir, const char* newPath) {
  for (;;) {
    // RENAME_NOREPLACE fails with EEXIST, mapped to PathAlreadyExists, rather than replacing an
    // existing target.
    if (::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINTR) return renameNoReplaceFailure(errno);
  }
}

Status posixRenameExchange(void*, int oldDir, const char* oldPath, int newDir, const char* newPath) {
  for (;;) {
    if (::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, RENAME_EXCHANGE) == 0) return {};
    // ENOENT is checked before the shared mapping, so a missing side of the swap is FileNotFound
    // rather than WriteFailed.
    if (errno == ENOENT) return ErrorCode::FileNotFound;
    if (errno != EINTR) return renameNoReplaceFailure(errno);
  }
}

Status posixSyncFileSystem(void*, int fd) {
  if (::syncfs(fd) != 0) return errorFromErrno(errno);
  return {};
}

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

Status posixFchmod(void*, int fd, uint32_t mode) {
  if (::fchmod(fd, mode) == 0) return {};
  // fchmod answers EBADF on a path-only handle; only that case goes on to the other two ways.
  if (errno != EBADF) return errorFromErrno(errno);
  // A path-only handle: changed through the handle itself.
  if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return {};
  // ENOSYS means a kernel without fchmodat2 and EINVAL one that refuses the empty path; both fall
  // through to the /proc entry.
  if (errno != ENOSYS && errno != EINVAL) return errorFromErrno(errno);
  if (::fchmodat(AT_FDCWD, procEntryOf(fd).c_str(), mode, 0) == 0) return {};
  return errorFromErrno(errno);
}

Status posixSetModificationTimeAt(void*, int dirFd, const char* path, uint64_t mtimeNs) {
  ModificationTimes set(mtimeNs);
  if (::utimensat(dirFd, path, set.times, AT_SYMLINK_NOFOLLOW) != 0) return errorFromErrno(errno);
  return {};
}

Status posixFsetModificationTime(void*, int fd, uint64_t mtimeNs) {
  ModificationTimes set(mtimeNs);
  if (::futimens(fd, set.times) == 0) return {};
  // futimens answers EBADF on a path-only handle; any other failure is returned directly.
  if (errno != EBADF) return errorFromErrno(errno);
  // A path-only handle: set through the handle itself.
  if (::utimensat(fd, "", set.times, AT_EMPTY_PATH) == 0) return {};
  // EINVAL and ENOENT mean the empty-path form is unavailable, so the /proc entry is tried last.
  if (errno != EINVAL && errno != ENOENT) return errorFromErrno(errno);
  if (::utimensat(AT_FDCWD, procEntryOf(fd).c_str(), set.times, 0) == 0) return {};
  return errorFromErrno(errno);
}

Result<size_t> posixPread(void*, int fd, void* buffer, size_t length, uint64_t offset) {
  for (;;) {
    ssize_t count = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    // A read on a directory handle is reported as IsDir.
    if (errno == EISDIR) return ErrorCode::IsDir;
    return errorFromErrno(errno);
  }
}

Result<size_t> posixRead(void*, int fd, void* buffer, size_t length) {
  for (;;) {
    ssize_t count = ::read(fd, buffer, length);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    return errorFromErrno(errno);
  }
}

Result<size_t> posixPwrite(void*, int fd, const void* buffer, size_t length, uint64_t offset) {
  for (;;) {
    ssize_t count = ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    // EBADF here typically means a descriptor opened without write access, hence
    // NotOpenForWriting.
    if (errno == EBADF) return ErrorCode::NotOpenForWriting;
    return errorFromErrno(errno);
  }
}

Result<size_t> posixWrite(void*, int fd, const void* buffer, size_t length) {
  for (;;) {
    ssize_t count = ::write(fd, buffer, length);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    if (errno == EBADF) return ErrorCode::NotOpenForWriting;
    return errorFromErrno(errno);
  }
}

Status posixFtruncate(void*, int fd, uint64_t length) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) return {};
    if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    // ftruncate answers EINVAL for files whose size cannot be set, such as pipes, which becomes
    // NonResizable.
    if (errno == EINVAL) return ErrorCode::NonResizable;
    return errorFromErrno(errno);
  }
}

Result<void*> posixMapRead(void*, int fd, uint64_t offset, size_t length) {
  // A shared mapping shows the file's current contents.
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return errorFromErrno(errno);
  return address;
}

Result<void*> posixMapReadWrite(void*, int fd, uint64_t offset, size_t length) {
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) return errorFromErrno(errno);
  return address;
}

Status posixAllocateFileSpace(void*, int fd, uint64_t length) {
  // off_t is signed, so lengths above INT64_MAX cannot be expressed and are refused before the
  // call.
  if (length > static_cast<uint64_t>(INT64_MAX)) return ErrorCode::FileTooBig;
  for (;;) {
    // posix_fallocate returns its error number instead of setting errno.
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (error == 0) return {};
    if (error == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
    return errorFromErrno(error);
  }
}

void posixUnmap(void*, void* address, size_t length) { ::munmap(address, length); }

Status posixFsync(void*, int fd) {
  if (::fsync(fd) != 0) return errorFromErrno(errno);
  return {};
}

Result<std::string> posixSelfExePath(void*) {
  std::string path(PATH_MAX, '\0');
  // readlink does not terminate the name; the returned length trims the buffer.
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) return errorFromErrno(errno);
  path.resize(static_cast<size_t>(length));
  return path;
}

Status posixRandomBytes(void*, void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // getrandom may fill fewer bytes than asked, so the loop advances past each part and asks for
    // the rest.
    ssize_t count = ::getrandom(bytes, length, 0);
    if (count < 0) {
      if (errno == EINTR) {
      VEX_TRY(pollCancellation());
      continue;
    }
      // Every failure other than an interruption is reported as EntropyUnavailable.
      return ErrorCode::EntropyUnavailable;
    }
    bytes += count;
    length -= static_cast<size_t>(count);
  }
  return {};
}

// Aggregate initialization is positional, so this order must match the field order of SystemIoOps.
constexpr SystemIoOps kPosixOps = {
    posixOpenAt, posixClose,     posixStatAt,     posixFstat,      posixReadDir,  posixReadLinkAt,
    posixSymlinkAt, posixMkdirAt, posixUnlinkAt,  posixRenameAt,   posixFchmod,
    posixSetModificationTimeAt, posixFsetModificationTime, posixPread, posixRead, posixPwrite, posixWrite,
    posixFtruncate, posixMapRead, posixUnmap,     posixFsync,      posixSelfExePath, posixRandomBytes,
    posixSpawnChild, posixChildEnded, posixReapChild, posixSignalProcessGroup, posixPollReadable,
    posixMapReadWrite, posixAllocateFileSpace, posixRenameNoReplace, posixSyncFileSystem, posixRenameExchange,
};

// Filled by createSystemIo and put back by shutdownSystemIo.
struct sigaction gSavedSigio {};
struct sigaction gSavedSigpipe {};

// A handler that does nothing, installed with no SA_RESTART, makes blocking calls fail with EINTR,
// which the loops above answer with a cancellation check; a broken pipe then surfaces as a write
// error instead of ending the process.
void ignoreSignal(int) {}

}  // namespace

ErrorCode renameNoReplaceFailure(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return ErrorCode::AccessDenied;
    case EEXIST: return ErrorCode::PathAlreadyExists;
    case EISDIR:
    case ENOTEMPTY: return ErrorCode::OutputPathConflict;
    // EINVAL from renameat2 means the file system does not offer the atomic no-replace or exchange
    // form.
    case EINVAL: return ErrorCode::AtomicPublicationUnsupported;
    case ENOSPC: return ErrorCode::NoSpaceLeft;
    case EDQUOT: return ErrorCode::DiskQuota;
    default: return ErrorCode::WriteFailed;
  }
}

Result<std::string> pathZ(std::string_view path) {
  // A path holding a NUL would be cut short once passed as a C string, so it is refused.
  if (path.find('\0') != std::string_view::npos) return ErrorCode::BadPathName;
  return std::string(path);
}

// The last argument is 16 << 20, that is 16777216.
SystemIo SystemIo::posix() { return SystemIo(&kPosixOps, nullptr, availableCpuCount(), 16u << 20); }

const SystemIoOps& posixSystemIoOps() { return kPosixOps; }

uint32_t availableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query or an empty set counts as one CPU, so callers never see zero.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint32_t>(count) : 1;
}

SystemIo createSystemIo() {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ::sigaction(SIGIO, &action, &gSavedSigio);
  ::sigaction(SIGPIPE, &action, &gSavedSigpipe);
  return SystemIo::posix();
}

void shutdownSystemIo(SystemIo&) {
  ::sigaction(SIGIO, &gSavedSigio, nullptr);
  ::sigaction(SIGPIPE, &gSavedSigpipe, nullptr);
}

Result<int> SystemIo::openAt(int dirFd, std::string_view path, const OpenOptions& options) const {
  // The copy outlives the system call, which needs a terminated string.
  std::string z = VEX_TRY(pathZ(path));
  return ops_->openAt(context_, dirFd, z.c_str(), options);
}

Result<int> SystemIo::openDirAt(int dirFd, std::string_view path, bool noFollow) const {
  OpenOptions options;
  options.directory = true;
  options.noFollow = noFollow;
  return openAt(dirFd, path, options);
}

Result<FileStat> SystemIo::statAt(int dirFd, std::string_view path, bool followLinks) const {
  std::string z = VEX_TRY(pathZ(path));
  return ops_->statAt(context_, dirFd, z.c_str(), followLinks);
}

Result<std::string> SystemIo::readLinkAt(int dirFd, std::string_view path) const {
  std::string z = VEX_TRY(pathZ(path));
  return ops_->readLinkAt(context_, dirFd, z.c_str());
}

Status SystemIo::symlinkAt(std::string_view target, int dirFd, std::string_view path) const {
  std::string targetZ = VEX_TRY(pathZ(target));
  std::string z = VEX_TRY(pathZ(path));
  return ops_->symlinkAt(context_, targetZ.c_str(), dirFd, z.c_str());
}

Status SystemIo::mkdirAt(int dirFd, std::string_view path, uint32_t mode) const {
  std::string z = VEX_TRY(pathZ(path));
  return ops_->mkdirAt(context_, dirFd, z.c_str(), mode);
}

Status SystemIo::unlinkAt(int dirFd, std::string_view path) const {
  std::string z = VEX_TRY(pathZ(path));
  return ops_->unlinkAt(context_, dirFd, z.c_str(), false);
}

Status SystemIo::rmdirAt(int dirFd, std::string_view path) const {
  std::string z = VEX_TRY(pathZ(path));
  return ops_->unlinkAt(context_, dirFd, z.c_str(), true);
}

Status SystemIo::removeTree(int dirFd, std::string_view path) const {
  // The path is pinned as a directory first; a non-directory or a symbolic link fails with NotDir
  // or SymLinkLoop and is unlinked as a plain name.
  auto directory = pinDirectory(*this, dirFd, path);
  if (!directory) {
    if (directory.error() == ErrorCode::NotDir || directory.error() == ErrorCode::SymLinkLoop) {
      return unlinkAt(dirFd, path);
    }
    return directory.error();
  }
  VEX_TRY(emptyDirectory(directory->get()));
  // The directory is emptied through its pinned handle before its name is removed from dirFd.
  return rmdirAt(dirFd, path);
}

namespace {

// A listable handle on the directory `dirFd` holds (a path-only one will do),
// opened up to its owner first when the owner may not read, search or change
// it (an unpacked read-only directory): even the owner cannot empty it
// otherwise.
Result<SystemFd> openForEmptying(const SystemIo& io, int dirFd) {
  FileStat st = VEX_TRY(io.fstat(dirFd));
  // Only the owner bits are added and all others kept: a mode of 0555 becomes 0755.
  if ((st.mode & 0700) != 0700) VEX_TRY(io.fchmod(dirFd, (st.mode & 07777) | 0700));
  // "." opened through the handle gives a new descriptor that can be listed even when dirFd is
  // path-only.
  return SystemFd(io, VEX_TRY(io.openDirAt(dirFd, ".", true)));
}

// A directory on the way down: its listing, how far it is done, and what it is.
struct EmptiedLevel {
  std::vector<DirEntry> entries;
  // Index of the next entry to handle; the entry just before it is the one being descended into.
  size_t next = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

Result<EmptiedLevel> listLevel(const SystemIo& io, int fd) {
  FileStat st = VEX_TRY(io.fstat(fd));
  // Device and inode are recorded so the way back up can check that ".." is still the directory
  // that was listed.
  return EmptiedLevel{VEX_TRY(io.readDir(fd)), 0, st.device, st.inode};
}

}  // namespace

Status SystemIo::emptyDirectory(int dirFd) const {
  // Depth first without recursion: one handle on the directory being emptied
  // and the listings of those above it, so a tree of any depth costs the
  // same few handles. The way back up is "..", held to the directory that
  // was left, so a directory moved meanwhile ends the removal.
  SystemFd current = VEX_TRY(openForEmptying(*this, dirFd));
  std::vector<EmptiedLevel> levels;
  levels.push_back(VEX_TRY(listLevel(*this, current.get())));
  Status result;
  // Only the first failure is kept; the walk goes on so as much as possible is removed.
  auto note = [&](Status status) {
    if (!status && result.ok()) result = status;
  };
  while (!levels.empty()) {
    EmptiedLevel& level = levels.back();
    if (level.next < level.entries.size()) {
      const DirEntry& entry = level.entries[level.next++];
      // Entries of unknown kind are treated like directories and settled by pinning.
      if (entry.kind != FileKind::Directory && entry.kind != FileKind::Unknown) {
        note(unlinkAt(current.get(), entry.name));
        continue;
      }
      auto pinned = pinDirectory(*this, current.get(), entry.name);
      if (!pinned) {
        // A name that turns out not to be a directory, or to be a link, is unlinked instead.
        const bool notDirectory = pinned.error() == ErrorCode::NotDir || pinned.error() == ErrorCode::SymLinkLoop;
        note(notDirectory ? unlinkAt(current.get(), entry.name) : Status{pinned.error()});
        continue;
      }
      auto child = openForEmptying(*this, pinned->get());
      if (!child) {
        note(child.error());
        continue;
      }
      auto listed = listLevel(*this, child->get());
      if (!listed) {
        note(listed.error());
        continue;
      }
      levels.push_back(std::move(*listed));
      // The move closes the handle on the level above; only its listing and identity are kept.
      current = std::move(*child);
      continue;
    }
    // The starting directory is only emptied here; removing it is up to the caller, as in
    // removeTree.
    if (levels.size() == 1) break;
    // Every entry below is done: back up to the parent and remove the directory.
    const EmptiedLevel& above = levels[levels.size() - 2];
    auto parent = openDirAt(current.get(), "..", true);
    if (!parent) {
      note(parent.error());
      // Without a handle on the parent the walk cannot go on, so it stops with whatever is left.
      return result;
    }
    SystemFd held(*this, *parent);
    auto st = fstat(held.get());
    // A parent that differs in device or inode means the tree was moved meanwhile, which ends the
    // removal with DestinationChanged.
    if (!st || st->device != above.device || st->inode != above.inode) {
      note(st ? Status{ErrorCode::DestinationChanged} : Status{st.error()});
      return result;
    }
    current = std::move(held);
    levels.pop_back();
    // The directory just left is the parent level's entry at next - 1, since next was advanced
    // when it was taken.
    note(rmdirAt(current.get(), levels.back().entries[levels.back().next - 1].name));
  }
  return result;
}

Status SystemIo::renameAt(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const {
  std::string oldZ = VEX_TRY(pathZ(oldPath));
  std::string newZ = VEX_TRY(pathZ(newPath));
  return ops_->renameAt(context_, oldDir, oldZ.c_str(), newDir, newZ.c_str());
}

namespace {

// The names of a publishing rename, terminated for the kernel (slices of
// larger strings are not); a name holding a NUL cannot be published.
struct PublishedNames {
  std::string from;
  std::string to;
};
Result<PublishedNames> publishedNames(std::string_view oldPath, std::string_view newPath) {
  // A NUL here is reported as WriteFailed, not BadPathName as pathZ reports it.
  if (oldPath.find('\0') != std::string_view::npos || newPath.find('\0') != std::string_view::npos) {
    return ErrorCode::WriteFailed;
  }
  return PublishedNames{std::string(oldPath), std::string(newPath)};
}

}  // namespace

Status SystemIo::renameNoReplace(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const {
  PublishedNames names = VEX_TRY(publishedNames(oldPath, newPath));
  return ops_->renameNoReplace(context_, oldDir, names.from.c_str(), newDir, names.to.c_str());
}

Status SystemIo::renameExchange(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const {
  PublishedNames names = VEX_TRY(publishedNames(oldPath, newPath));
  return ops_->renameExchange(context_, oldDir, names.from.c_str(), newDir, names.to.c_str());
}

Status SystemIo::setModificationTimeAt(int dirFd, std::string_view name, uint64_t mtimeNs) const {
  std::string z = VEX_TRY(pathZ(name));
  return ops_->setModificationTimeAt(context_, dirFd, z.c_str(), mtimeNs);
}

Result<size_t> SystemIo::readAt(int fd, void* buffer, size_t length, uint64_t offset) const {
  size_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < length) {
    size_t count = VEX_TRY(pread(fd, bytes + done, length - done, offset + done));
    // A zero count is the end of the file, so the total can be shorter than length.
    if (count == 0) break;
    done += count;
  }
  return done;
}

Status SystemIo::writeAll(int fd, std::string_view bytes) const {
  while (!bytes.empty()) {
    size_t count = VEX_TRY(write(fd, bytes.data(), bytes.size()));
    // A write that takes nothing would otherwise loop forever.
    if (count == 0) return ErrorCode::WriteFailed;
    bytes.remove_prefix(count);
    // A short count is how a signal ends a write that had started.
    if (!bytes.empty()) VEX_TRY(pollCancellation());
  }
  return {};
}

Status SystemIo::pwriteAll(int fd, std::string_view bytes, uint64_t offset) const {
  while (!bytes.empty()) {
    // Unlike writeAll, there is no cancellation check between chunks.
    size_t count = VEX_TRY(pwrite(fd, bytes.data(), bytes.size(), offset));
    if (count == 0) return ErrorCode::WriteFailed;
    bytes.remove_prefix(count);
    offset += count;
  }
  return {};
}

Result<std::string> SystemIo::readWholeFile(std::string_view path, uint64_t maxBytes) const {
  OpenOptions options;
  int fd = VEX_TRY(open(path, options));
  std::string contents;
  Status status;
  char buffer[65536];
  for (;;) {
    auto count = read(fd, buffer, sizeof(buffer));
    if (!count) {
      status = count.error();
      break;
    }
    if (*count == 0) break;
    // The limit is checked before appending: with maxBytes 100000, 65536 bytes held and 65536 more
    // read, 131072 exceeds it and FileTooBig is returned.
    if (contents.size() + *count > maxBytes) {
      status = ErrorCode::FileTooBig;
      break;
    }
    contents.append(buffer, *count);
  }
  // The descriptor is closed on every path after the open, error or not.
  close(fd);
  if (!status) return status.error();
  return contents;
}

}  // namespace vex
