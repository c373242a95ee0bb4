#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Verifies a solid archive's payload against its "solid" descriptor and
// returns the total size of its regular files. A payload stored as one frame
// ("SOLID_ZSTD_FRAME", "SOLID_XZ_FRAME", "SOLID_BR_FRAME") is decoded into a
// spool file, which verifySolidStream then proves against the manifest; the
// spool file is gone afterwards, whatever the outcome. Errors: MissingSolidDescriptor,
// ExpectedObject, ExpectedString for "mode", those of streamSolidFramePayload
// and verifySolidStream. A structured payload (ExpectedString without a
// "payload_codec") that is walked from a spool file (spooledStructuredMode)
// is decoded into one under its test purpose and proven by
// verifyStructuredStream. Every other mode and codec is refused with
// UnsupportedSolidMode by this build, without touching the payload.
Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd);

}  // namespace vex
