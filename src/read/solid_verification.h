#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Verifies a solid archive's payload against its "solid" descriptor and
// returns the total size of its regular files. This build does not decode
// solid payloads yet: after the descriptor checks (MissingSolidDescriptor,
// ExpectedObject, ExpectedString for "mode") every mode is refused with
// UnsupportedSolidMode, without touching the payload.
Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd);

}  // namespace vex
