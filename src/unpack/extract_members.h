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
// extraction root (a private stage or an existing destination): opens the
// root without following a link (UnsafeDestination when it is one,
// OutputPathConflict when it is no directory), then takes the road of the
// storage. Chunked tables of only RAW and ZSTD_FRAME chunks are decoded by
// parallel workers straight into the member files; any other table is first
// decoded chunk by chunk into a spool file, which the workers then copy
// from. Solid payloads are refused with UnsupportedSolidMode once their
// descriptor was read. The root handle is closed on every exit.
Result<ExtractionCounts> extractMembers(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd, std::string_view storage,
                                        std::string_view rootPath, bool overwrite);

}  // namespace vex
