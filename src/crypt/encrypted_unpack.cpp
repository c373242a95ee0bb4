#include <fcntl.h>

#include "core/system_fd.h"
#include "crypt/decrypting_run.h"
#include "crypt/encrypted_reports.h"
#include "crypt/encrypted_roads.h"
#include "core/publication.h"
#include "unpack/unpack_command.h"
#include "unpack/unpack_dry_run.h"

namespace vex {
namespace {

// An encrypted archive is only ever unpacked into a new destination:
// anything at the path, a dangling symbolic link included, refuses it.
Status checkNewDestination(const SystemIo& io, std::string_view destination) {
  if (destination.empty() || destination.find('\0') != std::string_view::npos) return ErrorCode::IoFailed;
  Result<FileStat> existing = io.stat(destination, false);
  if (existing) return ErrorCode::EncryptedOverwriteUnsupported;
  switch (existing.error()) {
    case ErrorCode::FileNotFound: return {};
    case ErrorCode::OutOfMemory:
    case ErrorCode::Cancelled: return existing.error();
    default: return ErrorCode::IoFailed;
  }
}

Status syncDirectory(const SystemIo& io, std::string_view path) {
  if (path.empty()) return ErrorCode::IoFailed;
  Result<int> opened = io.openDirAt(AT_FDCWD, path);
  if (!opened) return ErrorCode::IoFailed;
  SystemFd directory(io, *opened);
  if (!io.fsync(directory.get())) return ErrorCode::IoFailed;
  return {};
}

// Extracts the decrypted archive into "stage" inside the workspace, then
// moves that tree to the destination without replacing anything. True when
// the destination's parent reached storage too.
Result<bool> unpackAndPublish(const SystemIo& io, const DecryptingRun& run, const EncryptedReadOptions& options,
                              UnpackReport& report) {
  std::string stage = joinWorkspacePath(run.workspace(), "stage");
  report = VEX_TRY(unpackArchive(io, run.innerPath(), stage, false, innerReadOptions(options, true)));
  if (!report.ok) return ErrorCode::InnerArchiveInvalid;
  VEX_TRY(syncDirectory(io, stage));
  Status moved = renameNoReplace(io, AT_FDCWD, stage, AT_FDCWD, options.destinationPath);
  if (!moved) return moved.error() == ErrorCode::PathAlreadyExists ? ErrorCode::OutputExists : ErrorCode::IoFailed;
  return syncParentDirectory(io, options.destinationPath);
}

}  // namespace

Status unpackEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options) {
  VEX_TRY(checkCryptoLibrary());
  if (options.overwrite) return ErrorCode::EncryptedOverwriteUnsupported;
  if (!options.dryRun) VEX_TRY(checkNewDestination(io, options.destinationPath));
  DecryptingRun run(io, options);
  // The real unpack decrypts beside its destination, so that publishing is
  // one rename within a file system.
  std::string base = options.dryRun ? privateTempBase() : std::string(parentDirectoryOf(options.destinationPath));
  VEX_TRY(run.decrypt(base));
  if (options.dryRun) {
    UnpackPlan plan = VEX_TRY(
        planUnpack(io, run.innerPath(), options.destinationPath, false, innerReadOptions(options, true)));
    bool residual = run.removeWorkspace();
    return writeEncryptedUnpackPlan(out, options.json, residual, options.archivePath, options.destinationPath, plan);
  }
  UnpackReport report;
  bool synchronized = VEX_TRY(unpackAndPublish(io, run, options, report));
  bool residual = run.removeWorkspace();
  VEX_TRY(writeEncryptedUnpackReport(out, options.json, residual, options.archivePath, options.destinationPath, report,
                                     !synchronized));
  if (!synchronized) return ErrorCode::CommitDurabilityUncertain;
  return {};
}

}  // namespace vex
