#pragma once
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/verify_workers.h"
#include "unpack/chunk_source.h"
#include "unpack/extraction_records.h"

namespace vex {

// Writes the members of a chunked archive below the extraction root, in
// "files" order: directories as they are met, each admitted file assembled
// from its chunks (in the order its list names them) into a temporary
// sibling and published, then the links, then the directories' metadata.
// Inside a private stage the walk only plans: the workers make the
// directories, each when first needed, and the files of one directory.
// The whole "files" array is validated before anything is written (its
// member rules only once: `validated` says the caller already did). Chunks
// come from `source` on one thread per set of `buffers`; with `verifyAll`
// the chunks no admitted file names are verified too, so a damaged chunk
// fails the run wherever it lies. The root is the handle in the extraction
// record; `rootPath` only names it in the output paths recorded. Returns the
// files, bytes and links made.
Result<ExtractionCounts> extractChunkedMembers(BudgetAllocator& budget, const SystemIo& io, const JsonValue& root,
                                               const ChunkSource& source, std::span<const VerifyBuffers> buffers,
                                               bool verifyAll, bool validated, std::string_view rootPath,
                                               bool overwrite);

}  // namespace vex
