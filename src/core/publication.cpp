/*
 * Wraps the SystemIo calls that publishing relies on: renames that never replace, whole writes,
 * positional reads and directory flushes. It also releases a temporary output file, whose parent
 * descriptor it may own.
 */
#include "core/publication.h"

namespace vex {
namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Status renameNoReplace(const SystemIo& io, int oldDir, std::string_view oldName, int newDir,
                       std::string_view newName) {
  return io.renameNoReplace(oldDir, oldName, newDir, newName);
}

Status publishPath(const SystemIo& io, int oldDir, std::string_view oldName, int newDir, std::string_view newName) {
  return renameNoReplace(io, oldDir, oldName, newDir, newName);
}

// Worked through: "a//b/" trims to "a//b", finds the slash at 2, steps back over the doubled one
// and gives "a"; "/x" and "///" give "/", and "x" gives ".".
std::string_view parentDirectoryOf(std::string_view path) {
  // Trailing slashes belong to the last component.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Slashes before the last component separate; only the root keeps one.
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

namespace {

// The handle is closed whether or not the fsync worked, and only after its result is taken.
bool syncDirectoryAt(const SystemIo& io, int dirFd, std::string_view path) {
  auto fd = io.openDirAt(dirFd, path);
  if (!fd) return false;
  bool synced = io.fsync(*fd).ok();
  io.close(*fd);
  return synced;
}

}  // namespace

bool syncParentDirectory(const SystemIo& io, std::string_view path) {
  if (path.empty() || holdsNul(path)) return false;
  // A relative path resolves against the working directory through AT_FDCWD.
  return syncDirectoryAt(io, AT_FDCWD, parentDirectoryOf(path));
}

// A path-only handle cannot be flushed; "." below it is the same directory,
// opened for reading.
bool syncDirectory(const SystemIo& io, int dirFd) { return syncDirectoryAt(io, dirFd, "."); }

Status writeAllToFile(int fd, const SystemIo& io, std::string_view bytes) { return io.writeAll(fd, bytes); }

Result<size_t> readAt(int fd, const SystemIo& io, void* buffer, size_t count, uint64_t offset) {
  return io.readAt(fd, buffer, count, offset);
}

// The owned parent is closed last because unlinking the temporary name goes through parentFd.
// Resetting fd, tempName and parentOwned makes a second call do nothing more.
void discardTempOutputFile(TempOutputFile& file, const SystemIo& io) {
  if (!file.closed && file.fd >= 0) {
    io.close(file.fd);
    file.fd = -1;
  }
  file.closed = true;
  if (!file.tempName.empty()) {
    if (!file.moved) (void)io.unlinkAt(file.parentFd, file.tempName);
    file.tempName.clear();
  }
  if (file.parentOwned) {
    io.close(file.parentFd);
    file.parentOwned = false;
  }
}

}  // namespace vex
