#pragma once
#include <optional>
#include <string_view>

#include "cli/progress_event.h"
#include "core/progress_hooks.h"
#include "core/residual_workspace.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

struct ProgressRing;

// The per-command progress record. With --progress=jsonl it owns a ring of
// pre-formatted lines that a reporter thread writes to a private duplicate of
// standard error, so working threads never wait on the output.
class ProgressReporter final : public ProgressSink {
 public:
  ProgressReporter() = default;
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  bool running() const { return ring_ != nullptr; }

  void add(uint64_t bytes, uint64_t members) override;
  void setPhase(ProgressPhase phase) override;
  void setTotals(uint64_t totalBytes, bool bytesGiven, uint64_t totalMembers, bool membersGiven) override;
  void tickLiveness() override;

 private:
  friend Status setUpOperation(ProgressReporter&, const SystemIo&, bool, ResidualWorkspace&);
  friend void finishProgress(ProgressReporter&, ProgressStatus, std::optional<std::string_view>);

  void emit(std::string_view event, std::optional<ProgressStatus> status = std::nullopt,
            std::optional<std::string_view> message = std::nullopt);

  ProgressRing* ring_ = nullptr;
  ProgressCounters counters_{};
  uint64_t lastEmit_ = 0;
  bool pending_ = false;
};

// Called once per archive command after its options were accepted: records
// the progress choice, installs the termination-signal handler and, when
// progress was requested, starts the reporter and publishes the record.
Status setUpOperation(ProgressReporter& record, const SystemIo& io, bool progressRequested, ResidualWorkspace& residual);

// Ends the stream with its final line, after everything queued before it, and
// waits at most 2 s for the reporter thread.
void finishProgress(ProgressReporter& record, ProgressStatus status, std::optional<std::string_view> message);

// The published record of the running command, or null.
ProgressReporter* currentProgressReporter();
void clearCurrentProgressReporter();

}  // namespace vex
