/*
 * Re-reads sources collected earlier and checks that they are still the same objects.
 * openCollectedFile opens without following a final link and without blocking, then compares an
 * fstat snapshot with the entry's kind, inode, times, permission bits and size. readSourceRange
 * fills a buffer by repeated pread and treats an early end as a change. After the last read,
 * checkCollectedFileRead probes one byte past the collected size and compares identity again. The
 * Collected variants tag failures with the member path through namingPath, while the plain ones
 * return errors untouched for the workers.
 */
#include "pipeline/source_entry.h"

#include <algorithm>

#include "core/failure_detail.h"

namespace vex {
namespace {

// Widened before multiplying so that a 64-bit seconds value times 10^9 cannot overflow; for
// example, 2 s and 5 ns give 2000000005.
WideNanos wideNanos(int64_t seconds, uint32_t nanoseconds) {
  return static_cast<WideNanos>(seconds) * 1000000000 + nanoseconds;
}


// A code outside the three enumerators falls out of the switch to Unknown, which
// compareSourceIdentity turns into UnsupportedSourceEntry.
FileKind expectedKind(SourceKind kind) {
  switch (kind) {
    case SourceKind::Directory: return FileKind::Directory;
    case SourceKind::File: return FileKind::Regular;
    case SourceKind::Symlink: return FileKind::Symlink;
  }
  return FileKind::Unknown;
}

// A negative snapshot time can never match an unsigned record, so it counts as a change; otherwise
// the comparison is exact to the nanosecond.
bool sameTime(uint64_t recorded, WideNanos now) { return now >= 0 && now == static_cast<WideNanos>(recorded); }

}  // namespace

Result<int> openSourceFile(const SystemIo& io, int dirFd, std::string_view path) {
  OpenOptions options;
  // A FIFO or device swapped in after collection must not hang the open or
  // the reads; the identity check then refuses it.
  options.nonBlocking = true;
  // Every source file is read through its own name: a symbolic link put in
  // its place is a change, not a file to follow.
  options.noFollow = true;
  auto fd = io.openAt(dirFd, path, options);
  // A final symbolic link shows up as a loop error under noFollow, so it is reported as a change
  // rather than an I/O failure.
  if (!fd && fd.error() == ErrorCode::SymLinkLoop) return ErrorCode::SourceChangedDuringPack;
  return fd;
}

Result<int> openCollectedFile(const SystemIo& io, const SourceEntry& entry) {
  const int fd = VEX_TRY(namingPath(openSourceFile(io, AT_FDCWD, entry.fsPath), entry.memberPath));
  Status same = namingPath(recheckOpenSource(io, entry, fd), entry.memberPath);
  if (!same) {
    // The caller gets no handle on failure, so the descriptor must be closed here.
    io.close(fd);
    return same.error();
  }
  return fd;
}

Status checkSourceEnd(const SystemIo& io, int fd, uint64_t size) {
  char extra;
  // Zero bytes at offset `size` means the file ends exactly there; any byte means it grew. A read
  // error passes on through VEX_TRY.
  if (VEX_TRY(io.readAt(fd, &extra, 1, size)) != 0) return ErrorCode::SourceChangedDuringPack;
  return {};
}

Result<SourceStat> statSourceFile(const SystemIo& io, int fd) {
  FileStat stat = VEX_TRY(io.fstat(fd));
  return sourceStatFromFileStat(stat);
}

Status compareSourceIdentity(const SourceEntry& entry, const SourceStat& snapshot) {
  FileKind kind = expectedKind(entry.kind);
  if (kind == FileKind::Unknown) return ErrorCode::UnsupportedSourceEntry;
  // Mode is compared as 0 when absent, and size only for regular files; the device is not part of
  // this comparison.
  bool same = snapshot.kind == kind && snapshot.inode == entry.inode && sameTime(entry.mtimeNs, snapshot.mtimeNs) &&
              sameTime(entry.ctimeNs, snapshot.ctimeNs) && snapshot.modePresent == (entry.modePresent != 0) &&
              (snapshot.modePresent ? snapshot.mode : 0) == (entry.modePresent ? entry.mode : 0) &&
              (kind != FileKind::Regular || snapshot.size == entry.size);
  return same ? Status() : Status(ErrorCode::SourceChangedDuringPack);
}

Status recheckOpenSource(const SystemIo& io, const SourceEntry& entry, int fd) {
  SourceStat stat = VEX_TRY(statSourceFile(io, fd));
  return compareSourceIdentity(entry, stat);
}

Status readSourceRange(const SystemIo& io, int fd, void* buffer, uint64_t length, uint64_t offset, uint64_t pieceSize) {
  auto* bytes = static_cast<char*>(buffer);
  uint64_t done = 0;
  // A piece size of 0 means no limit, so the whole range is one piece.
  if (pieceSize == 0) pieceSize = ~0ull;
  while (done < length) {
    // For example, length 10 with pieceSize 4 reads pieces of 4, 4 and 2.
    uint64_t piece = length - done < pieceSize ? length - done : pieceSize;
    uint64_t filled = 0;
    // pread may return fewer bytes than asked, so each piece is retried until it is full.
    while (filled < piece) {
      size_t count = VEX_TRY(io.pread(fd, bytes + done + filled, piece - filled, offset + done + filled));
      // End of file before the range is filled means the file shrank.
      if (count == 0) return ErrorCode::SourceChangedDuringPack;
      filled += count;
    }
    done += piece;
  }
  return {};
}

Status readCollectedRange(const SystemIo& io, const SourceEntry& entry, int fd, void* buffer, uint64_t length,
                          uint64_t offset, uint64_t pieceSize) {
  return namingPath(readSourceRange(io, fd, buffer, length, offset, pieceSize), entry.memberPath);
}

Status checkCollectedFileRead(const SystemIo& io, const SourceEntry& entry, int fd) {
  // Growth is checked before identity, and both failures carry the member path.
  VEX_TRY(namingPath(checkSourceEnd(io, fd, entry.size), entry.memberPath));
  return namingPath(recheckOpenSource(io, entry, fd), entry.memberPath);
}

SourceStat sourceStatFromFileStat(const FileStat& stat) {
  SourceStat out;
  out.mtimeNs = wideNanos(stat.mtimeSec, stat.mtimeNsec);
  out.ctimeNs = wideNanos(stat.ctimeSec, stat.ctimeNsec);
  out.inode = stat.inode;
  out.device = stat.device;
  out.size = stat.size;
  // Only the nine permission bits go into mode; the set-ID and sticky bits are kept apart in
  // specialBits.
  out.mode = stat.mode & 0777;
  out.modePresent = true;
  out.specialBits = stat.mode & 07000;
  out.kind = stat.kind;
  return out;
}

bool memberPathLess(std::string_view a, std::string_view b) {
  // std::char_traits<char> compares as unsigned char, and a prefix is less.
  return a < b;
}

void sortSourceEntries(SourceEntryList& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return memberPathLess(a.memberPath, b.memberPath); });
}

}  // namespace vex
