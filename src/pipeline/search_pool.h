#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/futex.h"
#include "core/result.h"
#include "core/worker_thread.h"
#include "pipeline/chunk_search.h"
#include "pipeline/worker_pool.h"

namespace vex {

inline constexpr uint32_t kMaxSearchWorkers = 8;
inline constexpr uint32_t kMaxSearchSlots = 2 * kMaxSearchWorkers;

// One chunk of the search road from its planning to its storage. The
// driver fills it, a worker (or the driver) searches it, the driver stores
// the result and frees it. Only the thread that moved it to Running touches
// it until it is Done; only the driver touches a Free or Done job.
struct SearchJob {
  uint64_t sequence = 0;  // the chunk id
  JobState state = JobState::Free;
  char* input = nullptr;  // capacity: the chunk size
  uint64_t length = 0;
  uint8_t digest[32] = {};
  std::optional<uint64_t> duplicateOf;
  ChunkSearchPlan plan;
  // The job's own share of the run's memory: every buffer and codec of its
  // search is charged here, and it is empty again when the job is freed, so
  // what a search may use never depends on which job or thread ran it.
  std::optional<BudgetAllocator> budget;
  ChunkEncoding result;
  CandidateLog log;
  ErrorCode error = ErrorCode::None;

  std::string_view chunk() const { return std::string_view(input, length); }
};

// The memory one chunk's search may need under a policy: the largest
// level's codec or the delta index, beside a few chunk-sized buffers.
uint64_t searchJobMemory(uint64_t chunkSize, std::string_view policy);

// The search road's workers: a ring of jobs and up to 8 threads running the
// searches of whichever jobs are ready. The driver is the only producer and
// consumer and consumes strictly by sequence, so chunk records come out in
// input order whatever the number of workers; the searches themselves read
// nothing that another search changes.
class ChunkSearchPool {
 public:
  // Job buffers come from `budget`, and the jobs' memory (`jobMemory` each)
  // is reserved there for the pool's life. InvalidExecutionPlan beyond the
  // caps, OutOfMemory, MemoryBudgetExceeded.
  static Result<std::unique_ptr<ChunkSearchPool>> create(BudgetAllocator* budget, uint32_t workers, uint32_t slots,
                                                         uint64_t chunkSize, uint64_t jobMemory,
                                                         const ChunkSearchContext& context);
  ~ChunkSearchPool();
  ChunkSearchPool(const ChunkSearchPool&) = delete;
  ChunkSearchPool& operator=(const ChunkSearchPool&) = delete;

  // Starts the threads; one that cannot start leaves fewer, possibly none,
  // and the driver then searches every chunk itself.
  void startWorkers();
  // Wakes and joins every worker; ready jobs are left unsearched.
  void stop();

  uint32_t slots() const { return slotCount_; }
  uint32_t started() const { return started_; }
  SearchJob& slotOf(uint64_t sequence) { return jobs_[sequence % slotCount_]; }
  bool isFree(uint64_t sequence);
  bool isDone(uint64_t sequence);
  // Hands a filled job on: a duplicate is done at once, any other chunk is
  // searched. PipelineInvariant-like misuse gives RedlinePipelineInvariant.
  Status submit(uint64_t sequence);
  // Waits for job `sequence`; searches it on this thread when no worker runs.
  Result<SearchJob*> awaitDone(uint64_t sequence);
  // Frees a consumed job.
  void release(SearchJob& job);

 private:
  struct StartBlock;
  explicit ChunkSearchPool(const ChunkSearchContext& context) : context_(context) {}
  static void* runWorker(void* start);
  void workerLoop();
  void searchJob(SearchJob& job);

  ChunkSearchContext context_;
  uint64_t jobMemory_ = 0;
  uint32_t workerCount_ = 0;
  uint32_t slotCount_ = 0;
  BudgetBuffer buffers_;
  MemoryReservation reservation_;
  std::array<SearchJob, kMaxSearchSlots> jobs_{};
  std::array<WorkerThread, kMaxSearchWorkers> threads_{};
  uint32_t started_ = 0;

  FutexMutex mutex_;
  FutexCondition workAvailable_{4};
  FutexCondition jobDone_{1};
  uint64_t awaited_ = UINT64_MAX;
  bool stopping_ = false;
};

}  // namespace vex
