#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "decode/solid_cursor.h"

namespace vex {

// One member of a "VSOL2" stream, as the walk hands it on once it passed the
// entry rules. Views hold until the next member.
struct StreamEntry {
  uint8_t kind = 0;  // SolidEntryKind: 0 directory, 1 regular file, 3 symbolic link
  std::string_view path;
  uint64_t mode = 0;
  uint64_t mtimeNs = 0;
  uint64_t size = 0;  // a file's: its bytes are next at the cursor
  std::string_view linkTarget;
};

// What a walk does with each member. A file's visit consumes exactly its
// `size` bytes at the cursor: steps over, digests or copies them.
class EntryVisitor {
 public:
  virtual Status visit(const StreamEntry& entry, SolidCursor& cursor) = 0;

 protected:
  ~EntryVisitor() = default;
};

// The one walk over a whole "VSOL2" stream from the cursor, for every road
// that verifies or extracts one: the magic (UnsupportedSolidStream), each
// member through the EntryValidator (at most `entryLimit` of them) and then
// to `visitor`, no bytes after the last member (TrailingSolidBytes), the link
// rules of the whole set, and the "solid" descriptor's "file_count" and
// "dir_count" when present (FileCountMismatch, DirCountMismatch). Errors of
// the cursor and of the entry readers pass through, and so do the visitor's.
Status walkEntryStream(BudgetAllocator* budget, SolidCursor& cursor, const JsonValue& solid, uint64_t entryLimit,
                       EntryVisitor& visitor);

}  // namespace vex
