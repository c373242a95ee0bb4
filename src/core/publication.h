#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/private_name.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The one way a new file or directory comes into view under its final name:
// made under a private sibling name, moved into place by a rename that never
// replaces, and, where durability is promised, its parent flushed afterwards.

// A rename that never replaces (SystemIo::renameNoReplace); the directories
// are descriptors or AT_FDCWD. Names with a NUL byte fail with WriteFailed
// before any system call. AccessDenied, PathAlreadyExists,
// OutputPathConflict (a directory in the way), AtomicPublicationUnsupported
// (the file system cannot rename without replacing), NoSpaceLeft, DiskQuota,
// else WriteFailed. There is no fallback to a plain rename.
Status renameNoReplace(const SystemIo& io, int oldDir, std::string_view oldName, int newDir,
                       std::string_view newName);

// The same, for callers whose names are plain slices.
Status publishPath(const SystemIo& io, int oldDir, std::string_view oldName, int newDir, std::string_view newName);

// The directory part of a path as POSIX dirname takes it ("." when there is
// none, "/" for a name at the root).
std::string_view parentDirectoryOf(std::string_view path);

// Opens the parent directory of `path` and fsyncs it. True only when both
// worked; false for an empty path or one holding a NUL byte. Never an error.
bool syncParentDirectory(const SystemIo& io, std::string_view path);

// Flushes the directory held by `dirFd` (a path-only handle will do). True
// only when that worked.
bool syncDirectory(const SystemIo& io, int dirFd);

// Writes every byte at the file's position, retrying short writes.
Status writeAllToFile(int fd, const SystemIo& io, std::string_view bytes);

// Positional reads until `count` bytes are in or end of file; fewer bytes
// only at end of file. Read errors come back unchanged.
Result<size_t> readAt(int fd, const SystemIo& io, void* buffer, size_t count, uint64_t offset);

// An output file in progress beside its final place.
struct TempOutputFile {
  std::string_view outputPath;  // borrowed: the extraction root joined with the member path
  std::string_view finalName;   // borrowed: the last component of the member path
  int parentFd = AT_FDCWD;
  bool parentOwned = false;     // opened for this file, closed on release
  std::string tempName;         // empty when created under its final name
  int fd = -1;
  bool overwriteAllowed = false;
  bool closed = false;
  bool moved = false;
};

// Releases a TempOutputFile in whatever state it is: closes the file, deletes
// a temporary name that was never moved, closes an owned parent. Never fails.
void discardTempOutputFile(TempOutputFile& file, const SystemIo& io);

}  // namespace vex
