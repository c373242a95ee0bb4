#include "pack/source_reading.h"

#include "pack/source_output_conflict.h"

namespace vex {
namespace {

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
