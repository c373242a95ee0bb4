#include "unpack/member_output.h"

#include <algorithm>
#include <optional>
#include <string>

#include "container/manifest_tree.h"
#include "core/budget_array.h"
#include "core/failure_detail.h"
#include "core/pinned_directory.h"
#include "core/worker_thread.h"
#include "unpack/extraction_context.h"
#include "unpack/member_placement.h"
#include "unpack/planned_directory.h"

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
  Status moved = publishPath(io, dirFd, privateName, dirFd, finalName);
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

// The member path of a pending directory, below the extraction root; empty
// for the root itself.
Result<std::string_view> memberPathBelowRoot(std::string_view path) {
  std::string_view root = ActiveExtraction.rootPath;
  if (path.substr(0, root.size()) != root) return ErrorCode::UnsafeDestination;
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && !root.empty() && root.back() != '/' && rest.front() != '/') return ErrorCode::UnsafeDestination;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

// The metadata of one pending directory: inside a private stage reached
// through `stage`, in place from the root and only when this run made it.
Status restorePending(const SystemIo& io, PlannedTree* stage, const PendingDirectory& pending) {
  const ExtractionContext& context = ActiveExtraction;
  const std::string_view rest = VEX_TRY(memberPathBelowRoot(pending.path));
  bool restored;
  if (rest.empty()) {
    restored = VEX_TRY(restoreDirectory(io, context.rootFd, ".", pending.mode, pending.mtimeNs));
  } else if (stage != nullptr) {
    VEX_TRY(checkArchivePath(rest));
    const std::shared_ptr<PlannedDirectory> parent = stage->parentOf(rest);
    const int parentFd = VEX_TRY(parent->open(io));
    restored = VEX_TRY(restoreDirectory(io, parentFd, memberFinalName(rest), pending.mode, pending.mtimeNs));
  } else {
    MemberParent parent = VEX_TRY(openMemberParent(io, rest, false));
    auto changed = restoreDirectory(io, parent.fd, parent.finalName, pending.mode, pending.mtimeNs);
    closeMemberParent(io, parent);
    restored = VEX_TRY(changed);
  }
  if (restored && !context.stageActive) countPublication();
  return {};
}

// Directories of one depth in a private stage are shared out in runs of
// this many; a depth with fewer than two runs' worth is restored on one
// thread. Each share holds a few handles whatever the depth.
constexpr size_t kDirectoriesPerShare = 64;
constexpr size_t kMaxShares = 8;
constexpr size_t kShareStackBytes = 262144;

// Slashes below the extraction root: directories of one count never lie on
// one another's path.
size_t directoryDepth(std::string_view path) {
  const std::string_view rest = path.substr(std::min(path.size(), ActiveExtraction.rootPath.size()));
  return static_cast<size_t>(std::count(rest.begin(), rest.end(), '/'));
}

