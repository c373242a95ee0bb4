#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/path_rules.h"
#include "core/pattern_index.h"
#include "core/result.h"

namespace vex {

// A directory entry as the file system knows it, whatever its name.
struct EntryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const EntryIdentity&) const = default;
};
struct EntryIdentityHash {
  size_t operator()(const EntryIdentity& id) const { return std::hash<uint64_t>()(id.inode * 31 + id.device); }
};

// The one record of the running unpack. The command fills it at the start of
// a run and resets it on every exit; the placement operations and member
// writers read the selection and the profile from it and count in it.
// Everything but the publication count is touched by the main thread only;
// the count is atomic because file workers publish beside it.
struct ExtractionContext {
  MetadataProfile profile = MetadataProfile::Exact;
  std::string rootPath;  // the stage directory or the destination
  std::atomic<uint64_t> publicationCount{0};
  std::vector<std::string_view> members;  // exact member paths, borrowed
  PatternSet patterns;                    // include and exclude, borrowed
  // The patterns made ready by the first admission of a run. On the plain
  // heap: the context outlives every run's budget.
  PatternSelection patternIndex;
  bool patternIndexBuilt = false;
  bool selectionActive = false;
  std::vector<uint8_t> matched;  // one flag per exact member path
  // The exact member paths by the hash of their text, built by the first
  // admission of a run, so a member looks up its own path and each of its
  // parents instead of comparing itself with every exact path.
  std::unordered_multimap<uint64_t, uint32_t> memberIndex;
  bool memberIndexBuilt = false;
  uint64_t membersConsidered = 0;
  uint64_t membersAdmitted = 0;
  int rootFd = -1;  // the pinned extraction root, borrowed; -1 while none is set
  bool stageActive = false;
  // The directories this run made outside a private stage: only they get
  // the archive's mode and time; directories that were there keep theirs.
  // Each one is charged to the run's budget (kMadeDirectoryBytes).
  std::unordered_set<EntryIdentity, EntryIdentityHash> madeDirectories;
  BudgetAllocator* budget = nullptr;  // the run's, borrowed
};

// What one entry of madeDirectories holds on the heap: its node with the
// heap's header, and its share of the buckets.
inline constexpr uint64_t kMadeDirectoryBytes = 64;

extern ExtractionContext ActiveExtraction;

// Puts every field back to its initial value, the manifest profile flags
// included (the root handle belongs to whoever pinned it).
void resetExtractionContext();

// Counts one change made to the extraction root.
inline void countPublication() { ActiveExtraction.publicationCount.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vex
