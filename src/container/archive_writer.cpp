/*
 * Writes an archive into a staging file beside the output and publishes it: header, payload,
 * manifest and trailer in that order, then fsync, close, a rename into place and a directory sync.
 * The two entry points differ only in how the payload is filled, from a spool file or from
 * in-memory slices. CommitStates records publication, cleanup and durability as the steps pass.
 * Any failure after the staging file exists discards it through discardTemporaryOutput.
 */
#include "container/archive_writer.h"

#include "container/archive_format.h"
#include "container/manifest_codec_choice.h"
#include "core/failure_detail.h"
#include "core/output_replacement.h"
#include "core/progress_hooks.h"
#include "core/publication.h"
#include "core/residual_workspace.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr size_t kCopyBytes = 65536;

// A failure to write or publish the archive names the output as the user
// gave it, as the check before the run does.
Status writeToStaging(const SystemIo& io, const StagingFile& staging, std::string_view bytes) {
  return namingOutput(writeAllToFile(staging.fd, io, bytes), staging.place->outputPath());
}

Status copySpoolPayload(const SystemIo& io, int spoolFd, uint64_t payloadLength, const StagingFile& staging) {
  char buffer[kCopyBytes];
  // For example, 150000 payload bytes are copied as 65536, 65536 and 18928.
  for (uint64_t offset = 0; offset < payloadLength;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kCopyBytes, payloadLength - offset));
    size_t got = VEX_TRY(readAt(spoolFd, io, buffer, piece, offset));
    // A short read means the spool no longer holds the payload length it was written with.
    if (got < piece) return ErrorCode::PayloadSpoolChanged;
    VEX_TRY(writeToStaging(io, staging, std::string_view(buffer, piece)));
    offset += piece;
  }
  return {};
}

// Creates the staging file, lets `writePayload` fill the payload region
// after the header, appends manifest and trailer and publishes.
template <class WritePayload>
Result<uint64_t> writeArchive(const SystemIo& io, OutputPlace& place, std::string_view manifest, bool replace,
                              CommitStates& states, WritePayload&& writePayload) {
  // Checked before the staging file exists, so an oversized manifest leaves nothing to clean up.
  VEX_TRY(checkStoredManifestSize(manifest));
  StagingFile staging = VEX_TRY(createStagingFileOrReport(io, place, states));
  states.publication = Publication::NotCommitted;
  auto written = [&]() -> Result<uint64_t> {
    VEX_TRY(writeToStaging(io, staging, kArchiveHeader));
    VEX_TRY(writePayload(staging));
    VEX_TRY(writeToStaging(io, staging, manifest));
    VEX_TRY(namingOutput(writeTrailer(io, staging.fd, manifest), place.outputPath()));
    return publishArchive(io, staging, replace, states);
  }();
  // Any failure, including one in publishing, sends the staging file to discardTemporaryOutput.
  if (!written) discardTemporaryOutput(io, staging, states);
  return written;
}

Result<uint64_t> publishStaged(const SystemIo& io, StagingFile& staging, bool replace, CommitStates& states) {
  setProgressPhase(ProgressPhase::Commit);
  // On fsync failure the descriptor stays open and closed stays false, so the discard path closes
  // it.
  if (!io.fsync(staging.fd)) return ErrorCode::WriteFailed;
  // Taken before closing, and its size is what a successful publish returns.
  FileStat stat = VEX_TRY(io.fstat(staging.fd));
  io.close(staging.fd);
  staging.closed = true;
  OutputPlace& place = *staging.place;
  const int directory = place.directoryFd();
  // The archive appears only where the destination's path still leads.
  VEX_TRY(place.checkStillReached());
  Cleanup cleanup = Cleanup::Complete;
  if (replace) {
    cleanup = VEX_TRY(replaceOutput(io, staging, states));
  } else {
    Status published = io.renameNoReplace(directory, staging.name, directory, place.baseName());
    if (!published) {
      // An existing destination is reported as OutputPathExists; the staging file stays and is
      // discarded by the caller.
      return published.error() == ErrorCode::PathAlreadyExists ? ErrorCode::OutputPathExists : published.error();
    }
  }
  // The states are set only once the archive is in place.
  states.publication = Publication::Committed;
  states.cleanup = cleanup;
  // A failed directory sync does not fail the publish; it only marks durability as Uncertain.
  states.durability = syncDirectory(io, directory) ? Durability::Synchronized : Durability::Uncertain;
  return stat.size;
}

}  // namespace

Result<uint64_t> publishArchive(const SystemIo& io, StagingFile& staging, bool replace, CommitStates& states) {
  return namingOutput(publishStaged(io, staging, replace, states), staging.place->outputPath());
}

void discardTemporaryOutput(const SystemIo& io, StagingFile& staging, CommitStates& states) {
  setProgressPhase(ProgressPhase::Cleanup);
  if (!staging.closed) {
    io.close(staging.fd);
    staging.closed = true;
  }
  const int directory = staging.place->directoryFd();
  // Cleanup counts as complete only when the staging name still holds the file and the unlink
  // succeeds.
  bool removed = stagingNameHoldsFile(io, staging) && io.unlinkAt(directory, staging.name).ok();
  states.cleanup = removed ? Cleanup::Complete : Cleanup::Incomplete;
  if (removed) {
    // Directories made for the output are taken back only after a full removal.
    staging.place->takeBackMadeDirectories();
  } else if (auto left = io.statAt(directory, staging.name, false); left || left.error() != ErrorCode::FileNotFound) {
    // Whatever stays under the private name, the archive or an entry a
    // race moved there, is named by the cleanup warning.
    noteResidualPrivateData(staging.path);
  }
}

Result<StagingFile> createStagingFileOrReport(const SystemIo& io, OutputPlace& place, CommitStates& states) {
  bool leftBehind = false;
  auto created = namingOutput(createStagingFile(io, place, &leftBehind), place.outputPath());
  // A failed creation that left something behind is recorded as an uncommitted output with
  // incomplete cleanup.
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
  return writeArchive(io, place, manifest, replace, states, [&](const StagingFile& staging) -> Status {
    // The spool is opened inside the callback, after the staging file exists. The SystemFd is
    // declared outside the callback, so it stays open until writeArchive returns.
    spool = SystemFd(io, VEX_TRY(io.open(spoolPath, readOnly)));
    return copySpoolPayload(io, spool.get(), payloadLength, staging);
  });
}

Result<uint64_t> writeArchiveFromSlices(const SystemIo& io, OutputPlace& place,
                                        std::span<const std::string_view> slices, std::string_view manifest,
                                        bool replace, CommitStates& states) {
  return writeArchive(io, place, manifest, replace, states, [&](const StagingFile& staging) -> Status {
    for (std::string_view slice : slices) {
      // Empty slices are skipped rather than passed on as zero-length writes.
      if (!slice.empty()) VEX_TRY(writeToStaging(io, staging, slice));
    }
    return {};
  });
}

}  // namespace vex