// Indices of the pending directories, deepest first and, within one depth,
// last made first.
Result<BudgetArray<uint32_t>> deepestFirst(BudgetAllocator& budget, std::span<const PendingDirectory> directories) {
  BudgetArray<uint32_t> depths(&budget);
  VEX_TRY(depths.reserve(directories.size()));
  size_t deepest = 0;
  for (const PendingDirectory& pending : directories) {
    const size_t depth = directoryDepth(pending.path);
    deepest = std::max(deepest, depth);
    VEX_TRY(depths.push(static_cast<uint32_t>(depth)));
  }
  // A counting sort: every depth's run starts after those of the deeper ones.
  BudgetArray<uint32_t> starts(&budget);
  VEX_TRY(starts.reserve(deepest + 2));
  for (size_t i = 0; i < deepest + 2; ++i) VEX_TRY(starts.push(0));
  for (uint32_t depth : depths) ++starts[deepest - depth + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  BudgetArray<uint32_t> order(&budget);
  VEX_TRY(order.reserve(directories.size()));
  for (size_t i = 0; i < directories.size(); ++i) VEX_TRY(order.push(0));
  for (size_t i = directories.size(); i > 0; --i) order[starts[deepest - depths[i - 1]]++] = static_cast<uint32_t>(i - 1);
  return order;
}

struct MetadataShare {
  const SystemIo* io = nullptr;
  PlannedTree* stage = nullptr;  // inside a private stage
  std::span<const PendingDirectory> directories;
  std::span<const uint32_t> indices;
  Status result;
  const PendingDirectory* failed = nullptr;  // the one `result` is the failure of
};

void* restoreShare(void* argument) {
  auto* share = static_cast<MetadataShare*>(argument);
  for (uint32_t index : share->indices) {
    share->result = restorePending(*share->io, share->stage, share->directories[index]);
    if (!share->result) {
      share->failed = &share->directories[index];
      break;
    }
  }
  return nullptr;
}

// The failure of the first share that failed, naming its directory.
Status firstShareFailure(std::span<const MetadataShare> shares) {
  for (const MetadataShare& share : shares) {
    if (share.result) continue;
    if (auto member = memberPathBelowRoot(share.failed->path)) recordOutputFailure(share.result.error(), *member);
    return share.result;
  }
  return {};
}

// One depth's directories: inside a private stage on several threads when
// there are many, each share through a plan of its own that it keeps from
// one depth to the next; in place one after another.
Status restoreLevel(const SystemIo& io, std::optional<PlannedTree> (&stages)[kMaxShares],
                    std::span<const PendingDirectory> directories, std::span<const uint32_t> indices) {
  const ExtractionContext& context = ActiveExtraction;
  const size_t count = context.stageActive
                           ? shareCountFor(indices.size(), kDirectoriesPerShare, io.cpuCount(), kMaxShares)
                           : 1;
  MetadataShare shares[kMaxShares];
  const size_t each = (indices.size() + count - 1) / count;
  for (size_t i = 0; i < count; ++i) {
    const size_t first = std::min(indices.size(), i * each);
    PlannedTree* stage = nullptr;
    if (context.stageActive) {
      if (!stages[i]) stages[i].emplace(context.rootFd, DirectoryReach::Existing, false);
      stage = &*stages[i];
    }
    const std::span<const uint32_t> share = indices.subspan(first, std::min(each, indices.size() - first));
    shares[i] = MetadataShare{&io, stage, directories, share, {}};
  }
  runShares(shares, count, kShareStackBytes, restoreShare);
  return firstShareFailure(std::span<const MetadataShare>(shares, count));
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

Status createMemberSymlinks(const SystemIo& io, std::span<const PendingLink> links, bool overwrite,
                            ExtractionCounts& counts) {
  for (const PendingLink& link : links) {
    VEX_TRY(namingOutput(createOneSymlink(io, link, overwrite), link.memberPath));
    ++counts.symlinks;
  }
  return {};
}

Status applyDirectoryMetadata(BudgetAllocator& budget, const SystemIo& io,
                              std::span<const PendingDirectory> directories) {
  const ExtractionContext& context = ActiveExtraction;
  if (context.profile == MetadataProfile::Content) return {};
  if (context.rootFd < 0) return ErrorCode::UnsafeDestination;
  // Deepest first, whatever the order the archive lists them in: a
  // directory's mode may close it, so everything below it must be done
  // before it, and directories of one depth never lie on one another's path.
  BudgetArray<uint32_t> order = VEX_TRY(deepestFirst(budget, directories));
  std::optional<PlannedTree> stages[kMaxShares];
  size_t start = 0;
  while (start < order.size()) {
    const size_t depth = directoryDepth(directories[order[start]].path);
    size_t end = start + 1;
    while (end < order.size() && directoryDepth(directories[order[end]].path) == depth) ++end;
    VEX_TRY(restoreLevel(io, stages, directories, std::span<const uint32_t>(order.data() + start, end - start)));
    start = end;
  }
  return {};
}

}  // namespace vex
