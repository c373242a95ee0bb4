#pragma once
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/solid_cursor.h"
#include "decode/structured_container.h"
#include "unpack/extraction_records.h"

namespace vex {

// Writes the members of a structured container (decoded into a spool file,
// read through `cursor`) below the extraction root, in one forward pass that
// is also the whole check of the payload (CheckedStructuredWalk): every
// entry, selected or not, is validated and its content decoded into the
// digest of the "VSOL2" stream the container stands for. Selected
// directories are made and selected files written and published as they are
// met; only after the last entry are the stream's length and digest held to
// the descriptor, and then the directories' metadata applied. A payload that
// fails the check leaves the files published before it (the unpack command
// removes its private stage; an existing destination was tested first).
// Errors: those of CheckedStructuredWalk (EntryLimitExceeded past
// `entryLimit` entries), of the frame decoder and of the member writers;
// Cancelled between two pieces of a file.
Result<ExtractionCounts> extractStructuredStream(BudgetAllocator& budget, const SystemIo& io, SolidCursor& cursor,
                                                 const JsonValue& solid, const StructuredFormat& format,
                                                 std::string_view rootPath, bool overwrite, uint64_t entryLimit);

}  // namespace vex
