#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/arena.h"
#include "core/budget_array.h"
#include "core/result.h"

namespace vex {

// The paths of a member set and the file-parent rule over them, beside the
// link rules of member_links.h: no member lies below a member that is a
// regular file. Members are admitted one at a time in any order, and the
// member that completes such a pair is refused as soon as it is admitted,
// whichever of the two comes first, with OutputPathConflict (what writing
// it would meet, a file where a directory has to be). So every reader of an
// archive gives that one error, and a writer that admits each member before
// it makes it never meets the pair on disk. The same table tells a path
// admitted twice.
//
// Holds every member path and every directory above one, each once; the
// paths are borrowed (they must outlive the table) and the table is charged
// to the block source. A member costs one pass over its bytes and, beyond
// its own entry, one lookup per directory above it that no earlier member
// brought in.
class MemberParents {
 public:
  explicit MemberParents(BlockSource source) : source_(source), slots_(source) {}

  // Room for `count` paths at once, for a caller that knows how many members
  // come (directories above them may still grow the table).
  Status reserve(size_t count) { return growFor(count); }

  // A member's path, which has passed checkArchivePath: OutputPathConflict
  // when a directory above it is a regular file admitted before, OutOfMemory
  // when the table cannot grow. False when the path was admitted before (the
  // caller decides what a repeat means).
  Result<bool> admitPath(std::string_view path);
  // The member admitted last is a regular file: OutputPathConflict when a
  // member admitted before lies below it.
  Status markFile();

 private:
  struct Slot {
    const char* key;  // null: empty
    uint64_t word;    // the path's hash above bit 15, its length and its flags below
  };
  Result<size_t> findOrAdd(std::string_view key, uint64_t hash, bool& added);
  Status growFor(size_t count);

  BlockSource source_;
  BudgetArray<Slot> slots_;
  size_t count_ = 0;
  size_t last_ = 0;  // the slot of the member admitted last
};

}  // namespace vex
