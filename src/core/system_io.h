#pragma once
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/result.h"

namespace vex {

enum class FileKind : uint8_t { Unknown, Directory, Regular, Symlink, BlockDevice, CharDevice, Fifo, Socket };

struct FileStat {
  FileKind kind = FileKind::Unknown;
  uint32_t mode = 0;  // full st_mode bits below the type (permissions and special bits)
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t linkCount = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atimeNs = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  // The same two times as seconds and nanoseconds, for readers that must not
  // lose a time beyond the signed 64-bit nanosecond range.
  int64_t mtimeSec = 0;
  uint32_t mtimeNsec = 0;
  int64_t ctimeSec = 0;
  uint32_t ctimeNsec = 0;
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::Unknown;  // Unknown when the listing does not tell
  uint64_t inode = 0;
};

struct OpenOptions {
  bool read = true;
  bool write = false;
  bool create = false;
  bool exclusive = false;
  bool truncate = false;
  bool noFollow = false;   // refuse a final symbolic link
  bool directory = false;  // must be a directory
  bool nonBlocking = false;  // never wait on a FIFO or device at open or read
  bool pathOnly = false;     // a handle that only names the entry (O_PATH)
  // A file without a name in the directory `path` (O_TMPFILE, never linked):
  // it is gone with its last handle.
  bool unnamed = false;
  // No symbolic link anywhere on the path, the final one included: a link
  // fails the open with SymLinkLoop as one step with the open itself.
  // Where the kernel lacks that, only a final link is refused.
  bool noLinks = false;
  uint32_t mode = 0644;
};

// A file that must not exist yet, opened for writing with `mode` before the umask.
inline OpenOptions newFileOptions(uint32_t mode) {
  OpenOptions options;
  options.read = false;
  options.write = true;
  options.create = true;
  options.exclusive = true;
  options.truncate = true;
  options.mode = mode;
  return options;
}

// The platform operations, as a table so tests can inject failures. Paths are
// NUL-terminated here; the SystemIo wrappers refuse embedded NULs first.
struct SystemIoOps {
  Result<int> (*openAt)(void* ctx, int dirFd, const char* path, const OpenOptions& options);
  void (*close)(void* ctx, int fd);
  Result<FileStat> (*statAt)(void* ctx, int dirFd, const char* path, bool followLinks);
  Result<FileStat> (*fstat)(void* ctx, int fd);
  Result<std::vector<DirEntry>> (*readDir)(void* ctx, int dirFd);
  Result<std::string> (*readLinkAt)(void* ctx, int dirFd, const char* path);
  Status (*symlinkAt)(void* ctx, const char* target, int dirFd, const char* path);
  Status (*mkdirAt)(void* ctx, int dirFd, const char* path, uint32_t mode);
  Status (*unlinkAt)(void* ctx, int dirFd, const char* path, bool directory);
  Status (*renameAt)(void* ctx, int oldDir, const char* oldPath, int newDir, const char* newPath);
  Status (*fchmod)(void* ctx, int fd, uint32_t mode);
  Status (*setModificationTimeAt)(void* ctx, int dirFd, const char* path, uint64_t mtimeNs);
  Status (*fsetModificationTime)(void* ctx, int fd, uint64_t mtimeNs);
  Result<size_t> (*pread)(void* ctx, int fd, void* buffer, size_t length, uint64_t offset);
  Result<size_t> (*read)(void* ctx, int fd, void* buffer, size_t length);
  Result<size_t> (*pwrite)(void* ctx, int fd, const void* buffer, size_t length, uint64_t offset);
  Result<size_t> (*write)(void* ctx, int fd, const void* buffer, size_t length);
  Status (*ftruncate)(void* ctx, int fd, uint64_t length);
  Result<void*> (*mapRead)(void* ctx, int fd, uint64_t offset, size_t length);
  void (*unmap)(void* ctx, void* address, size_t length);
  Status (*fsync)(void* ctx, int fd);
  Result<std::string> (*selfExePath)(void* ctx);
  Status (*randomBytes)(void* ctx, void* buffer, size_t length);
  // Child programs. The program runs below a keeper process that leads a
  // new process group and holds all the program starts (SpawnRequest); the
  // other operations take the keeper's id. A program that cannot be started
  // (missing, not executable) fails the spawn itself.
  Result<SpawnedChild> (*spawnChild)(void* ctx, const SpawnRequest& request);
  // Whether the child has ended, without reaping it (its id stays taken).
  Result<bool> (*childEnded)(void* ctx, int32_t pid);
  // Blocks until the child has ended and reaps it.
  Result<ChildTermination> (*reapChild)(void* ctx, int32_t pid);
  Status (*signalProcessGroup)(void* ctx, int32_t group, int signal);
  // Waits up to `timeoutMs` (-1: without limit) until one of `fds` is
  // readable or hung up; a bit per ready descriptor, in order. A signal
  // ends the wait early with no bit set.
  Result<uint32_t> (*pollReadable)(void* ctx, const int* fds, size_t count, int timeoutMs);
  // A shared mapping whose stores land in the file.
  Result<void*> (*mapReadWrite)(void* ctx, int fd, uint64_t offset, size_t length);
  // Makes the file at least `length` bytes long with its blocks allocated,
  // so that stores through a mapping cannot meet a full disk (NoSpaceLeft
  // here rather than a fault there).
  Status (*allocateFileSpace)(void* ctx, int fd, uint64_t length);
  // A rename that never replaces an existing entry (renameat2 with
  // RENAME_NOREPLACE); its errors are those of renameNoReplaceFailure.
  Status (*renameNoReplace)(void* ctx, int oldDir, const char* oldPath, int newDir, const char* newPath);
  // Flushes the whole file system that holds `fd` (syncfs).
  Status (*syncFileSystem)(void* ctx, int fd);
  // Two entries swap names in one step (renameat2 with RENAME_EXCHANGE);
  // FileNotFound when either is missing, otherwise the errors of
  // renameNoReplaceFailure.
  Status (*renameExchange)(void* ctx, int oldDir, const char* oldPath, int newDir, const char* newPath);
};

// The platform interface value: made once at start-up and passed by value.
class SystemIo {
 public:
  SystemIo(const SystemIoOps* ops, void* context, uint32_t cpuCount, size_t threadStackSize)
      : ops_(ops), context_(context), cpuCount_(cpuCount), threadStackSize_(threadStackSize) {}

