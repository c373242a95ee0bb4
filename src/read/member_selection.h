#pragma once
#include <string_view>
#include <vector>

#include "core/path_rules.h"
#include "core/result.h"
#include "read/member_entry.h"
#include "read/read_options.h"

namespace vex {

// The members a reading command asked for: exact member paths (a path also
// names everything below it) and include and exclude patterns.
struct MemberSelection {
  std::vector<std::string_view> exactPaths;  // --member values, then the --members-from records
  PatternSet patterns;                       // --include and --exclude
  bool active = false;                       // anything at all was asked for
};

// The selection of a list or unpack request.
MemberSelection memberSelectionFrom(const ReadOptions& options);

// Keeps the selected members of `members` (sorted by path, no two equal), in
// order, dropping the rest. An inactive selection keeps everything and checks
// nothing. Errors, in this order: PatternInvalid (an include, then an exclude
// pattern), UnsafePath (an exact path), SelectorNotFound (the first exact
// path that named no member; it becomes the failure detail), SelectionEmpty
// (members but none selected), OutOfMemory. After a failure the list's
// records are unspecified and it is only fit to be dropped.
Status selectMembers(MemberList& members, const MemberSelection& selection);

}  // namespace vex
