#pragma once
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Manifest bytes as they are to be stored, with the name of their codec.
struct ManifestCodecChoice {
  BudgetBuffer bytes;
  std::string_view codec;
};

// ManifestTooLarge when no reader could open an archive storing `manifest`
// as it is (longer than 1 GiB).
Status checkStoredManifestSize(std::string_view manifest);

// The smallest stored form of a binary manifest among itself, zstd level 3,
// xz preset 9 extreme and brotli quality 11 ("vex-binary-v1", "+zstd", "+xz",
// "+br"); a later form wins only when strictly smaller. A form whose memory
// the budget cannot give is skipped, and so is a compressed form that the
// readers' decoding cap could not take back. `manifest` is consumed on
// success. Cancelled at a checkpoint, OutOfMemory, the zstd form's other
// errors, ManifestTooLarge when no form is readable.
Result<ManifestCodecChoice> chooseBinaryManifestCodec(BudgetAllocator* budget, BudgetBuffer& manifest);

// The smallest compressed form of a JSON manifest ("json+zstd", "json+xz",
// "json+br"). The text is only read. Cancelled, OutOfMemory, the zstd form's
// other errors, MemoryBudgetExceeded when no form could get its memory,
// ManifestTooLarge when no form is readable.
Result<ManifestCodecChoice> chooseJsonManifestCodec(BudgetAllocator* budget, std::string_view json);

}  // namespace vex
