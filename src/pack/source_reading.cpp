#include "pack/source_reading.h"

#include "core/failure_detail.h"
#include "pack/source_output_conflict.h"

namespace vex {
namespace {

FileKind expectedKind(SourceKind kind) {
  switch (kind) {
    case SourceKind::Directory: return FileKind::Directory;
    case SourceKind::File: return FileKind::Regular;
    case SourceKind::Symlink: return FileKind::Symlink;
  }
  return FileKind::Unknown;
}

bool sameTime(uint64_t recorded, WideNanos now) { return now >= 0 && now == static_cast<WideNanos>(recorded); }

Status recheckEntry(const SystemIo& io, const SourceEntry& entry) {
  auto stat = io.stat(entry.fsPath, false);
  if (!stat) return ErrorCode::SourceChangedDuringPack;
  VEX_TRY(compareSourceIdentity(entry, sourceStatFromFileStat(*stat)));
  if (entry.kind != SourceKind::Symlink) return {};
  auto target = io.readLinkAt(AT_FDCWD, entry.fsPath);
  if (!target || target->size() > kLinkTargetReadBytes || *target != entry.linkTarget) {
    return ErrorCode::SourceChangedDuringPack;
  }
  return {};
}

}  // namespace

Result<int> openSourceFile(const SystemIo& io, int dirFd, std::string_view path) {
  OpenOptions options;
  // A FIFO or device swapped in after collection must not hang the open or
  // the reads; the identity check then refuses it.
  options.nonBlocking = true;
  auto fd = io.openAt(dirFd, path, options);
  if (!fd) recordFailureDetail(path);
  return fd;
}

Result<SourceStat> statSourceFile(const SystemIo& io, int fd) {
  FileStat stat = VEX_TRY(io.fstat(fd));
  return sourceStatFromFileStat(stat);
}

Status compareSourceIdentity(const SourceEntry& entry, const SourceStat& snapshot) {
  FileKind kind = expectedKind(entry.kind);
  if (kind == FileKind::Unknown) return ErrorCode::UnsupportedSourceEntry;
  bool same = snapshot.kind == kind && snapshot.inode == entry.inode && sameTime(entry.mtimeNs, snapshot.mtimeNs) &&
              sameTime(entry.ctimeNs, snapshot.ctimeNs) && snapshot.modePresent == (entry.modePresent != 0) &&
              (snapshot.modePresent ? snapshot.mode : 0) == (entry.modePresent ? entry.mode : 0) &&
              (kind != FileKind::Regular || snapshot.size == entry.size);
  return same ? Status() : Status(ErrorCode::SourceChangedDuringPack);
}

Status readSourceRange(const SystemIo& io, int fd, void* buffer, uint64_t length, uint64_t offset, uint64_t pieceSize) {
  auto* bytes = static_cast<char*>(buffer);
  uint64_t done = 0;
  if (pieceSize == 0) pieceSize = ~0ull;
  while (done < length) {
    uint64_t piece = length - done < pieceSize ? length - done : pieceSize;
    uint64_t filled = 0;
    while (filled < piece) {
      size_t count = VEX_TRY(io.pread(fd, bytes + done + filled, piece - filled, offset + done + filled));
      if (count == 0) return ErrorCode::SourceChangedDuringPack;
      filled += count;
    }
    done += piece;
  }
  return {};
}

Status recheckSources(const SystemIo& io, std::span<const SourceEntry> entries) {
  for (const SourceEntry& entry : entries) VEX_TRY(recheckEntry(io, entry));
  return {};
}

Status checkOutputNotSource(const SystemIo& io, std::string_view outputPath, std::string_view sourcePath,
                            const SourceSelection& selection, std::span<const SourceEntry> entries) {
  auto output = io.stat(outputPath, false);
  if (!output && output.error() != ErrorCode::FileNotFound) return output.error();
  if (output && output->kind == FileKind::Regular) {
    for (const SourceEntry& entry : entries) {
      if (entry.kind == SourceKind::File && entry.inode == output->inode && entry.device == output->device) {
        return ErrorCode::SourceOutputConflict;
      }
    }
  }
  return checkOutsideSources(io, outputPath, sourcePath, selection);
}

}  // namespace vex
