#pragma once
#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "decode/solid_cursor.h"
#include "unpack/extraction_records.h"
#include "unpack/solid_member_writer.h"

namespace vex {

// Writes the admitted members of a "VSOL2" entry stream at the cursor through
// `writer`. The stream is scanned first (scanSolidEntries: paths, kinds,
// sizes against the region, link targets and the link rules), so that such
// faults write nothing; then one walk (walkEntryStream) under the shared
// entry rules writes the members as they are read: a
// member breaking them (a bad or repeated path, a mode above 0777 under entry
// representation 3, an unknown kind, a link target out of bounds) ends the
// walk when it is read; the trailing-byte check, the link rules of the whole
// set and the "file_count" and "dir_count" of `solid` come after the last
// member, before any link is made or directory metadata applied. The walk
// meets at most `entryLimit` members (EntryLimitExceeded).
Result<ExtractionCounts> extractEntryStream(BudgetAllocator& budget, SolidCursor& cursor, const JsonValue& solid,
                                            uint64_t entryLimit, SolidMemberWriter& writer);

}  // namespace vex
