#include "pack/source_collection.h"

#include <algorithm>
#include <vector>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/member_name_bytes.h"
#include "core/path_table.h"
#include "core/progress_hooks.h"
#include "core/system_fd.h"
#include "core/utf8.h"
#include "pack/link_rules.h"
#include "pack/source_filter.h"

namespace vex {
namespace {

constexpr WideNanos kMaxStoredNanos = static_cast<WideNanos>(~0ull);

Result<SourceStat> snapshotAt(const SystemIo& io, int dirFd, std::string_view name) {
  FileStat stat = VEX_TRY(io.statAt(dirFd, name, false));
  return sourceStatFromFileStat(stat);
}

bool storableTime(WideNanos ns) { return ns >= 0 && ns <= kMaxStoredNanos; }

// The member root of a positional source: its last component, trailing "/"
// bytes ignored; empty for "/".
std::string_view memberRootOf(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  size_t slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// A directory walked only because a pattern may select something below it.
// It becomes an entry, admitted and checked like any other, only when
// something below it was collected.
struct PassedDirectory {
  std::string_view memberPath;
  std::string_view fsPath;
  SourceStat stat;
};

// Where a walk puts what it finds. `seen` is set in the base form, where
// selectors may cover one object twice.
struct Collector {
  NameArena& arena;
  const SystemIo& io;
  SourceEntryList& entries;
  PathTable* seen;
  const PatternSelection& patterns;
  BudgetArray<PassedDirectory> passed;
  bool leftOut = false;  // the patterns left an entry out
};

// What the patterns make of an entry as the walk meets it.
enum class Verdict : uint8_t { Collect, PassThrough, LeaveOut };

// An entry the patterns leave out is left where it lies: never looked at,
// read or walked, and its name never checked, so a pattern is the way past
// anything in it that could not be packed. A directory that is not selected
// but below which an include pattern may still select something is passed
// through. `ancestorsKnown` says the path's ancestors were judged on the way
// down: not excluded, and `included` tells whether one of them was included.
Verdict judge(Collector& collector, std::string_view memberPath, bool ancestorsKnown, bool included) {
  const PatternIndex& include = collector.patterns.include;
  const PatternIndex& exclude = collector.patterns.exclude;
  Verdict verdict = Verdict::Collect;
  if (ancestorsKnown ? exclude.matchesPath(memberPath) : exclude.matchesPathOrAncestor(memberPath)) {
    verdict = Verdict::LeaveOut;
  } else if (!included && !include.empty() &&
             !(ancestorsKnown ? include.matchesPath(memberPath) : include.matchesPathOrAncestor(memberPath))) {
    verdict = include.mayMatchBelow(memberPath) ? Verdict::PassThrough : Verdict::LeaveOut;
  }
  collector.leftOut = collector.leftOut || verdict == Verdict::LeaveOut;
  return verdict;
}

// A directory to pass through is remembered with its snapshot; anything else
// there is left out, unexamined beyond that snapshot. True when it is one.
Result<bool> passThrough(Collector& collector, std::string_view memberPath, std::string_view fsPath,
                         const SourceStat& stat) {
  if (stat.kind != FileKind::Directory) {
    collector.leftOut = true;
    return false;
  }
  VEX_TRY(collector.passed.push(PassedDirectory{memberPath, fsPath, stat}));
  return true;
}

// Appends a new member; the same object under a known member path is
// skipped, another object under it is a DuplicateMember.
Status appendEntry(Collector& collector, const SourceEntry& entry) {
  if (collector.seen == nullptr) return collector.entries.push(entry);
  bool inserted;
  uint64_t* inode = VEX_TRY(collector.seen->insert(entry.memberPath, entry.inode, inserted));
  if (inserted) return collector.entries.push(entry);
  if (*inode == entry.inode) return {};
  recordPathFailure(ErrorCode::DuplicateMember, entry.memberPath);
  return ErrorCode::DuplicateMember;
}

// One directory level of a walk: its open handle, its listing and how far
// the walk has got in it.
struct WalkLevel {
  SystemFd handle;
  std::vector<DirEntry> listing;
  size_t next = 0;
  std::string_view memberPath;
  std::string_view fsPath;
  bool included;  // an include pattern matched it or an ancestor, or there is none
};

Result<WalkLevel> openLevel(const SystemIo& io, int dirFd, std::string_view name, std::string_view memberPath,
                            std::string_view fsPath, bool included) {
  int fd = VEX_TRY(io.openDirAt(dirFd, name, true));
  WalkLevel level{SystemFd(io, fd), {}, 0, memberPath, fsPath, included};
  level.listing = VEX_TRY(io.readDir(fd));
  return level;
}

// Depth first and pre-order, each directory in its listing order, never
// following a link. Whether to descend is decided by the snapshot that every
// object gets anyway, so a listing that does not report entry kinds (as on
// some file systems) still leads into every directory. A failure to reach
// an object names its member path.
Status walkTree(Collector& collector, std::string_view memberPath, std::string_view fsPath, bool included) {
  const SystemIo& io = collector.io;
  std::vector<WalkLevel> levels;
  levels.push_back(VEX_TRY(namingPath(openLevel(io, AT_FDCWD, fsPath, memberPath, fsPath, included), memberPath)));
  while (!levels.empty()) {
    WalkLevel& level = levels.back();
    if (level.next == level.listing.size()) {
      levels.pop_back();
      continue;
    }
    std::string_view name = level.listing[level.next++].name;
    VEX_TRY(pollCancellation());
    addProgress(0, 1);
    int dirFd = level.handle.get();
    std::string_view childMember = VEX_TRY(collector.arena.concat({level.memberPath, "/", name}));
    Verdict verdict = judge(collector, childMember, true, level.included);
    if (verdict == Verdict::LeaveOut) continue;
    std::string_view childFs = VEX_TRY(collector.arena.joinPath(level.fsPath, name));
    if (verdict == Verdict::PassThrough) {
      SourceStat stat = VEX_TRY(namingPath(snapshotAt(io, dirFd, name), childMember));
      if (!VEX_TRY(passThrough(collector, childMember, childFs, stat))) continue;
      levels.push_back(VEX_TRY(namingPath(openLevel(io, dirFd, name, childMember, childFs, false), childMember)));
      continue;
    }
    SourceStat stat;
    if (collector.seen == nullptr) {
      stat = VEX_TRY(namingPath(snapshotAt(io, dirFd, name), childMember));
      VEX_TRY(admitMemberPath(childMember));
    } else {
      VEX_TRY(admitMemberPath(childMember));
      stat = VEX_TRY(namingPath(snapshotAt(io, dirFd, name), childMember));
    }
    SourceEntry entry = VEX_TRY(makeSourceEntry(collector.arena, io, dirFd, name, stat, childMember, childFs));
    VEX_TRY(appendEntry(collector, entry));
    if (stat.kind == FileKind::Directory) {
      levels.push_back(VEX_TRY(namingPath(openLevel(io, dirFd, name, childMember, childFs, true), childMember)));
    }
  }
  return {};
}

// The directories passed through that lead to a collected entry become
// entries themselves, as the filter would keep them; the others are dropped
// unexamined.
Status collectLeadingDirectories(Collector& collector) {
  if (collector.passed.empty()) return {};
  PathTable leading(collector.entries.budget());
  for (const SourceEntry& entry : collector.entries) VEX_TRY(leading.assignProperAncestors(entry.memberPath, 0));
  for (const PassedDirectory& directory : collector.passed) {
    if (!leading.contains(directory.memberPath)) {
      collector.leftOut = true;
      continue;
    }
    VEX_TRY(admitMemberPath(directory.memberPath));
    SourceEntry entry = VEX_TRY(makeSourceEntry(collector.arena, collector.io, AT_FDCWD, directory.fsPath,
                                                directory.stat, directory.memberPath, directory.fsPath));
    VEX_TRY(appendEntry(collector, entry));
  }
  return {};
}

// The last steps of both forms: order, patterns, link rules. Entries the
// walk left out count as filtered away: nothing left is SelectionEmpty.
Result<SourceEntryList> finishCollection(Collector& collector) {
  VEX_TRY(collectLeadingDirectories(collector));
  SourceEntryList& entries = collector.entries;
  sortSourceEntries(entries);
  SourceEntryList kept = VEX_TRY(filterSourceEntriesBy(std::move(entries), collector.patterns));
  if (kept.empty() && collector.leftOut) return ErrorCode::SelectionEmpty;
  VEX_TRY(checkSourceLinks(kept.budget(), std::span<const SourceEntry>(kept.data(), kept.size())));
  return kept;
}

// The positional source as the user typed it: a directory or a regular
// file, not a link to one.
Result<SourceStat> typedSourceStat(const SystemIo& io, std::string_view sourcePath) {
  SourceStat stat = VEX_TRY(snapshotAt(io, AT_FDCWD, sourcePath));
  if (stat.kind == FileKind::Symlink) return ErrorCode::UnsupportedSymlink;
  if (stat.kind != FileKind::Directory && stat.kind != FileKind::Regular) return ErrorCode::UnsupportedSourceKind;
  return stat;
}

// The base of the base form is a directory, or a link to one.
Status checkBaseDirectory(const SystemIo& io, std::string_view basePath) {
  FileStat base = VEX_TRY(io.stat(basePath, true));
  if (base.kind != FileKind::Directory) return ErrorCode::UnsupportedSourceKind;
  return {};
}

Result<std::vector<DirEntry>> listDirectory(const SystemIo& io, std::string_view path) {
  SystemFd dir(io, VEX_TRY(io.openDirAt(AT_FDCWD, path, false)));
  return io.readDir(dir.get());
}

// The entry of one object; makeSourceEntry names the object in a failure.
Result<SourceEntry> buildSourceEntry(NameArena& arena, const SystemIo& io, int dirFd, std::string_view name,
                                     const SourceStat& stat, std::string_view memberPath, std::string_view fsPath) {
  SourceEntry entry;
  entry.memberPath = memberPath;
  entry.fsPath = fsPath;
  entry.mode = stat.modePresent ? stat.mode : 0;
  entry.modePresent = stat.modePresent ? 1 : 0;
  entry.inode = stat.inode;
  entry.device = stat.device;
  switch (stat.kind) {
    case FileKind::Directory:
    case FileKind::Regular:
      entry.kind = stat.kind == FileKind::Directory ? SourceKind::Directory : SourceKind::File;
      entry.size = stat.kind == FileKind::Regular ? stat.size : 0;
      entry.specialBits = stat.specialBits;
      break;
    case FileKind::Symlink: {
      auto target = io.readLinkAt(dirFd, name);
      if (!target) return target.error() == ErrorCode::NameTooLong ? ErrorCode::UnsafeLinkTarget : target.error();
      if (target->empty() || target->size() > kLinkTargetReadBytes) return ErrorCode::UnsafeLinkTarget;
      entry.linkTarget = VEX_TRY(arena.copy(*target));
      std::string_view copied = entry.linkTarget;
      if (copied.find('\0') != std::string_view::npos || !isValidUtf8(copied) || copied[0] == '/') {
        return ErrorCode::UnsafeLinkTarget;
      }
      entry.kind = SourceKind::Symlink;
      break;
    }
    default:
      return ErrorCode::UnsupportedSourceKind;
  }
  if (!storableTime(stat.mtimeNs) || !storableTime(stat.ctimeNs)) return ErrorCode::UnsupportedTimestamp;
  entry.mtimeNs = static_cast<uint64_t>(stat.mtimeNs);
  entry.ctimeNs = static_cast<uint64_t>(stat.ctimeNs);
  return entry;
}

// One selected path below `basePath`, and its tree when it is a directory.
// The collector's `seen` maps member paths to inodes: the same object twice
// is collected once, two objects under one member path are a
// DuplicateMember.
Status addSelectedPath(Collector& collector, std::string_view basePath, std::string_view selectedPath) {
  Verdict verdict = judge(collector, selectedPath, false, false);
  if (verdict == Verdict::LeaveOut) return {};
  if (verdict == Verdict::Collect) VEX_TRY(admitMemberPath(selectedPath));
  NameArena& arena = collector.arena;
  std::string_view memberPath = VEX_TRY(arena.copy(selectedPath));
  std::string_view fsPath = VEX_TRY(arena.joinPath(basePath, selectedPath));
  SourceStat stat = VEX_TRY(namingPath(snapshotAt(collector.io, AT_FDCWD, fsPath), memberPath));
  if (verdict == Verdict::PassThrough) {
    bool directory = VEX_TRY(passThrough(collector, memberPath, fsPath, stat));
    return directory ? walkTree(collector, memberPath, fsPath, false) : Status{};
  }
  SourceEntry entry = VEX_TRY(makeSourceEntry(arena, collector.io, AT_FDCWD, fsPath, stat, memberPath, fsPath));
  VEX_TRY(appendEntry(collector, entry));
  if (stat.kind == FileKind::Directory) VEX_TRY(walkTree(collector, memberPath, fsPath, true));
  return {};
}

}  // namespace

Status admitMemberPath(std::string_view memberPath) {
  VEX_TRY(checkArchivePath(memberPath));
  VEX_TRY(namingPath(addMemberNameBytes(memberPath.size()), memberPath));
  if (!isValidUtf8(memberPath)) {
    recordFailureDetail(memberPath);
    return ErrorCode::InvalidUtf8Path;
  }
  return {};
}

Result<SourceEntry> makeSourceEntry(NameArena& arena, const SystemIo& io, int dirFd, std::string_view name,
                                    const SourceStat& stat, std::string_view memberPath, std::string_view fsPath) {
  return namingPath(buildSourceEntry(arena, io, dirFd, name, stat, memberPath, fsPath), memberPath);
}

Result<SourceEntryList> collectSingleSource(NameArena& arena, const SystemIo& io, std::string_view sourcePath,
                                            const PatternSet& patterns) {
  VEX_TRY(validatePatterns(patterns.include, patterns.exclude));
  SourceStat stat = VEX_TRY(namingPath(typedSourceStat(io, sourcePath), sourcePath));
  std::string_view root = memberRootOf(sourcePath);
  VEX_TRY(namingPath(admitMemberPath(root), sourcePath));
  std::string_view memberRoot = VEX_TRY(arena.copy(root));
  std::string_view fsRoot = VEX_TRY(arena.copy(sourcePath));

  SourceEntryList entries(arena.budget());
  SourceEntry rootEntry = VEX_TRY(makeSourceEntry(arena, io, AT_FDCWD, fsRoot, stat, memberRoot, fsRoot));
  VEX_TRY(entries.push(rootEntry));
  PatternSelection selection = VEX_TRY(PatternSelection::build(patterns, arena.budget()));
  Collector collector{arena, io, entries, nullptr, selection, BudgetArray<PassedDirectory>(arena.budget())};
  // The root is what the user named: it is collected whatever the patterns
  // say, and the filter then decides; they only steer the walk below it.
  if (stat.kind == FileKind::Directory) {
    Verdict verdict = judge(collector, memberRoot, true, false);
    if (verdict != Verdict::LeaveOut) VEX_TRY(walkTree(collector, memberRoot, fsRoot, verdict == Verdict::Collect));
  }
  return finishCollection(collector);
}

Result<SourceEntryList> collectSelectedSources(NameArena& arena, const SystemIo& io, const SourceSelection& selection,
                                               const PatternSet& patterns) {
  VEX_TRY(validatePatterns(patterns.include, patterns.exclude));
  VEX_TRY(namingPath(checkBaseDirectory(io, selection.path), selection.path));

  SourceEntryList entries(arena.budget());
  PathTable seen(arena.budget());
  PatternSelection patternSelection = VEX_TRY(PatternSelection::build(patterns, arena.budget()));
  Collector collector{arena, io, entries, &seen, patternSelection, BudgetArray<PassedDirectory>(arena.budget())};
  for (std::string_view selector : selection.selectors) {
    if (selector == ".") {
      std::vector<DirEntry> listing = VEX_TRY(namingPath(listDirectory(io, selection.path), selection.path));
      // addSelectedPath keeps its own copy of each name.
      for (const DirEntry& found : listing) VEX_TRY(addSelectedPath(collector, selection.path, found.name));
      continue;
    }
    VEX_TRY(namingPath(checkRelativePath(selector), selector));
    VEX_TRY(addSelectedPath(collector, selection.path, selector));
  }
  return finishCollection(collector);
}

}  // namespace vex
