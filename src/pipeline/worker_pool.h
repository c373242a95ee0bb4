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
#include "core/worker_thread.h"

namespace vex {

inline constexpr uint32_t kMaxPoolWorkers = 64;
inline constexpr uint32_t kMaxQueueSlots = 128;
inline constexpr size_t kPoolThreadStack = 1048576;

enum class JobState : uint8_t { Free = 0, Ready = 1, Running = 2, Done = 3 };

// One queue slot: a unit of a source file and, once done, its SHA-256 and
// its zstd frame. Only the thread that moved a job to Running touches its
// buffers and result until it is Done; only the driver touches a Free or
// Done job.
struct EncodeJob {
  uint64_t sequence = 0;  // ordinal of the unit over the whole run
  char* input = nullptr;  // capacity: the chunk size
  char* output = nullptr;
  size_t outputCapacity = 0;
  uint64_t inputLength = 0;
  size_t frameLength = 0;              // the frame is output[0, frameLength)
  ErrorCode error = ErrorCode::None;   // the unit's failure when `failed`
  bool failed = false;
  bool done = false;
  JobState state = JobState::Free;
  uint8_t digest[32] = {};

  std::string_view unit() const { return std::string_view(input, inputLength); }
  std::string_view frame() const { return std::string_view(output, frameLength); }
};

// The ready job with the lowest sequence among `count` slots, or null: pools
// hand out work in input order.
template <class Job>
Job* oldestReadyJob(Job* jobs, uint32_t count) {
  Job* next = nullptr;
  for (uint32_t slot = 0; slot < count; ++slot) {
    Job& job = jobs[slot];
    if (job.state == JobState::Ready && (next == nullptr || job.sequence < next->sequence)) next = &job;
  }
  return next;
}

// The chunk workers of one ultrafast run: a fixed ring of job slots, one
// zstd context per worker plus a spare one for the driver thread, and the
// threads. The driver thread is the only producer and the only consumer; it
// consumes strictly by sequence, so output order never depends on which
// worker finished first. Workers never touch the budget: every buffer exists
// before they start.
class WorkerPool {
 public:
  // InvalidExecutionPlan for more than 64 workers, InvalidQueueDepth for
  // slots outside 1..128, CodecFailed, CodecContextFailed, OutOfMemory.
  // Buffers come from `budget`; no thread runs yet.
  static Result<std::unique_ptr<WorkerPool>> create(BudgetAllocator* budget, int32_t level, uint32_t workers,
                                                    uint32_t queueSlots, uint64_t chunkSize);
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

  // The slot unit `sequence` lives in while it is outstanding.
  EncodeJob& slotOf(uint64_t sequence) { return jobs_[sequence % slotCount_]; }
  // Makes the unit in its slot ready (its input was filled outside the
  // lock) and wakes the workers. RedlinePipelineInvariant when the slot is
  // not free.
  Status submit(uint64_t sequence, uint64_t inputLength);
  // Waits until unit `sequence` is done, encoding it on this thread with the
  // spare context when no worker runs. RedlinePipelineInvariant when its
  // slot holds another unit.
  Result<EncodeJob*> awaitDone(uint64_t sequence);
  // True when unit `sequence` is done; never waits.
  bool isDone(uint64_t sequence);
  // Frees a consumed slot.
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
  void encodeJobUnit(EncodeJob& job, uint32_t contextIndex);

  int32_t level_ = 1;
  uint64_t chunkSize_ = 0;
  uint64_t memoryRequirement_ = 0;
  uint32_t workerCount_ = 0;
  uint32_t slotCount_ = 0;
  BudgetBuffer buffers_;  // every slot's input and output, one block
  std::array<EncodeJob, kMaxQueueSlots> jobs_{};
  std::array<ZstdContextSlot, kMaxPoolWorkers + 1> contexts_;
  std::array<WorkerThread, kMaxPoolWorkers> threads_{};
  uint32_t started_ = 0;

  FutexMutex mutex_;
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
