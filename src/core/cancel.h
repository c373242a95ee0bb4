#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace vex {

// Number of the first SIGINT (2) or SIGTERM (15) received; 0 while none was.
// Written only by the termination-signal handler.
extern std::atomic<uint8_t> ReceivedSignal;

// Process id of a running external decoder's keeper (0 when none), which
// names the decoder's process group, so the handler can pass SIGTERM on to
// the decoder, which cannot poll. Set back to 0 before the keeper is reaped
// (ChildProcess::publish).
extern std::atomic<int32_t> RunningDecoderPid;

// Cancelled once a termination signal was received, or once the calling
// thread's stop flag is set.
Status pollCancellation();

// Loops whose work is bytes look at the signal record at least once for
// this many bytes they produce or read, so that a signal ends even a huge
// decode within a fraction of a second.
inline constexpr size_t kCancelPollBytes = 65536;

// Counts the bytes a loop produces and polls once every kCancelPollBytes of
// them (Cancelled then).
class CancelPacer {
 public:
  Status advance(uint64_t bytes) {
    counted_ += bytes;
    if (counted_ < kCancelPollBytes) return {};
    counted_ = 0;
    return pollCancellation();
  }

 private:
  uint64_t counted_ = 0;
};

// Hands `bytes` to `take` in pieces of at most kCancelPollBytes, polling
// before each: Cancelled, or the first error of `take`.
template <typename Take>
Status forEachPolledPiece(std::string_view bytes, Take&& take) {
  while (!bytes.empty()) {
    VEX_TRY(pollCancellation());
    const std::string_view piece = bytes.substr(0, kCancelPollBytes);
    VEX_TRY(take(piece));
    bytes.remove_prefix(piece.size());
  }
  return {};
}

// A flag that the calling thread's polls answer to besides the signal: a
// worker whose work may be given up before it ends sets its owner's (null
// for none).
void setThreadStopFlag(const std::atomic<bool>* flag);

// The checkpoint every candidate search passes before each candidate:
// Cancelled after a signal, otherwise a progress liveness tick.
Status traceCandidateStart();

// Installs the SIGINT and SIGTERM handler that records the first signal.
void installTerminationHandler();

// The handler itself (exposed for tests).
void onTerminationSignal(int signal);

// Tests only: forget a recorded signal.
void resetReceivedSignalForTesting();

}  // namespace vex
