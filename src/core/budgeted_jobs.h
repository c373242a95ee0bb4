#pragma once
// Jobs that run on worker threads, each inside its own share of a command's
// memory budget. The command's thread (the driver) reserves a job's memory
// on the command budget before the job starts and gives it back after it
// has taken the job's result; the job allocates only from a budget of its
// own whose limit is that reservation. Workers never touch the command
// budget, so every figure the driver sees changes only by the driver's own
// steps: a driver that starts, awaits and releases jobs in a fixed order
// makes the same decisions whatever the number of workers and however long
// each job takes.
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/budget_allocator.h"
#include "core/futex.h"
#include "core/result.h"
#include "core/worker_thread.h"

namespace vex {

class BudgetedJobRunner;

class BudgetedJob {
 public:
  BudgetedJob() = default;
  BudgetedJob(const BudgetedJob&) = delete;
  BudgetedJob& operator=(const BudgetedJob&) = delete;
  virtual ~BudgetedJob() = default;

  // The work, on a worker thread (or on the driver's when no worker could
  // be started). It allocates only from `budget`, which is null when the
  // command is ungoverned, and polls for cancellation itself.
  virtual void run(BudgetAllocator* budget) = 0;

  // The job's own budget while it holds a reservation; null otherwise or
  // when the command is ungoverned. For the driver after await().
  BudgetAllocator* budget() { return budget_ ? &*budget_ : nullptr; }
  uint64_t reserved() const { return reservation_.bytes(); }

  // After await(): moves `buffer`, made under this job's budget, onto the
  // command budget, out of the job's reservation, so that it outlives the
  // job. Never fails: the reservation already counted it.
  void keep(BudgetBuffer& buffer);

 private:
  friend class BudgetedJobRunner;
  enum class State : uint8_t { Idle, Queued, Running, Done };

  // Declared first so that it is given back last, after the budget that
  // draws on it is gone.
  MemoryReservation reservation_;
  std::optional<BudgetAllocator> budget_;
  BudgetAllocator* command_ = nullptr;
  State state_ = State::Idle;  // under the runner's lock once queued
  BudgetedJob* next_ = nullptr;
};

class BudgetedJobRunner {
 public:
  // Up to `maxWorkers` threads (at least one is tried), started as jobs
  // arrive, with stacks of `stackBytes`. Nothing runs yet.
  BudgetedJobRunner(BudgetAllocator* budget, uint32_t maxWorkers, size_t stackBytes);
  // Jobs still queued are dropped unrun; running ones are told to stop (their
  // polls for cancellation answer Cancelled) and waited for, and every
  // worker is joined. Their jobs must outlive the runner.
  ~BudgetedJobRunner();
  BudgetedJobRunner(const BudgetedJobRunner&) = delete;
  BudgetedJobRunner& operator=(const BudgetedJobRunner&) = delete;

  // Whether `memory` bytes can be reserved on the command budget now.
  bool fits(uint64_t memory) const;
  // Reserves `memory` for `job` and hands it to a worker; MemoryBudgetExceeded
  // (nothing starts) when the reservation does not fit.
  Status start(BudgetedJob& job, uint64_t memory);
  // Waits, asleep, until a started job has run, ticking progress liveness
  // now and then; runs it on this thread when no worker could be started.
  void await(BudgetedJob& job);
  // After await(): gives back what the job's reservation holds beyond what
  // its budget still holds (its result).
  void shrink(BudgetedJob& job);
  // After await(), once everything the job made under its budget is freed or
  // kept: drops its budget and gives its reservation back.
  void release(BudgetedJob& job);

  uint32_t workersStarted() const { return started_; }

 private:
  struct StartBlock;
  static void* runWorker(void* runner);
  void workerLoop();
  void startWorkerIfNeeded();
  void runWithoutLock(BudgetedJob& job);

  static constexpr uint32_t kMaxWorkers = 64;

  BudgetAllocator* budget_;
  uint32_t maxWorkers_;
  size_t stackBytes_;
  WorkerThread threads_[kMaxWorkers] = {};
  uint32_t started_ = 0;

  FutexMutex mutex_;
  FutexCondition workAvailable_;
  FutexCondition jobDone_;
  BudgetedJob* head_ = nullptr;  // queued jobs, oldest first
  BudgetedJob* tail_ = nullptr;
  uint32_t queued_ = 0;  // jobs no worker took yet
  uint32_t idle_ = 0;    // workers waiting for work
  bool stopping_ = false;
  std::atomic<bool> abandoned_{false};  // the workers' stop flag
};

}  // namespace vex
