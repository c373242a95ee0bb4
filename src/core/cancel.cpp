#include "core/cancel.h"

#include <signal.h>

#include <cstdlib>

#include "core/progress_hooks.h"

namespace vex {

std::atomic<uint8_t> ReceivedSignal{0};
std::atomic<int32_t> RunningDecoderPid{0};

namespace {
thread_local const std::atomic<bool>* tStopFlag = nullptr;
}

Status pollCancellation() {
  if (ReceivedSignal.load(std::memory_order_relaxed) != 0) return ErrorCode::Cancelled;
  if (tStopFlag != nullptr && tStopFlag->load(std::memory_order_relaxed)) return ErrorCode::Cancelled;
  return {};
}

void setThreadStopFlag(const std::atomic<bool>* flag) { tStopFlag = flag; }

Status traceCandidateStart() {
  if (ReceivedSignal.load(std::memory_order_relaxed) != 0) return ErrorCode::Cancelled;
  tickProgressLiveness();
  return {};
}

void onTerminationSignal(int signal) {
  uint8_t expected = 0;
  ReceivedSignal.compare_exchange_strong(expected, static_cast<uint8_t>(signal));
  // The decoder's keeper leads the decoder's process group (the keeper
  // itself has the signal blocked). The id is cleared before the keeper is
  // reaped, so it still names that group.
  int32_t child = RunningDecoderPid.load();
  if (child > 1) ::kill(-child, SIGTERM);
}

void installTerminationHandler() {
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a call blocked on a FIFO, a full pipe or a slow device
  // returns EINTR, and the loops around such calls poll for cancellation.
  action.sa_flags = 0;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) std::abort();
}

void resetReceivedSignalForTesting() { ReceivedSignal.store(0); }

}  // namespace vex
