#include "container/archive_writer.h"

#include "container/archive_format.h"
#include "container/manifest_codec_choice.h"
#include "core/progress_hooks.h"
#include "core/publication.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr size_t kCopyBytes = 65536;

ErrorCode refusalOf(FileKind kind) {
  return kind == FileKind::Symlink ? ErrorCode::UnsafeDestination : ErrorCode::OutputPathConflict;
}

// After the swap the staging name holds what was at the destination: a
// regular file is removed, anything else put there meanwhile goes back.
// Whether the replaced file is gone.
Result<bool> takeOutDisplaced(const SystemIo& io, const StagingFile& staging, CommitStates& states) {
  const int directory = staging.place->directoryFd();
  auto displaced = io.statAt(directory, staging.name, false);
  if (displaced && displaced->kind == FileKind::Regular) return io.unlinkAt(directory, staging.name).ok();
  ErrorCode refusal = displaced ? refusalOf(displaced->kind) : displaced.error();
  if (!io.renameExchange(directory, staging.name, directory, staging.place->baseName())) {
    // The archive stays at the destination and a stranger under its
    // private name: neither is touched again.
    states.publication = Publication::Unknown;
    return ErrorCode::DestinationChanged;
  }
  return refusal;
}

// Publishes over a regular file without a moment in which the destination
// is missing or anything but a regular file is replaced: the destination
// is looked at, swapped with the staging file in one step, and what came
// out is looked at again. Whether a replaced file is gone.
Result<bool> replaceDestination(const SystemIo& io, const StagingFile& staging, CommitStates& states) {
  const int directory = staging.place->directoryFd();
  const std::string_view base = staging.place->baseName();
  Status placed = io.renameNoReplace(directory, staging.name, directory, base);
  if (placed) return true;
  const bool unsupported = placed.error() == ErrorCode::AtomicPublicationUnsupported;
  if (!unsupported && placed.error() != ErrorCode::PathAlreadyExists) return placed.error();
  auto existing = io.statAt(directory, base, false);
  if (!existing && !(unsupported && existing.error() == ErrorCode::FileNotFound)) {
    return existing.error() == ErrorCode::FileNotFound ? ErrorCode::DestinationChanged : existing.error();
  }
  if (existing && existing->kind != FileKind::Regular) return refusalOf(existing->kind);
  if (!unsupported) {
    Status swapped = io.renameExchange(directory, staging.name, directory, base);
    if (swapped) return takeOutDisplaced(io, staging, states);
    if (swapped.error() == ErrorCode::FileNotFound) return ErrorCode::DestinationChanged;
    if (swapped.error() != ErrorCode::AtomicPublicationUnsupported) return swapped.error();
  }
  // A file system that can do neither: the plain rename onto what was just looked at.
  VEX_TRY(io.renameAt(directory, staging.name, directory, base));
  return true;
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
Result<uint64_t> writeArchive(const SystemIo& io, OutputPlace& place, std::string_view manifest, bool replace,
                              CommitStates& states, WritePayload&& writePayload) {
  VEX_TRY(checkStoredManifestSize(manifest));
  StagingFile staging = VEX_TRY(createStagingFileOrReport(io, place, states));
  states.publication = Publication::NotCommitted;
  auto written = [&]() -> Result<uint64_t> {
    VEX_TRY(writeAllToFile(staging.fd, io, kArchiveHeader));
    VEX_TRY(writePayload(staging.fd));
    VEX_TRY(writeAllToFile(staging.fd, io, manifest));
    VEX_TRY(writeTrailer(io, staging.fd, manifest));
    return publishArchive(io, staging, replace, states);
  }();
  if (!written) discardTemporaryOutput(io, staging, states);
  return written;
}

}  // namespace

Result<uint64_t> publishArchive(const SystemIo& io, StagingFile& staging, bool replace, CommitStates& states) {
  setProgressPhase(ProgressPhase::Commit);
  if (!io.fsync(staging.fd)) return ErrorCode::WriteFailed;
  FileStat stat = VEX_TRY(io.fstat(staging.fd));
  io.close(staging.fd);
  staging.closed = true;
  OutputPlace& place = *staging.place;
  const int directory = place.directoryFd();
  // The archive appears only where the destination's path still leads.
  VEX_TRY(place.checkStillReached());
  bool replacedGone = true;
  if (replace) {
    replacedGone = VEX_TRY(replaceDestination(io, staging, states));
  } else {
    Status published = io.renameNoReplace(directory, staging.name, directory, place.baseName());
    if (!published) {
      return published.error() == ErrorCode::PathAlreadyExists ? ErrorCode::OutputPathExists : published.error();
    }
  }
  states.publication = Publication::Committed;
  states.cleanup = replacedGone ? Cleanup::Complete : Cleanup::Incomplete;
  states.durability = syncDirectory(io, directory) ? Durability::Synchronized : Durability::Uncertain;
  return stat.size;
}

void discardTemporaryOutput(const SystemIo& io, StagingFile& staging, CommitStates& states) {
  setProgressPhase(ProgressPhase::Cleanup);
  if (!staging.closed) {
    io.close(staging.fd);
    staging.closed = true;
  }
  bool removed =
      stagingNameHoldsFile(io, staging) && io.unlinkAt(staging.place->directoryFd(), staging.name).ok();
  states.cleanup = removed ? Cleanup::Complete : Cleanup::Incomplete;
  if (removed) staging.place->takeBackMadeDirectories();
}

Result<StagingFile> createStagingFileOrReport(const SystemIo& io, OutputPlace& place, CommitStates& states) {
  bool leftBehind = false;
  auto created = createStagingFile(io, place, &leftBehind);
  if (!created && leftBehind) {
    states.publication = Publication::NotCommitted;
    states.cleanup = Cleanup::Incomplete;
  }
  return created;
}

Result<uint64_t> writeArchiveFromSpool(const SystemIo& io, OutputPlace& place, std::string_view spoolPath,
                                       uint64_t payloadLength, std::string_view manifest, bool replace,
                                       CommitStates& states) {
  OpenOptions readOnly;
  SystemFd spool;
  return writeArchive(io, place, manifest, replace, states, [&](int stagingFd) -> Status {
    spool = SystemFd(io, VEX_TRY(io.open(spoolPath, readOnly)));
    return copySpoolPayload(io, spool.get(), payloadLength, stagingFd);
  });
}

Result<uint64_t> writeArchiveFromSlices(const SystemIo& io, OutputPlace& place,
                                        std::span<const std::string_view> slices, std::string_view manifest,
                                        bool replace, CommitStates& states) {
  return writeArchive(io, place, manifest, replace, states, [&](int stagingFd) -> Status {
    for (std::string_view slice : slices) {
      if (!slice.empty()) VEX_TRY(writeAllToFile(stagingFd, io, slice));
    }
    return {};
  });
}

}  // namespace vex
