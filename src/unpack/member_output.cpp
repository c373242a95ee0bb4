#include "unpack/member_output.h"

#include <string>

#include "container/manifest_tree.h"
#include "core/pinned_directory.h"
#include "unpack/extraction_context.h"
#include "unpack/member_placement.h"

namespace vex {
namespace {

constexpr uint32_t kPermissionBits = 0777;
constexpr uint32_t kDefaultFileMode = 0644;
constexpr uint32_t kDefaultDirectoryMode = 0755;
constexpr uint64_t kNanosPerSecond = 1000000000;

bool modesRestored() {
  return ActiveExtraction.profile != MetadataProfile::Content && !ManifestProfileFlags.posixModesNotRecorded;
}

// A recorded mode of 0 means "none recorded", unless the manifest's entry
// representation records modes exactly.
uint32_t recordedOr(uint64_t recordedMode, uint32_t fallback) {
  if (recordedMode == 0 && !ManifestProfileFlags.entryRepresentation3) return fallback;
  return static_cast<uint32_t>(recordedMode & kPermissionBits);
}

// Moves a private name onto the final one: a plain rename where replacing is
// allowed (a regular file, or a link by a link), else one that never replaces.
Status moveIntoPlace(const SystemIo& io, int dirFd, std::string_view privateName, std::string_view finalName,
                     bool overwrite, bool replaceLink) {
  if (replaceLink) return io.renameAt(dirFd, privateName, dirFd, finalName);
  if (overwrite) {
    auto existing = io.statAt(dirFd, finalName, false);
    if (!existing && existing.error() != ErrorCode::FileNotFound) return existing.error();
    if (existing && existing->kind == FileKind::Symlink) return ErrorCode::UnsafeDestination;
    if (existing && existing->kind != FileKind::Regular) return ErrorCode::OutputPathConflict;
    return io.renameAt(dirFd, privateName, dirFd, finalName);
  }
  Status moved = publishPath(dirFd, privateName, dirFd, finalName);
  if (!moved && moved.error() == ErrorCode::PathAlreadyExists) return ErrorCode::OutputPathExists;
  return moved;
}

Status createOneSymlink(const SystemIo& io, const PendingLink& link, bool overwrite) {
  VEX_TRY(rejectSymlinkComponents(io, link.memberPath, false));
  MemberParent parent = VEX_TRY(openMemberParent(io, link.memberPath, true));
  int dirFd = parent.fd;
  std::string_view finalName = parent.finalName;
  std::string privateName;
  bool replaceLink = false;
  auto result = [&]() -> Status {
    auto existing = io.statAt(dirFd, finalName, false);
    bool found = existing.ok();
    if (!found && existing.error() != ErrorCode::FileNotFound) return existing.error();
    if (found) {
      if (!overwrite) return ErrorCode::OutputPathExists;
      if (existing->kind == FileKind::Directory) return ErrorCode::OutputPathConflict;
      replaceLink = existing->kind == FileKind::Symlink;
    }
    if (ActiveExtraction.stageActive) {
      VEX_TRY(io.symlinkAt(link.target, dirFd, finalName));
    } else {
      privateName = VEX_TRY(createUnderPrivateName(io, finalName, kTempMarker, [&](std::string_view name) {
        return io.symlinkAt(link.target, dirFd, name);
      }));
    }
    std::string_view madeName = privateName.empty() ? finalName : std::string_view(privateName);
    if (auto mtime = modificationTimeToRestore(link.mtimeNs)) {
      VEX_TRY(io.setModificationTimeAt(dirFd, madeName, *mtime));
    }
    if (privateName.empty()) return {};
    VEX_TRY(moveIntoPlace(io, dirFd, privateName, finalName, overwrite, replaceLink));
    privateName.clear();
    countPublication();
    return {};
  }();
  if (!privateName.empty()) (void)io.unlinkAt(dirFd, privateName);
  closeMemberParent(io, parent);
  return result;
}

// Sets a member directory's mode and time through a handle on the directory
// itself, taken without following a link and whatever its permission bits,
// so that nothing put in its place is ever changed. In place, a directory
// this run did not make keeps what it has. True when it was changed.
Result<bool> restoreDirectory(const SystemIo& io, int parentFd, std::string_view name, uint64_t recordedMode,
                              uint64_t recordedMtimeNs) {
  auto pinned = pinDirectory(io, parentFd, name);
  if (!pinned) {
    if (pinned.error() == ErrorCode::SymLinkLoop) return ErrorCode::SymlinkEscape;
    if (pinned.error() == ErrorCode::NotDir) return ErrorCode::OutputPathConflict;
    return pinned.error();
  }
  int fd = pinned->get();
  if (!ActiveExtraction.stageActive) {
    FileStat stat = VEX_TRY(io.fstat(fd));
    if (!ActiveExtraction.madeDirectories.contains(EntryIdentity{stat.device, stat.inode})) return false;
  }
  if (auto mode = directoryModeToRestore(recordedMode)) VEX_TRY(io.fchmod(fd, *mode));
  if (auto mtime = modificationTimeToRestore(recordedMtimeNs)) VEX_TRY(io.fsetModificationTime(fd, *mtime));
  return true;
}

}  // namespace

uint32_t fileCreationMode(uint64_t recordedMode) {
  if (!modesRestored()) return 0666;
  return recordedOr(recordedMode, kDefaultFileMode);
}

std::optional<uint32_t> fileModeToRestore(uint64_t recordedMode) {
  if (!modesRestored()) return std::nullopt;
  return recordedOr(recordedMode, kDefaultFileMode);
}

std::optional<uint32_t> directoryModeToRestore(uint64_t recordedMode) {
  if (!modesRestored()) return std::nullopt;
  return recordedOr(recordedMode, kDefaultDirectoryMode);
}

std::optional<uint64_t> modificationTimeToRestore(uint64_t recordedNs) {
  switch (ActiveExtraction.profile) {
    case MetadataProfile::Exact: return recordedNs;
    case MetadataProfile::Seconds: return recordedNs / kNanosPerSecond * kNanosPerSecond;
    case MetadataProfile::Content: break;
  }
  return std::nullopt;
}

Result<TempOutputFile> createTempOutputFile(const SystemIo& io, std::string_view memberPath,
                                            std::string_view outputPath, uint64_t recordedMode, bool overwrite) {
  VEX_TRY(rejectSymlinkComponents(io, memberPath, true));
  MemberParent parent = VEX_TRY(openMemberParent(io, memberPath, true));
  return createOutputFileIn(io, parent, outputPath, recordedMode, overwrite);
}

Result<TempOutputFile> createOutputFileIn(const SystemIo& io, const MemberParent& parent, std::string_view outputPath,
                                          uint64_t recordedMode, bool overwrite) {
  TempOutputFile file;
  file.outputPath = outputPath;
  file.finalName = parent.finalName;
  file.parentFd = parent.fd;
  file.parentOwned = parent.owned;
  file.overwriteAllowed = overwrite;
  // An entry already at the final name decides the error.
  auto refuseExisting = [&]() -> Status {
    auto existing = io.statAt(file.parentFd, file.finalName, false);
    if (existing) {
      if (existing->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
      if (!overwrite) return ErrorCode::OutputPathExists;
      if (existing->kind == FileKind::Directory) return ErrorCode::OutputPathConflict;
    } else if (existing.error() != ErrorCode::FileNotFound) {
      return existing.error();
    }
    return {};
  };
  OpenOptions options = newFileOptions(fileCreationMode(recordedMode));
  options.noFollow = true;
  auto create = [&](std::string_view name) -> Status {
    file.fd = VEX_TRY(io.openAt(file.parentFd, name, options));
    return {};
  };
  auto created = [&]() -> Status {
    if (ActiveExtraction.stageActive) {
      // Inside a private stage the name is almost always free: the
      // exclusive creation is the check, and only a clash is looked at.
      Status made = create(file.finalName);
      if (made || made.error() != ErrorCode::PathAlreadyExists) return made;
      VEX_TRY(refuseExisting());
      return made;
    }
    VEX_TRY(refuseExisting());
    file.tempName = VEX_TRY(createUnderPrivateName(io, file.finalName, kTempMarker, create));
    return {};
  }();
  if (!created) {
    discardTempOutputFile(file, io);
    return created.error();
  }
  return file;
}

Status restoreFileMetadata(const SystemIo& io, int fd, uint64_t recordedMode, uint64_t recordedMtimeNs) {
  if (auto mode = fileModeToRestore(recordedMode)) VEX_TRY(io.fchmod(fd, *mode));
  if (auto mtime = modificationTimeToRestore(recordedMtimeNs)) VEX_TRY(io.fsetModificationTime(fd, *mtime));
  return {};
}

Status publishOutputFile(TempOutputFile& file, const SystemIo& io) {
  if (!file.closed) {
    io.close(file.fd);
    file.fd = -1;
    file.closed = true;
  }
  if (!file.tempName.empty()) {
    VEX_TRY(moveIntoPlace(io, file.parentFd, file.tempName, file.finalName, file.overwriteAllowed, false));
  }
  file.moved = true;
  countPublication();
  return {};
}

Status writeMemberFromBuffer(const SystemIo& io, std::string_view memberPath, std::string_view outputPath,
                             std::string_view content, uint64_t recordedMode, uint64_t recordedMtimeNs,
                             bool overwrite) {
  TempOutputFile file = VEX_TRY(createTempOutputFile(io, memberPath, outputPath, recordedMode, overwrite));
  Status result = writeAllToFile(file.fd, io, content);
  if (result) result = restoreFileMetadata(io, file.fd, recordedMode, recordedMtimeNs);
  if (result) result = publishOutputFile(file, io);
  discardTempOutputFile(file, io);
  return result;
}

Status createMemberSymlinks(const SystemIo& io, std::span<const PendingLink> links, bool overwrite,
                            ExtractionCounts& counts) {
  for (const PendingLink& link : links) {
    VEX_TRY(createOneSymlink(io, link, overwrite));
    ++counts.symlinks;
  }
  return {};
}

Status applyDirectoryMetadata(const SystemIo& io, std::span<const PendingDirectory> directories) {
  const ExtractionContext& context = ActiveExtraction;
  if (context.profile == MetadataProfile::Content) return {};
  if (context.rootFd < 0) return ErrorCode::UnsafeDestination;
  std::string_view root = context.rootPath;
  ParentChain parents(io);
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    std::string_view path = it->path;
    if (path.substr(0, root.size()) != root) return ErrorCode::UnsafeDestination;
    std::string_view rest = path.substr(root.size());
    if (!rest.empty() && !root.empty() && root.back() != '/' && rest.front() != '/') {
      return ErrorCode::UnsafeDestination;
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    bool restored;
    if (rest.empty()) {
      restored = VEX_TRY(restoreDirectory(io, context.rootFd, ".", it->mode, it->mtimeNs));
    } else if (context.stageActive) {
      std::shared_ptr<DirectoryHandle> parent = VEX_TRY(parents.parentOf(rest, false));
      restored = VEX_TRY(restoreDirectory(io, parent->fd(), memberFinalName(rest), it->mode, it->mtimeNs));
    } else {
      MemberParent parent = VEX_TRY(openMemberParent(io, rest, false));
      auto changed = restoreDirectory(io, parent.fd, parent.finalName, it->mode, it->mtimeNs);
      closeMemberParent(io, parent);
      restored = VEX_TRY(changed);
    }
    if (restored && !context.stageActive) countPublication();
  }
  return {};
}

}  // namespace vex
