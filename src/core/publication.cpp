#include "core/publication.h"

#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

namespace vex {
namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ErrorCode renameFailure(int error) {
  switch (error) {
    case EPERM:
    case EACCES: return ErrorCode::AccessDenied;
    case EEXIST: return ErrorCode::PathAlreadyExists;
    case EISDIR:
    case ENOTEMPTY: return ErrorCode::OutputPathConflict;
    case EINVAL: return ErrorCode::AtomicPublicationUnsupported;
    case ENOSPC: return ErrorCode::NoSpaceLeft;
    case EDQUOT: return ErrorCode::DiskQuota;
    default: return ErrorCode::WriteFailed;
  }
}

}  // namespace

Result<std::string> drawNameSuffix(const SystemIo& io) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t random[kNameSuffixDigits / 2];
  VEX_TRY(io.randomBytes(random, sizeof(random)));
  std::string suffix(kNameSuffixDigits, '0');
  for (size_t i = 0; i < sizeof(random); ++i) {
    suffix[2 * i] = kDigits[random[i] >> 4];
    suffix[2 * i + 1] = kDigits[random[i] & 0x0F];
  }
  return suffix;
}

std::string formatTempName(std::string_view finalName, std::string_view suffix) {
  std::string name;
  name.reserve(finalName.size() + suffix.size() + 10);
  name.push_back('.');
  name.append(finalName);
  name.append(".vex-tmp-");
  name.append(suffix);
  return name;
}

Status renameNoReplace(int oldDir, std::string_view oldName, int newDir, std::string_view newName) {
  if (holdsNul(oldName) || holdsNul(newName)) return ErrorCode::WriteFailed;
  // The names must be terminated for the kernel; slices of larger strings
  // are not, so both are copied.
  std::string oldZ(oldName);
  std::string newZ(newName);
  long result;
  do {
    result = syscall(SYS_renameat2, oldDir, oldZ.c_str(), newDir, newZ.c_str(), RENAME_NOREPLACE);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return renameFailure(errno);
  return {};
}

Status publishPath(int oldDir, std::string_view oldName, int newDir, std::string_view newName) {
  return renameNoReplace(oldDir, oldName, newDir, newName);
}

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

bool syncParentDirectory(const SystemIo& io, std::string_view path) {
  if (path.empty() || holdsNul(path)) return false;
  auto fd = io.openDirAt(AT_FDCWD, parentDirectoryOf(path));
  if (!fd) return false;
  bool synced = io.fsync(*fd).ok();
  io.close(*fd);
  return synced;
}

Status writeAllToFile(int fd, const SystemIo& io, std::string_view bytes) { return io.writeAll(fd, bytes); }

Result<size_t> readAt(int fd, const SystemIo& io, void* buffer, size_t count, uint64_t offset) {
  return io.readAt(fd, buffer, count, offset);
}

Status deleteAbsolutePath(const SystemIo& io, std::string_view path) { return io.unlinkAt(AT_FDCWD, path); }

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
