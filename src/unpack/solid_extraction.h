#pragma once
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/solid_cursor.h"
#include "unpack/extraction_records.h"

namespace vex {

// Writes the members of a decoded solid stream below the extraction root, in
// one forward pass over `cursor` (a spool file or a buffer alike), by the
// layout its "solid" descriptor and first bytes name:
// - "data-v1" ("VSOL1"): the contents of the manifest's "files", in order;
//   names, kinds and metadata come from the manifest;
// - "entries-v2" in its compact form ("VS3"): one directory and one file
//   inside it, the file's path joined to the directory's;
// - "entries-v2" ("VSOL2"): extractEntryStream.
// The stream was verified against the manifest before (verifySolidStream);
// every rule is applied again on the way, so any stream is safe here.
// Admitted files are copied from the stream and published one at a time;
// unselected ones are stepped over. Links come after the last file and
// directory metadata last. At most `entryLimit` members of an entry stream
// (EntryLimitExceeded). Errors: those of the layout, of the stream readers
// and of the member writers; members already published stay.
Result<ExtractionCounts> extractSolidStream(BudgetAllocator& budget, const SystemIo& io, const JsonValue& root,
                                            const JsonValue& solid, SolidCursor& cursor, std::string_view rootPath,
                                            bool overwrite, uint64_t entryLimit);

}  // namespace vex
