#include "container/archive_writer.h"

#include "container/archive_format.h"
#include "container/manifest_codec_choice.h"
#include "core/progress_hooks.h"
#include "core/publication.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr size_t kCopyBytes = 65536;

Status replaceDestination(const SystemIo& io, const StagingFile& staging, std::string_view destination) {
  auto existing = io.stat(destination, false);
  if (!existing && existing.error() != ErrorCode::FileNotFound) return existing.error();
  if (existing && existing->kind == FileKind::Symlink) return ErrorCode::UnsafeDestination;
  if (existing && existing->kind != FileKind::Regular) return ErrorCode::OutputPathConflict;
  return io.renameAt(AT_FDCWD, staging.path, AT_FDCWD, destination);
}

Status copySpoolPayload(const SystemIo& io, int spoolFd, uint64_t payloadLength, int stagingFd) {
  char buffer[kCopyBytes];
  for (uint64_t offset = 0; offset < payloadLength;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, payloadLength - offset));
    size_t got = VEX_TRY(readAt(spoolFd, io, buffer, piece, offset));
    if (got < piece) return ErrorCode::PayloadSpoolChanged;
    VEX_TRY(writeAllToFile(stagingFd, io, std::string_view(buffer, piece)));
    offset += piece;
  }
  return {};
}

// Creates the staging file, lets `writePayload` fill the payload region
// after the header, appends manifest and trailer and publishes.
template <class WritePayload>
Result<uint64_t> writeArchive(const SystemIo& io, std::string_view destination, std::string_view manifest,
                              bool replace, CommitStates& states, WritePayload&& writePayload) {
  VEX_TRY(checkStoredManifestSize(manifest));
  StagingFile staging = VEX_TRY(createStagingFile(io, destination));
  states.publication = Publication::NotCommitted;
  auto written = [&]() -> Result<uint64_t> {
    VEX_TRY(writeAllToFile(staging.fd, io, kArchiveHeader));
    VEX_TRY(writePayload(staging.fd));
    VEX_TRY(writeAllToFile(staging.fd, io, manifest));
    VEX_TRY(writeTrailer(io, staging.fd, manifest));
    return publishArchive(io, staging, destination, replace, states);
  }();
  if (!written) discardTemporaryOutput(io, staging, states);
  return written;
}

}  // namespace

Result<uint64_t> publishArchive(const SystemIo& io, StagingFile& staging, std::string_view destination, bool replace,
                                CommitStates& states) {
  setProgressPhase(ProgressPhase::Commit);
  if (!io.fsync(staging.fd)) return ErrorCode::WriteFailed;
  FileStat stat = VEX_TRY(io.fstat(staging.fd));
  io.close(staging.fd);
  staging.closed = true;
  if (replace) {
    VEX_TRY(replaceDestination(io, staging, destination));
  } else {
    Status published = publishPath(io, AT_FDCWD, staging.path, AT_FDCWD, destination);
    if (!published) {
      return published.error() == ErrorCode::PathAlreadyExists ? ErrorCode::OutputPathExists : published.error();
    }
  }
  states.publication = Publication::Committed;
  states.cleanup = Cleanup::Complete;
  states.durability = syncParentDirectory(io, destination) ? Durability::Synchronized : Durability::Uncertain;
  return stat.size;
}

void discardTemporaryOutput(const SystemIo& io, StagingFile& staging, CommitStates& states) {
  setProgressPhase(ProgressPhase::Cleanup);
  if (!staging.closed) {
    io.close(staging.fd);
    staging.closed = true;
  }
  states.cleanup = io.unlinkAt(AT_FDCWD, staging.path) ? Cleanup::Complete : Cleanup::Incomplete;
  if (states.cleanup == Cleanup::Complete) io.removeMadeDirectories(AT_FDCWD, staging.madeParents);
}

Result<uint64_t> writeArchiveFromSpool(const SystemIo& io, std::string_view destination, std::string_view spoolPath,
                                       uint64_t payloadLength, std::string_view manifest, bool replace,
                                       CommitStates& states) {
  OpenOptions readOnly;
  SystemFd spool;
  return writeArchive(io, destination, manifest, replace, states, [&](int stagingFd) -> Status {
    spool = SystemFd(io, VEX_TRY(io.open(spoolPath, readOnly)));
    return copySpoolPayload(io, spool.get(), payloadLength, stagingFd);
  });
}

Result<uint64_t> writeArchiveFromSlices(const SystemIo& io, std::string_view destination,
                                        std::span<const std::string_view> slices, std::string_view manifest,
                                        bool replace, CommitStates& states) {
  return writeArchive(io, destination, manifest, replace, states, [&](int stagingFd) -> Status {
    for (std::string_view slice : slices) {
      if (!slice.empty()) VEX_TRY(writeAllToFile(stagingFd, io, slice));
    }
    return {};
  });
}

}  // namespace vex
