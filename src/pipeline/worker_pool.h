#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "codec/codec_compress.h"
#include "core/budget_allocator.h"
#include "core/futex.h"
#include "core/result.h"
#include "core/system_io.h"
#include "core/worker_thread.h"
#include "pipeline/source_entry.h"

namespace vex {

inline constexpr uint32_t kMaxPoolWorkers = 64;
inline constexpr uint32_t kMaxQueueSlots = 128;
inline constexpr size_t kPoolThreadStack = 1048576;
// Units in flight at once, whatever their size: enough for thousands of
// small files to keep every worker busy while one large unit is encoded.
inline constexpr uint32_t kMaxWindowJobs = 1024;

enum class JobState : uint8_t { Free = 0, Ready = 1, Running = 2, Done = 3 };

// One unit in flight: where it is read from, its bytes and, once done, its
// SHA-256 and its zstd frame. Only the thread that moved a job to Running
// touches it until it is Done; only the driver touches a Free or Done job.
struct EncodeJob {
  uint64_t sequence = 0;  // ordinal of the unit over the whole run
  // The file the worker reads the unit from, at `offset`; null when the
  // driver filled the input itself.
  const SourceEntry* source = nullptr;
  uint64_t offset = 0;
  // Only opens and checks the file: an empty file has no unit to store.
  bool checkOnly = false;
  char* input = nullptr;
  char* output = nullptr;
  size_t outputCapacity = 0;
  uint64_t inputLength = 0;
  uint64_t windowEnd = 0;              // the window position just past its buffers
  size_t frameLength = 0;              // the frame is output[0, frameLength)
  ErrorCode error = ErrorCode::None;   // the unit's failure when `failed`
  bool failed = false;
  bool sourceFailed = false;  // the failure was opening, reading or checking the source
  bool done = false;
  JobState state = JobState::Free;
  uint8_t digest[32] = {};

  std::string_view unit() const { return std::string_view(input, inputLength); }
  std::string_view frame() const { return std::string_view(output, frameLength); }
};

// How the workers read the sources.
struct SourceReading {
  SystemIo io;
  uint64_t pieceSize = ~0ull;  // the largest single read
};

// The chunk workers of one ultrafast run. The driver thread only orders and
// stores: it reserves each unit's buffers in a window of reused memory,
// hands the unit over, and consumes units strictly by sequence, so output
// order never depends on which worker finished first. The workers open and
// read their units, check the source, hash and compress. The window is
// bounded by bytes: `queueSlots` units of the chunk size with their frames
// fit at once, and more of smaller ones (at most kMaxWindowJobs). Workers
// never touch the budget: every buffer exists before they start.
class WorkerPool {
 public:
  // InvalidExecutionPlan for more than 64 workers, InvalidQueueDepth for
  // slots outside 1..128, CodecFailed, CodecContextFailed, OutOfMemory.
  // Buffers come from `budget`; no thread runs yet.
  static Result<std::unique_ptr<WorkerPool>> create(BudgetAllocator* budget, int32_t level, uint32_t workers,
                                                    uint32_t queueSlots, uint64_t chunkSize,
                                                    SourceReading reading = {SystemIo::posix(), ~0ull});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the threads (1 MiB stacks, 4 KiB guard). A thread that cannot be
  // started leaves the pool with fewer workers, possibly none; the driver
  // then encodes every unit itself.
  void startWorkers();
  // Wakes and joins every started worker. Without `discard` they finish the
  // ready jobs first; with it they leave at their next check.
  void stop(bool discard);

  uint32_t queueSlots() const { return slotCount_; }
  uint32_t workers() const { return workerCount_; }
  uint32_t started() const { return started_; }
  uint64_t chunkSize() const { return chunkSize_; }
  int32_t level() const { return level_; }
  // 2 x (chunk size + compress bound), saturating.
  uint64_t memoryRequirement() const { return memoryRequirement_; }

  // Units handed over so far; the next one gets this sequence.
  uint64_t submitted() const { return submitted_; }
  // The job for the next unit of `length` bytes (0 for a check only), with
  // its buffers reserved in the window; null while the window has no room,
  // until the oldest units are released. RedlinePipelineInvariant for a
  // unit longer than the chunk size.
  Result<EncodeJob*> reserve(uint64_t length);
  // Hands the reserved job over: read from `source` at `offset` by a worker,
  // or, with no source, already filled by the caller.
  void submit(EncodeJob& job, const SourceEntry* source, uint64_t offset, bool checkOnly = false);
  // Waits until unit `sequence` is done, running it on this thread with the
  // spare context when no worker runs. RedlinePipelineInvariant unless it is
  // the oldest unit not yet released.
  Result<EncodeJob*> awaitDone(uint64_t sequence);
  // True when unit `sequence` is done; never waits.
  bool isDone(uint64_t sequence);
  // Frees the oldest unit and its buffers, once consumed.
  void release(EncodeJob& job);

  // Workers with an index at or above the limit take no work. The controller
  // changes it; min and max record the range it moved in.
  void setActiveLimit(uint8_t limit);
  uint8_t activeLimit() const { return activeLimit_; }
  uint8_t minActive() const { return minActive_; }
  uint8_t maxActive() const { return maxActive_; }

  ZstdContextSlot& spareContext() { return contexts_[workerCount_]; }

 private:
  struct StartBlock;
  WorkerPool() = default;
  static void* runWorker(void* start);
  void workerLoop(uint32_t index);
  void runJob(EncodeJob& job, uint32_t contextIndex);
  Status fillJob(EncodeJob& job);
  EncodeJob& jobOf(uint64_t sequence) { return jobs_[sequence % jobCount_]; }

  SourceReading reading_{SystemIo::posix(), ~0ull};
  int32_t level_ = 1;
  uint64_t chunkSize_ = 0;
  uint64_t memoryRequirement_ = 0;
  uint32_t workerCount_ = 0;
  uint32_t slotCount_ = 0;
  uint32_t jobCount_ = 0;
  BudgetBuffer window_;  // every unit's input and frame buffers, reused in turn
  BudgetBuffer jobBlock_;
  EncodeJob* jobs_ = nullptr;
  std::array<ZstdContextSlot, kMaxPoolWorkers + 1> contexts_;
  std::array<WorkerThread, kMaxPoolWorkers> threads_{};
  uint32_t started_ = 0;

  // The driver's own bookkeeping: the window's bytes are handed out and
  // given back in sequence order, so two positions describe them.
  uint64_t windowHead_ = 0;  // where the next unit's buffers go
  uint64_t windowTail_ = 0;  // where the oldest unit's buffers start
  uint64_t released_ = 0;    // units released so far

  FutexMutex mutex_;
  uint64_t submitted_ = 0;   // written under the lock by the driver
  uint64_t nextToTake_ = 0;  // the oldest ready unit no worker took yet
  // Idle workers allowed to take work wait here; each submission wakes one.
  FutexCondition workAvailable_{4};
  // Workers at or above the active limit wait here for the limit to move.
  FutexCondition parked_;
  // The driver waits here for the one unit it consumes next; only the
  // worker that finishes that unit wakes it.
  FutexCondition jobDone_{1};
  uint64_t awaited_ = UINT64_MAX;
  bool closing_ = false;
  bool stopping_ = false;
  uint8_t activeLimit_ = 255;
  uint8_t minActive_ = 0;
  uint8_t maxActive_ = 0;
};

}  // namespace vex
