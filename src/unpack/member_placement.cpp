#include "unpack/member_placement.h"

#include <string>

#include "core/archive_path.h"
#include "core/cancel.h"
#include "core/progress_hooks.h"
#include "core/system_fd.h"
#include "unpack/extraction_context.h"

namespace vex {
namespace {

constexpr uint32_t kNewDirectoryMode = 0777;

constexpr uint64_t kHashStart = 14695981039346656037ULL;

uint64_t continueHash(uint64_t hash, char byte) { return (hash ^ static_cast<uint8_t>(byte)) * 1099511628211ULL; }

uint64_t pathHash(std::string_view path) {
  uint64_t hash = kHashStart;
  for (char byte : path) hash = continueHash(hash, byte);
  return hash;
}

void buildMemberIndex(ExtractionContext& context) {
  context.memberIndex.reserve(context.members.size());
  for (uint32_t i = 0; i < context.members.size(); ++i) {
    context.memberIndex.emplace(pathHash(context.members[i]), i);
  }
  context.memberIndexBuilt = true;
}

// Marks the exact paths equal to `prefix` (hashing to `hash`); true when any.
bool markExactPath(ExtractionContext& context, uint64_t hash, std::string_view prefix) {
  bool found = false;
  auto [first, last] = context.memberIndex.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (context.members[it->second] != prefix) continue;
    context.matched[it->second] = 1;
    found = true;
  }
  return found;
}

// An exact path covers the member equal to it and every member below it:
// the member's own path and each of its parents are looked up, the hash
// growing by one byte at a time.
bool markCoveringPaths(ExtractionContext& context, std::string_view memberPath) {
  if (!context.memberIndexBuilt) buildMemberIndex(context);
  bool found = false;
  uint64_t hash = kHashStart;
  for (size_t i = 0; i < memberPath.size(); ++i) {
    if (memberPath[i] == '/') found = markExactPath(context, hash, memberPath.substr(0, i)) || found;
    hash = continueHash(hash, memberPath[i]);
  }
  return markExactPath(context, hash, memberPath) || found;
}

OpenOptions directoryHandleOptions() {
  OpenOptions options;
  options.directory = true;
  options.noFollow = true;
  options.pathOnly = true;
  return options;
}

// Opens one component below `dirFd` as a path-only directory handle, making
// it first when it is missing and that is asked for.
Result<int> openComponent(const SystemIo& io, int dirFd, std::string_view component, bool createMissing) {
  auto opened = io.openAt(dirFd, component, directoryHandleOptions());
  if (opened) return opened;
  ErrorCode error = opened.error();
  if (error == ErrorCode::SymLinkLoop) return ErrorCode::SymlinkEscape;
  if (error == ErrorCode::NotDir) {
    // A path-only open of a link with O_DIRECTORY reports "not a directory".
    auto stat = io.statAt(dirFd, component, false);
    if (stat && stat->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
    return ErrorCode::OutputPathConflict;
  }
  if (error != ErrorCode::FileNotFound || !createMissing) return error;
  Status made = io.mkdirAt(dirFd, component, kNewDirectoryMode);
  if (made) {
    if (!ActiveExtraction.stageActive) countPublication();
  } else if (made.error() != ErrorCode::PathAlreadyExists) {
    return made.error();
  }
  return openComponent(io, dirFd, component, false);
}

}  // namespace

Status checkMemberPath(std::string_view memberPath) {
  VEX_TRY(checkArchivePath(memberPath));
  if (memberPath.find('\0') != std::string_view::npos) return ErrorCode::UnsafePath;
  return {};
}

Result<bool> admitMember(std::string_view memberPath) {
  VEX_TRY(pollCancellation());
  addProgress(0, 1);
  ExtractionContext& context = ActiveExtraction;
  ++context.membersConsidered;
  if (context.selectionActive) {
    if (!context.members.empty() && !markCoveringPaths(context, memberPath)) return false;
    if (!matchesSelection(context.patterns, memberPath)) return false;
  }
  ++context.membersAdmitted;
  return true;
}

Status rejectSymlinkComponents(const SystemIo& io, std::string_view rootPath, std::string_view memberPath,
                               bool includeFinal) {
  VEX_TRY(checkMemberPath(memberPath));
  auto root = io.stat(rootPath, false);
  if (!root) return root.error() == ErrorCode::FileNotFound ? Status{} : Status{root.error()};
  if (root->kind == FileKind::Symlink) return ErrorCode::UnsafeDestination;

  // Each prefix is looked at relative to a handle on its parent, so a deep
  // member costs one lookup per component rather than one per prefix length.
  auto opened = io.open(rootPath, directoryHandleOptions());
  if (!opened) {
    if (opened.error() == ErrorCode::FileNotFound) return {};
    return opened.error() == ErrorCode::SymLinkLoop ? ErrorCode::UnsafeDestination : opened.error();
  }
  SystemFd current(io, *opened);
  size_t start = 0;
  for (;;) {
    size_t slash = memberPath.find('/', start);
    bool last = slash == std::string_view::npos;
    if (last && !includeFinal) return {};
    size_t end = last ? memberPath.size() : slash;
    std::string_view component = memberPath.substr(start, end - start);
    auto stat = io.statAt(current.get(), component, false);
    // Nothing below a missing component exists either.
    if (!stat) return stat.error() == ErrorCode::FileNotFound ? Status{} : Status{stat.error()};
    if (stat->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
    bool lastExamined = last || (!includeFinal && memberPath.find('/', end + 1) == std::string_view::npos);
    if (stat->kind != FileKind::Directory && !lastExamined) return ErrorCode::OutputPathConflict;
    if (lastExamined) return {};
    auto next = openComponent(io, current.get(), component, false);
    if (!next) return next.error() == ErrorCode::FileNotFound ? Status{} : Status{next.error()};
    current = SystemFd(io, *next);
    start = end + 1;
  }
}

Result<MemberParent> openMemberParent(const SystemIo& io, std::string_view memberPath, bool createMissing) {
  VEX_TRY(checkMemberPath(memberPath));
  int rootFd = ActiveExtraction.rootFd;
  if (rootFd < 0) return ErrorCode::UnsafeDestination;
  size_t lastSlash = memberPath.rfind('/');
  if (lastSlash == std::string_view::npos) return MemberParent{memberPath, rootFd, false};

  int current = rootFd;
  size_t start = 0;
  while (start < lastSlash) {
    size_t slash = memberPath.find('/', start);
    auto next = openComponent(io, current, memberPath.substr(start, slash - start), createMissing);
    if (current != rootFd) io.close(current);
    if (!next) return next.error();
    current = *next;
    start = slash + 1;
  }
  std::string_view finalName = memberPath.substr(lastSlash + 1);
  if (finalName.empty()) {
    io.close(current);
    return ErrorCode::UnsafePath;
  }
  return MemberParent{finalName, current, true};
}

void closeMemberParent(const SystemIo& io, MemberParent& parent) {
  if (parent.owned) io.close(parent.fd);
  parent.owned = false;
  parent.fd = -1;
}

Status makeMemberDirectory(const SystemIo& io, std::string_view rootPath, std::string_view memberPath) {
  VEX_TRY(rejectSymlinkComponents(io, rootPath, memberPath, true));
  MemberParent parent = VEX_TRY(openMemberParent(io, memberPath, true));
  Status result;
  Status made = io.mkdirAt(parent.fd, parent.finalName, kNewDirectoryMode);
  if (made) {
    if (!ActiveExtraction.stageActive) countPublication();
  } else if (made.error() != ErrorCode::PathAlreadyExists) {
    result = made;
  } else {
    auto stat = io.statAt(parent.fd, parent.finalName, false);
    if (!stat) result = stat.error();
    else if (stat->kind == FileKind::Symlink) result = ErrorCode::SymlinkEscape;
    else if (stat->kind != FileKind::Directory) result = ErrorCode::OutputPathConflict;
  }
  closeMemberParent(io, parent);
  return result;
}

}  // namespace vex
