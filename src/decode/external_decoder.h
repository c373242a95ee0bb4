#pragma once
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Charged to the budget for the whole run of the external decoder.
inline constexpr uint64_t kExternalDecoderReservation = 268435456;
// The most the decoder may write to its standard error.
inline constexpr uint64_t kExternalDecoderErrorCap = 1048576;
// How long the decoder's pipes are still read after it has ended (something
// it started may hold them open); what is left of its process group is then
// killed.
inline constexpr int kExternalDecoderDrainAfterEndMs = 1000;

// Decodes `stored` with the helper program "mcm" beside the running
// executable: the bytes are written as "o" into a private directory
// "<spool base>/vex-mcm-decode-<32 hex>" (mode 0700) that is the program's
// working directory; it runs as `mcm --vex-payload-v1 <cap>` with standard
// input from the null device, in a process group of its own published in
// RunningDecoderPid, and its standard output is appended to `output` (empty
// when called; reserving room there first spares the copies of growth).
//
// Errors: MemoryBudgetExceeded (no room for the reservation),
// InvalidSpoolDirectory, TemporaryPathExhausted, the file-system errors, the
// errors of resolveHelperPath and of the spawn (FileNotFound, AccessDenied
// for a missing or non-executable program), Cancelled (a termination signal
// before the start, right after it, or by the end), StreamTooLong (output
// beyond `cap`, standard error beyond 1 MiB, exit status 66), CodecFailed
// (another exit status, or ended by a signal). However it ends, the child and
// its process group are gone, RunningDecoderPid is 0, the private directory
// is removed and the reservation given back.
Status runExternalDecoder(BudgetAllocator* budget, const SystemIo& io, std::string_view stored, uint64_t cap,
                          BudgetBuffer& output);

}  // namespace vex
