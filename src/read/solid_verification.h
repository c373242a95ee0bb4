#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Verifies a solid archive's payload against its "solid" descriptor and
// returns the total size of its regular files. The payload is decoded
// (decodeSolidStream: into a spool file for the streamed frame modes, else in
// memory), its digest and length checked, and its structure proved by
// verifySolidStreamLayout; the spool file or buffer is gone afterwards,
// whatever the outcome. A structured payload (ExpectedString without a
// "payload_codec") that is walked from a spool file (spooledStructuredMode)
// is decoded into one under its test purpose and proven by
// verifyStructuredStream instead. Errors: MissingSolidDescriptor,
// ExpectedObject, ExpectedString for "mode", and those of the decoders and
// the verification (UnsupportedSolidMode for the payloads this build does
// not read; EntryLimitExceeded for a stream of more than `entryLimit`
// members).
Result<uint64_t> verifySolidPayload(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    const JsonValue& root, uint64_t payloadEnd, uint64_t entryLimit);

}  // namespace vex