  // The real operations, without touching signal dispositions (tests use it).
  static SystemIo posix();

  const SystemIoOps& ops() const { return *ops_; }
  void* context() const { return context_; }
  uint32_t cpuCount() const { return cpuCount_; }
  size_t threadStackSize() const { return threadStackSize_; }

  Result<int> openAt(int dirFd, std::string_view path, const OpenOptions& options) const;
  Result<int> open(std::string_view path, const OpenOptions& options) const { return openAt(AT_FDCWD, path, options); }
  Result<int> openDirAt(int dirFd, std::string_view path, bool noFollow = false) const;
  void close(int fd) const { ops_->close(context_, fd); }
  Result<FileStat> statAt(int dirFd, std::string_view path, bool followLinks) const;
  Result<FileStat> stat(std::string_view path, bool followLinks = true) const { return statAt(AT_FDCWD, path, followLinks); }
  Result<FileStat> fstat(int fd) const { return ops_->fstat(context_, fd); }
  Result<std::vector<DirEntry>> readDir(int dirFd) const { return ops_->readDir(context_, dirFd); }
  Result<std::string> readLinkAt(int dirFd, std::string_view path) const;
  Status symlinkAt(std::string_view target, int dirFd, std::string_view path) const;
  Status mkdirAt(int dirFd, std::string_view path, uint32_t mode) const;
  Status unlinkAt(int dirFd, std::string_view path) const;
  Status rmdirAt(int dirFd, std::string_view path) const;
  // Removes `path` and everything below it without following links.
  Status removeTree(int dirFd, std::string_view path) const;
  // Removes everything below the directory held by `dirFd` (a path-only
  // handle will do), without following links; the directory itself stays,
  // opened up to its owner when it was closed. Goes on past a failure and
  // returns the first; holds a few handles whatever the depth.
  Status emptyDirectory(int dirFd) const;
  Status renameAt(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const;
  // Names with a NUL byte fail with WriteFailed before any system call.
  Status renameNoReplace(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const;
  // The same for a swap; AtomicPublicationUnsupported where the file system cannot.
  Status renameExchange(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) const;
  Status syncFileSystem(int fd) const { return ops_->syncFileSystem(context_, fd); }
  // Metadata is changed through a descriptor (a path-only one included), or
  // on a name below a directory handle without following a final link; never
  // through a path that is resolved again. Times are nanoseconds since the
  // epoch, unsigned; the access time is left as it is. A time beyond the file
  // system's range is kept as the nearest time it holds.
  Status fchmod(int fd, uint32_t mode) const { return ops_->fchmod(context_, fd, mode); }
  Status fsetModificationTime(int fd, uint64_t mtimeNs) const {
    return ops_->fsetModificationTime(context_, fd, mtimeNs);
  }
  Status setModificationTimeAt(int dirFd, std::string_view name, uint64_t mtimeNs) const;
  Result<size_t> pread(int fd, void* buffer, size_t length, uint64_t offset) const {
    return ops_->pread(context_, fd, buffer, length, offset);
  }
  Result<size_t> read(int fd, void* buffer, size_t length) const { return ops_->read(context_, fd, buffer, length); }
  Result<size_t> pwrite(int fd, const void* buffer, size_t length, uint64_t offset) const {
    return ops_->pwrite(context_, fd, buffer, length, offset);
  }
  Result<size_t> write(int fd, const void* buffer, size_t length) const { return ops_->write(context_, fd, buffer, length); }
  // Repeats positional reads until `length` bytes are in or end of file.
  Result<size_t> readAt(int fd, void* buffer, size_t length, uint64_t offset) const;
  // Writes every byte, retrying short writes.
  Status writeAll(int fd, std::string_view bytes) const;
  Status pwriteAll(int fd, std::string_view bytes, uint64_t offset) const;
  Status ftruncate(int fd, uint64_t length) const { return ops_->ftruncate(context_, fd, length); }
  Result<void*> mapRead(int fd, uint64_t offset, size_t length) const { return ops_->mapRead(context_, fd, offset, length); }
  Result<void*> mapReadWrite(int fd, uint64_t offset, size_t length) const {
    return ops_->mapReadWrite(context_, fd, offset, length);
  }
  Status allocateFileSpace(int fd, uint64_t length) const { return ops_->allocateFileSpace(context_, fd, length); }
  void unmap(void* address, size_t length) const { ops_->unmap(context_, address, length); }
  Status fsync(int fd) const { return ops_->fsync(context_, fd); }
  Result<std::string> selfExePath() const { return ops_->selfExePath(context_); }
  Status randomBytes(void* buffer, size_t length) const { return ops_->randomBytes(context_, buffer, length); }
  Result<ChildProcess> spawnChild(const SpawnRequest& request) const;
  Result<bool> childHasEnded(const ChildProcess& child) const { return ops_->childEnded(context_, child.pid()); }
  Status signalChildGroup(const ChildProcess& child, int signal) const {
    return ops_->signalProcessGroup(context_, child.pid(), signal);
  }
  Result<uint32_t> pollReadable(std::span<const int> fds, int timeoutMs) const {
    return ops_->pollReadable(context_, fds.data(), fds.size(), timeoutMs);
  }
  // Waits until the child has ended (its keeper ends once the program has
  // and all the program started is killed), kills what is left of its
  // process group, then reaps it: how the program ended.
  Result<ChildTermination> waitChild(ChildProcess& child) const;
  // Closes the child's pipes and asks its keeper to stop the program and
  // all it started (SIGTERM, kChildTermGraceMs, SIGKILL), sends the group
  // SIGTERM as well, gives the keeper kKeeperStopMarginMs more to end, then
  // kills the group with SIGKILL and reaps the keeper: bounded however the
  // program treats SIGTERM. Where signals to other processes are refused (a
  // sandbox), a keeper that does not end is left unreaped rather than waited
  // for.
  void killChild(ChildProcess& child) const;
  // Reads a whole file relative to the current directory; FileTooBig beyond `maxBytes`.
  Result<std::string> readWholeFile(std::string_view path, uint64_t maxBytes) const;

 private:
  const SystemIoOps* ops_;
  void* context_;
  uint32_t cpuCount_;
  size_t threadStackSize_;
};

// The operations of the real platform.
const SystemIoOps& posixSystemIoOps();

// What a rename without replacement reports for a failed renameat2:
// AccessDenied, PathAlreadyExists, OutputPathConflict (a directory in the
// way), AtomicPublicationUnsupported (the file system cannot rename without
// replacing), NoSpaceLeft, DiskQuota, else WriteFailed.
ErrorCode renameNoReplaceFailure(int error);

// CPUs in the process's affinity mask (at least 1).
uint32_t availableCpuCount();

// Start-up form: also installs do-nothing SIGIO and SIGPIPE handlers, so a
// write to a closed pipe fails instead of killing the process.
SystemIo createSystemIo();
// Restores the SIGIO and SIGPIPE dispositions saved by createSystemIo.
void shutdownSystemIo(SystemIo& io);

// A NUL-terminated copy of `path`; BadPathName when it holds a NUL byte.
Result<std::string> pathZ(std::string_view path);

}  // namespace vex
