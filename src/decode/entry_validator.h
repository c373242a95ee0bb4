#pragma once
#include <cstdint>
#include <string_view>

#include "container/member_links.h"
#include "container/member_parents.h"
#include "core/member_name_bytes.h"
#include "core/result.h"
#include "core/budget_array.h"
#include "core/name_arena.h"
#include "core/budget_allocator.h"
#include "decode/entry_stream.h"

namespace vex {

// The one rule set for the members of an entry stream, applied by every road
// that verifies or extracts one, so that a stream the test accepts is a
// stream an unpack can write: the path rules, the member-name bytes, UTF-8,
// unique paths, no member below a regular file (refused as soon as the pair
// is complete, before a writer would meet it), the mode limit of entry
// representation 3, the command's entry limit, and at the end the link rules
// of the whole set. The loaded manifest's profile flags must be set. The
// member-name counter is 0 when a validator starts and when it is dropped.
class EntryValidator {
 public:
  // `entryLimit`: the most members the stream may hold, whatever its
  // descriptor declares (or leaves out).
  EntryValidator(BudgetAllocator* budget, uint64_t entryLimit)
      : entryLimit_(entryLimit), copies_(budget), parents_(budgetBlockSource(budget)), members_(budget) {}

  // A member's path, checked before its other fields are read:
  // EntryLimitExceeded for the member past the entry limit, the errors of
  // checkArchivePath, NameBytesExceeded, InvalidUtf8Path (the path becomes the
  // failure detail), OutputPathConflict below a regular file admitted before,
  // DuplicateOutputPath.
  Status admitPath(std::string_view path);
  // The mode stored for the member admitted last: under entry representation 3
  // at most 0o777 (UnsupportedBinaryManifestEntry).
  Status admitMode(uint64_t mode) const;
  // The kind (0 directory, 1 regular file, 3 symbolic link; any other
  // UnsupportedSolidEntryType) and a link's target, already read under the
  // link target rules, of the member admitted last; OutputPathConflict for a
  // regular file that a member admitted before lies below.
  Status admitKind(uint8_t kind, std::string_view linkTarget);
  // The link rules over every member admitted: UnsafeLinkTarget, LinkAsParent.
  Status finish() const;

  // Both members of a "VS3" stream, the directory first, under the rules
  // above.
  Status admitCompact(const CompactStream& stream);

  uint64_t files() const { return files_; }
  uint64_t directories() const { return directories_; }

 private:
  uint64_t entryLimit_;
  MemberNameBytesPass nameBytes_;
  NameArena copies_;
  MemberParents parents_;
  BudgetArray<MemberView> members_;
  uint64_t files_ = 0;
  uint64_t directories_ = 0;
};

}  // namespace vex
