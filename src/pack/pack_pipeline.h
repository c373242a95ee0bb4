#pragma once
#include <string_view>

#include "core/budget_allocator.h"
#include "core/commit_states.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_command.h"
#include "pack/pack_options.h"

namespace vex {

// One pack run, start to end, on the calling thread (the chunk workers aside):
// checks and collection, planning, payload production into a staging file,
// the chunked manifest, a last check of the sources, writing and
// publication. Everything it creates is removed on failure; `states` tells
// how far publication got. `options.memoryLimit` holds the governed budget.
Result<PackResult> runPackPipeline(const SystemIo& io, BudgetAllocator& budget, std::string_view sourcePath,
                                   std::string_view outputPath, const PackOptions& options, CommitStates& states);

}  // namespace vex
