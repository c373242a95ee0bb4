#pragma once
#include <cstddef>
#include <string_view>

#include "core/result.h"
#include "pipeline/budget_allocator.h"

namespace vex {

// The most any whole-stream decode of a manifest may produce.
inline constexpr size_t kDecodeByCodecNameCap = 536870912;

// Decodes `input` as one whole stream of the codec named "zstd", "br" or "xz"
// into a new buffer charged to `budget` (ungoverned when null), producing at
// most kDecodeByCodecNameCap bytes. Other names: UnsupportedManifestCodec.
// Errors include OutOfMemory, MemoryBudgetExceeded, StreamTooLong, CodecFailed
// and Cancelled; on failure nothing stays allocated.
Result<BudgetBuffer> decodeByCodecName(BudgetAllocator* budget, std::string_view input, std::string_view codecName);

}  // namespace vex
