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
  auto opened = pinDirectory(io, dirFd, component);
  if (opened) return opened;
  ErrorCode error = opened.error();
  if (error == ErrorCode::SymLinkLoop) return ErrorCode::SymlinkEscape;
  if (error == ErrorCode::NotDir) return ErrorCode::OutputPathConflict;
  if (error != ErrorCode::FileNotFound || !createMissing) return error;
  Status made = io.mkdirAt(dirFd, component, kNewDirectoryMode);
  if (!made && made.error() != ErrorCode::PathAlreadyExists) return made.error();
  SystemFd directory = VEX_TRY(openComponent(io, dirFd, component, false));
  if (made) {
    countMadeDirectory();
    VEX_TRY(rememberMadeDirectory(io, directory.get()));
  }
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
    if (!matchesSelection(context.patterns, memberPath)) return false;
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

std::string_view memberFinalName(std::string_view memberPath) {
  const size_t slash = memberPath.rfind('/');
  return memberPath.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

Result<std::shared_ptr<DirectoryHandle>> ParentChain::parentOf(std::string_view memberPath, bool createMissing) {
  if (!ActiveExtraction.stageActive) {
    VEX_TRY(rejectSymlinkComponents(io_, memberPath, false));
    MemberParent parent = VEX_TRY(openMemberParent(io_, memberPath, createMissing));
    return std::make_shared<DirectoryHandle>(io_, parent);
  }
  VEX_TRY(checkArchivePath(memberPath));
  const int rootFd = VEX_TRY(extractionRootHandle());
  const size_t lastSlash = memberPath.rfind('/');
  if (lastSlash == std::string_view::npos) {
    links_.clear();
    reached_.clear();
    return std::make_shared<DirectoryHandle>(io_, MemberParent{memberPath, rootFd, false});
  }
  if (lastSlash + 1 == memberPath.size()) return ErrorCode::UnsafePath;
  const std::string_view directory = memberPath.substr(0, lastSlash);

  // Keep the links of the leading components both directories share.
  size_t kept = 0;
  while (kept < links_.size()) {
    const size_t end = links_[kept].end;
    const bool shared = end <= directory.size() && directory.compare(0, end, reached_, 0, end) == 0 &&
                        (end == directory.size() || directory[end] == '/');
    if (!shared) break;
    ++kept;
  }
  links_.resize(kept);
  reached_.resize(kept == 0 ? 0 : links_.back().end);

  size_t start = kept == 0 ? 0 : links_.back().end + 1;
  while (start < directory.size()) {
    size_t end = directory.find('/', start);
    if (end == std::string_view::npos) end = directory.size();
    const std::string_view component = directory.substr(start, end - start);
    const int at = links_.empty() ? rootFd : links_.back().handle->fd();
    // As rejectSymlinkComponents: a link is an escape, anything but a
    // directory a conflict; a missing one is made or reported on opening.
    auto stat = io_.statAt(at, component, false);
    if (stat && stat->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
    if (stat && stat->kind != FileKind::Directory) return ErrorCode::OutputPathConflict;
    if (!stat && stat.error() != ErrorCode::FileNotFound) return stat.error();
    SystemFd opened = VEX_TRY(openComponent(io_, at, component, createMissing));
    reached_.assign(directory.substr(0, end));
    links_.push_back(Link{end, std::make_shared<DirectoryHandle>(std::move(opened))});
    start = end + 1;
  }
  return links_.back().handle;
}

void ParentChain::enter(std::string_view memberPath, SystemFd made) {
  const size_t lastSlash = memberPath.rfind('/');
  const std::string_view directory = memberPath.substr(0, lastSlash == std::string_view::npos ? 0 : lastSlash);
  if (directory != reached_) return;
  reached_.assign(memberPath);
  links_.push_back(Link{reached_.size(), std::make_shared<DirectoryHandle>(std::move(made))});
}

Status makeMemberDirectory(const SystemIo& io, ParentChain& parents, std::string_view memberPath) {
  std::shared_ptr<DirectoryHandle> parent;
  if (ActiveExtraction.stageActive) {
    parent = VEX_TRY(parents.parentOf(memberPath, true));
  } else {
    VEX_TRY(rejectSymlinkComponents(io, memberPath, true));
    MemberParent opened = VEX_TRY(openMemberParent(io, memberPath, true));
    parent = std::make_shared<DirectoryHandle>(io, opened);
  }
  const int parentFd = parent->fd();
  const std::string_view finalName = memberFinalName(memberPath);
  Status made = io.mkdirAt(parentFd, finalName, kNewDirectoryMode);
  if (made) {
    countMadeDirectory();
    auto directory = pinDirectory(io, parentFd, finalName);
    if (!directory) return {};
    if (ActiveExtraction.stageActive) parents.enter(memberPath, std::move(*directory));
    else VEX_TRY(rememberMadeDirectory(io, directory->get()));
    return {};
  }
  if (made.error() != ErrorCode::PathAlreadyExists) return made;
  auto stat = io.statAt(parentFd, finalName, false);
  if (!stat) return stat.error();
  if (stat->kind == FileKind::Symlink) return ErrorCode::SymlinkEscape;
  if (stat->kind != FileKind::Directory) return ErrorCode::OutputPathConflict;
  return {};
}

}  // namespace vex
