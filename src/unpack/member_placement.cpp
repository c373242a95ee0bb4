#include "unpack/member_placement.h"

#include <string>

#include "core/archive_path.h"
#include "core/cancel.h"
#include "core/pinned_directory.h"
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

// Remembers a directory this run made in place, so that it alone gets the
// archive's metadata later; the record grows with the archive, so each entry
// is charged to the run's budget (MemoryBudgetExceeded).
Status rememberMadeDirectory(const SystemIo& io, int dirFd) {
  ExtractionContext& context = ActiveExtraction;
  if (context.stageActive) return {};
  auto stat = io.fstat(dirFd);
  if (!stat || !context.madeDirectories.insert(EntryIdentity{stat->device, stat->inode}).second) return {};
  return context.budget != nullptr ? context.budget->reserveMemory(kMadeDirectoryBytes) : Status{};
}

// Counts a directory made outside a private stage as a change to the root.
void countMadeDirectory() {
  if (!ActiveExtraction.stageActive) countPublication();
}

// Opens one component below `dirFd` as a path-only directory handle without
// following a link, making it first when it is missing and that is asked for.
Result<SystemFd> openComponent(const SystemIo& io, int dirFd, std::string_view component, bool createMissing) {
  bool made = false;
  auto directory = reachMemberDirectory(
      io, dirFd, component, createMissing ? DirectoryReach::MakeIfMissing : DirectoryReach::Existing, &made);
  if (made) countMadeDirectory();
  if (made && directory) VEX_TRY(rememberMadeDirectory(io, directory->get()));
  return directory;
}

Result<int> extractionRootHandle() {
  int rootFd = ActiveExtraction.rootFd;
  if (rootFd < 0) return ErrorCode::UnsafeDestination;
  return rootFd;
}

}  // namespace

Result<bool> admitMember(std::string_view memberPath) {
  VEX_TRY(pollCancellation());
  addProgress(0, 1);
  ExtractionContext& context = ActiveExtraction;
  ++context.membersConsidered;
  if (context.selectionActive) {
    if (!context.members.empty() && !markCoveringPaths(context, memberPath)) return false;
    if (!context.patternIndexBuilt) {
      context.patternIndex = VEX_TRY(PatternSelection::build(context.patterns, nullptr));
      context.patternIndexBuilt = true;
    }
    if (!context.patternIndex.selects(memberPath)) return false;
  }
  ++context.membersAdmitted;
  return true;
}

Status rejectSymlinkComponents(const SystemIo& io, std::string_view memberPath, bool includeFinal) {
  VEX_TRY(checkArchivePath(memberPath));
  // Each prefix is looked at relative to a handle on its parent, so a deep
  // member costs one lookup per component rather than one per prefix length.
  SystemFd held;
  int current = VEX_TRY(extractionRootHandle());
  size_t start = 0;
  for (;;) {
    size_t slash = memberPath.find('/', start);
    bool last = slash == std::string_view::npos;
    if (last && !includeFinal) return {};
    size_t end = last ? memberPath.size() : slash;
    std::string_view component = memberPath.substr(start, end - start);
    auto stat = io.statAt(current, component, false);
    // Nothing below a missing component exists either.
    if (!stat) return stat.error() == ErrorCode::FileNotFound ? Status{} : Status{stat.error()};
    if (stat->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
    bool lastExamined = last || (!includeFinal && memberPath.find('/', end + 1) == std::string_view::npos);
    if (stat->kind != FileKind::Directory && !lastExamined) return ErrorCode::OutputPathConflict;
    if (lastExamined) return {};
    auto next = openComponent(io, current, component, false);
    if (!next) return next.error() == ErrorCode::FileNotFound ? Status{} : Status{next.error()};
    held = std::move(*next);
    current = held.get();
    start = end + 1;
  }
}

Result<MemberParent> openMemberParent(const SystemIo& io, std::string_view memberPath, bool createMissing) {
  VEX_TRY(checkArchivePath(memberPath));
  int rootFd = VEX_TRY(extractionRootHandle());
  size_t lastSlash = memberPath.rfind('/');
  if (lastSlash == std::string_view::npos) return MemberParent{memberPath, rootFd, false};

  SystemFd current;
  size_t start = 0;
  while (start < lastSlash) {
    size_t slash = memberPath.find('/', start);
    int at = current.valid() ? current.get() : rootFd;
    current = VEX_TRY(openComponent(io, at, memberPath.substr(start, slash - start), createMissing));
    start = slash + 1;
  }
  std::string_view finalName = memberPath.substr(lastSlash + 1);
  if (finalName.empty()) return ErrorCode::UnsafePath;
  return MemberParent{finalName, current.release(), true};
}

void closeMemberParent(const SystemIo& io, MemberParent& parent) {
  if (parent.owned) io.close(parent.fd);
  parent.owned = false;
  parent.fd = -1;
}

Result<SystemFd> reachMemberDirectory(const SystemIo& io, int dirFd, std::string_view name, DirectoryReach reach,
                                      bool* made) {
  bool ignored = false;
  bool& madeHere = made != nullptr ? *made : ignored;
  madeHere = false;
  auto makeIt = [&]() -> Status {
    Status created = io.mkdirAt(dirFd, name, kNewDirectoryMode);
    madeHere = created.ok();
    if (!created && created.error() != ErrorCode::PathAlreadyExists) return created.error();
    return {};
  };
  if (reach == DirectoryReach::MakeFirst) VEX_TRY(makeIt());
  auto pinned = pinDirectory(io, dirFd, name);
  if (!pinned && pinned.error() == ErrorCode::FileNotFound && reach == DirectoryReach::MakeIfMissing) {
    VEX_TRY(makeIt());
    pinned = pinDirectory(io, dirFd, name);
  }
  if (!pinned) {
    if (pinned.error() == ErrorCode::SymLinkLoop) return ErrorCode::SymlinkEscape;
    if (pinned.error() == ErrorCode::NotDir) return ErrorCode::OutputPathConflict;
    return pinned.error();
  }
  return std::move(*pinned);
}

std::string_view memberFinalName(std::string_view memberPath) {
  const size_t slash = memberPath.rfind('/');
  return memberPath.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

Status makeMemberDirectory(const SystemIo& io, std::string_view memberPath) {
  VEX_TRY(rejectSymlinkComponents(io, memberPath, true));
  MemberParent parent = VEX_TRY(openMemberParent(io, memberPath, true));
  bool made = false;
  auto directory = reachMemberDirectory(io, parent.fd, parent.finalName, DirectoryReach::MakeFirst, &made);
  closeMemberParent(io, parent);
  if (made) countMadeDirectory();
  if (!directory) return directory.error();
  if (made) VEX_TRY(rememberMadeDirectory(io, directory->get()));
  return {};
}

}  // namespace vex
