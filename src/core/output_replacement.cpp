#include "core/output_replacement.h"

#include "core/residual_workspace.h"

namespace vex {
namespace {

// What a name holds, by device and inode: the new archive (the staging
// file made for it) or something else.
enum class Holds : uint8_t { Nothing, Archive, RegularFile, OtherEntry, CannotTell };

struct Holding {
  Holds holds = Holds::CannotTell;
  FileKind kind = FileKind::Unknown;
  ErrorCode error = ErrorCode::None;  // why it cannot be told
};

struct Standing {
  Holding output;
  Holding stage;
};

Holding holdingOf(const SystemIo& io, const StagingFile& staging, std::string_view name) {
  auto named = io.statAt(staging.place->directoryFd(), name, false);
  if (!named) {
    if (named.error() == ErrorCode::FileNotFound) return {Holds::Nothing};
    return {Holds::CannotTell, FileKind::Unknown, named.error()};
  }
  if (named->device == staging.device && named->inode == staging.inode) return {Holds::Archive, named->kind};
  return {named->kind == FileKind::Regular ? Holds::RegularFile : Holds::OtherEntry, named->kind};
}

Standing lookAtBothNames(const SystemIo& io, const StagingFile& staging) {
  return {holdingOf(io, staging, staging.place->baseName()), holdingOf(io, staging, staging.name)};
}

ErrorCode refusalOf(FileKind kind) {
  return kind == FileKind::Symlink ? ErrorCode::UnsafeDestination : ErrorCode::OutputPathConflict;
}

// After an exchange that did not end as planned the report says what stands
// at the output; what is left under the staging name is named by the
// discard that follows.
void reportWhatStands(const Standing& now, CommitStates& states) {
  if (now.output.holds == Holds::Archive) states.publication = Publication::Committed;
  else if (now.stage.holds == Holds::Archive) states.publication = Publication::NotCommitted;
  else states.publication = Publication::Unknown;
}

// The file the new archive replaced goes; one that cannot be removed stays
// under the staging name, which the cleanup warning gives.
Cleanup removeReplaced(const SystemIo& io, const StagingFile& staging) {
  if (io.unlinkAt(staging.place->directoryFd(), staging.name)) return Cleanup::Complete;
  noteResidualPrivateData(staging.path);
  return Cleanup::Incomplete;
}

// After the exchange the staging name holds what stood at the output: a
// regular file is removed; anything else, or what cannot be looked at, goes
// back in a second exchange.
Result<Cleanup> takeOutSwapped(const SystemIo& io, const StagingFile& staging, CommitStates& states) {
  Standing now = lookAtBothNames(io, staging);
  // The exchange put the archive at the output; a look there that failed
  // does not undo that.
  if (now.output.holds == Holds::CannotTell) now.output.holds = Holds::Archive;
  if (now.output.holds == Holds::Archive) {
    switch (now.stage.holds) {
      case Holds::RegularFile: return removeReplaced(io, staging);
      case Holds::Nothing: return Cleanup::Complete;  // somebody else took it away
      case Holds::OtherEntry:
      case Holds::CannotTell: {
        const ErrorCode refusal =
            now.stage.holds == Holds::OtherEntry ? refusalOf(now.stage.kind) : now.stage.error;
        const int directory = staging.place->directoryFd();
        if (io.renameExchange(directory, staging.name, directory, staging.place->baseName())) {
          now = lookAtBothNames(io, staging);
          // As above: our own exchange put the archive back under the
          // staging name, whether or not a look can confirm it.
          if (now.stage.holds == Holds::CannotTell) now.stage.holds = Holds::Archive;
          if (now.stage.holds == Holds::Archive && now.output.holds != Holds::Archive) return refusal;
          break;
        }
        // It could not go back: the archive stays at the output, and what
        // came out under the private name.
        reportWhatStands(now, states);
        return refusal;
      }
      case Holds::Archive: break;
    }
  }
  // Somebody else moved the names meanwhile.
  reportWhatStands(now, states);
  return ErrorCode::DestinationChanged;
}

}  // namespace

Result<Cleanup> replaceOutput(const SystemIo& io, const StagingFile& staging, CommitStates& states) {
  const int directory = staging.place->directoryFd();
  const std::string_view base = staging.place->baseName();
  Status placed = io.renameNoReplace(directory, staging.name, directory, base);
  if (placed) return Cleanup::Complete;
  const bool unsupported = placed.error() == ErrorCode::AtomicPublicationUnsupported;
  if (!unsupported && placed.error() != ErrorCode::PathAlreadyExists) return placed.error();
  auto existing = io.statAt(directory, base, false);
  if (!existing && !(unsupported && existing.error() == ErrorCode::FileNotFound)) {
    return existing.error() == ErrorCode::FileNotFound ? ErrorCode::DestinationChanged : existing.error();
  }
  if (existing && existing->kind != FileKind::Regular) return refusalOf(existing->kind);
  if (!unsupported) {
    Status swapped = io.renameExchange(directory, staging.name, directory, base);
    if (swapped) return takeOutSwapped(io, staging, states);
    if (swapped.error() == ErrorCode::FileNotFound) return ErrorCode::DestinationChanged;
    if (swapped.error() != ErrorCode::AtomicPublicationUnsupported) return swapped.error();
  }
  // A file system that can do neither: the plain rename onto what was just looked at.
  VEX_TRY(io.renameAt(directory, staging.name, directory, base));
  return Cleanup::Complete;
}

}  // namespace vex
