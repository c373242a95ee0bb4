#pragma once
#include <cstdint>
#include <string_view>

namespace vex {

enum class ProgressPhase : uint8_t { Scan, Decode, Compress, Verify, Materialize, Commit, Cleanup };

std::string_view progressPhaseWord(ProgressPhase phase);

// What the working subsystems report progress to. The command layer's
// progress reporter implements it; without a progress stream there is none
// and the update calls below do nothing.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void add(uint64_t bytes, uint64_t members) = 0;
  virtual void setPhase(ProgressPhase phase) = 0;
  virtual void setTotals(uint64_t totalBytes, bool bytesGiven, uint64_t totalMembers, bool membersGiven) = 0;
  virtual void tickLiveness() = 0;
};

void setCurrentProgressSink(ProgressSink* sink);
ProgressSink* currentProgressSink();

// Update operations; called from the command's thread only.
void addProgress(uint64_t bytes, uint64_t members);
void setProgressPhase(ProgressPhase phase);
void setProgressTotals(uint64_t totalBytes, bool bytesGiven, uint64_t totalMembers, bool membersGiven);
// Does nothing on any thread but the one that set the sink, so that code
// which also runs on worker threads may call it: the command's thread ticks
// while it waits for them.
void tickProgressLiveness();

}  // namespace vex
