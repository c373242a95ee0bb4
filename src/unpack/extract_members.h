#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "unpack/extraction_records.h"

namespace vex {

// Turns an opened archive and its loaded manifest into members below the
// extraction root (a private stage or an existing destination), held by the
// handle in `target` for as long as the road runs, then takes the road of
// the storage. Chunked tables of only RAW and ZSTD_FRAME chunks are decoded by
// parallel workers straight into the member files; any other table is first
// decoded chunk by chunk into a spool file, which the workers then copy
// from. A solid payload is decoded (into a spool file where a streaming
// decoder takes its mode, else in memory), held to its size and digest,
// verified against the manifest, and only then written out; a structured
// payload (JSON lines, delimited text, source text) is decoded into a spool
// file and written in one pass that is also its check
// (extractStructuredStream). A solid stream may hold at most `entryLimit`
// members, whatever its descriptor declares (EntryLimitExceeded before the
// member past it is written). The handle stays the caller's.
Result<ExtractionCounts> extractMembers(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd, std::string_view storage,
                                        const ExtractionTarget& target, bool overwrite, uint64_t entryLimit);

}  // namespace vex
