#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// While one lives, the external decoder makes its private directories in
// `directory` instead of the spool base: a decrypting command's private
// workspace, so that decrypted bytes stay inside it, whose removal then
// answers for them. Main thread only.
class ExternalDecoderPlacement {
 public:
  explicit ExternalDecoderPlacement(std::string directory);
  ~ExternalDecoderPlacement();
  ExternalDecoderPlacement(const ExternalDecoderPlacement&) = delete;
  ExternalDecoderPlacement& operator=(const ExternalDecoderPlacement&) = delete;

 private:
  std::string directory_;
  const std::string* previous_;
};

// Charged to the budget for the whole run of the external decoder.
inline constexpr uint64_t kExternalDecoderReservation = 268435456;
// The most the decoder may write to its standard error.
inline constexpr uint64_t kExternalDecoderErrorCap = 1048576;
// How long the decoder's pipes are still read after it has ended (something
// it started and that could not be killed may hold them open).
inline constexpr int kExternalDecoderDrainAfterEndMs = 1000;

// Decodes `stored` with the helper program "mcm" beside the running
// executable: the bytes are written as "o" into a private directory
// "<spool base>/vex-mcm-decode-<32 hex>" (mode 0700; in the placement's
// directory instead while an ExternalDecoderPlacement lives) that is the
// program's working directory; it runs as `mcm --vex-payload-v1 <cap>` with
// standard input from the null device, below a keeper whose process group
// is published in RunningDecoderPid and that holds everything the helper
// starts to the helper's run (SpawnRequest), and its standard output is
// appended to `output` (empty when called; reserving room there first
// spares the copies of growth). Should this process die meanwhile, the
// keeper kills the helper's whole tree and removes the private directory.
//
// Errors: MemoryBudgetExceeded (no room for the reservation),
// InvalidSpoolDirectory, TemporaryPathExhausted, the file-system errors, the
// errors of resolveHelperPath and of the spawn (FileNotFound, AccessDenied
// for a missing or non-executable program), Cancelled (a termination signal
// before the start, right after it, or by the end), StreamTooLong (output
// beyond `cap`, standard error beyond 1 MiB, exit status 66), CodecFailed
// (another exit status, or ended by a signal). However it ends, the helper
// and all it started are gone, RunningDecoderPid is 0, the private directory
// is removed (one that cannot be is noted for the cleanup warning,
// noteResidualPrivateData) and the reservation given back.
Status runExternalDecoder(BudgetAllocator* budget, const SystemIo& io, std::string_view stored, uint64_t cap,
                          BudgetBuffer& output);

}  // namespace vex
