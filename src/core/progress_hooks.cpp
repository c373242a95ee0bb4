/*
 * Holds one process-wide sink that the free update functions forward to; while none is set, they
 * do nothing.
 */
#include "core/progress_hooks.h"

namespace vex {
namespace {
ProgressSink* gSink = nullptr;
// Set only on the thread that calls setCurrentProgressSink; every other thread keeps false, which
// makes tickProgressLiveness do nothing there.
thread_local bool tSinkThread = false;
}

std::string_view progressPhaseWord(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::Scan: return "scan";
    case ProgressPhase::Decode: return "decode";
    case ProgressPhase::Compress: return "compress";
    case ProgressPhase::Verify: return "verify";
    case ProgressPhase::Materialize: return "materialize";
    case ProgressPhase::Commit: return "commit";
    case ProgressPhase::Cleanup: return "cleanup";
  }
  // Reached only for a value outside the enum's members, which reads as the first phase.
  return "scan";
}

void setCurrentProgressSink(ProgressSink* sink) {
  gSink = sink;
  tSinkThread = sink != nullptr;
}
ProgressSink* currentProgressSink() { return gSink; }

void addProgress(uint64_t bytes, uint64_t members) {
  if (gSink) gSink->add(bytes, members);
}
void setProgressPhase(ProgressPhase phase) {
  if (gSink) gSink->setPhase(phase);
}
void setProgressTotals(uint64_t totalBytes, bool bytesGiven, uint64_t totalMembers, bool membersGiven) {
  if (gSink) gSink->setTotals(totalBytes, bytesGiven, totalMembers, membersGiven);
}
void tickProgressLiveness() {
  if (tSinkThread && gSink) gSink->tickLiveness();
}

}  // namespace vex
