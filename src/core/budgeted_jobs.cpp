#include "core/budgeted_jobs.h"

#include <cassert>

#include "core/cancel.h"
#include "core/progress_hooks.h"

namespace vex {
namespace {

constexpr uint64_t kLivenessTick = 250000000;  // ns

}  // namespace

void BudgetedJob::keep(BudgetBuffer& buffer) {
  if (command_ == nullptr || buffer.budget() != budget()) return;
  // Out of the reservation first, so the command budget has the room.
  const uint64_t bytes = buffer.capacity();
  assert(bytes <= reservation_.bytes());
  reservation_.shrinkBy(bytes);
  const Status moved = buffer.moveChargeTo(command_);
  assert(moved.ok());
  (void)moved;
}

BudgetedJobRunner::BudgetedJobRunner(BudgetAllocator* budget, uint32_t maxWorkers, size_t stackBytes)
    : budget_(budget),
      maxWorkers_(maxWorkers == 0 ? 1 : (maxWorkers > kMaxWorkers ? kMaxWorkers : maxWorkers)),
      stackBytes_(stackBytes) {}

BudgetedJobRunner::~BudgetedJobRunner() {
  abandoned_.store(true, std::memory_order_relaxed);
  {
    FutexLock lock(mutex_);
    stopping_ = true;
    for (BudgetedJob* job = head_; job != nullptr; job = job->next_) job->state_ = BudgetedJob::State::Done;
    head_ = tail_ = nullptr;
    queued_ = 0;
  }
  workAvailable_.broadcast();
  for (uint32_t i = 0; i < started_; ++i) joinWorkerThread(threads_[i]);
}

bool BudgetedJobRunner::fits(uint64_t memory) const { return budget_ == nullptr || memory <= budget_->memoryRoom(); }

Status BudgetedJobRunner::start(BudgetedJob& job, uint64_t memory) {
  assert(job.state_ == BudgetedJob::State::Idle);
  job.reservation_ = VEX_TRY(MemoryReservation::make(budget_, memory));
  job.command_ = budget_;
  // The job's budget draws on the same parent, so what it keeps can be
  // moved onto the command budget without copying.
  if (budget_ != nullptr) job.budget_.emplace(memory, 0, budget_->parent());
  {
    FutexLock lock(mutex_);
    job.state_ = BudgetedJob::State::Queued;
    job.next_ = nullptr;
    if (tail_ != nullptr) tail_->next_ = &job;
    else head_ = &job;
    tail_ = &job;
    ++queued_;
  }
  startWorkerIfNeeded();
  workAvailable_.signal();
  return {};
}

void BudgetedJobRunner::startWorkerIfNeeded() {
  {
    FutexLock lock(mutex_);
    if (queued_ <= idle_ || started_ >= maxWorkers_) return;
  }
  // A thread that cannot start leaves fewer workers; with none, await()
  // runs the job on the driver.
  if (startWorkerThread(threads_[started_], stackBytes_, runWorker, this).ok()) ++started_;
}

void* BudgetedJobRunner::runWorker(void* runner) {
  static_cast<BudgetedJobRunner*>(runner)->workerLoop();
  return nullptr;
}

void BudgetedJobRunner::workerLoop() {
  setThreadStopFlag(&abandoned_);
  mutex_.lock();
  for (;;) {
    while (head_ == nullptr && !stopping_) {
      ++idle_;
      workAvailable_.wait(mutex_);
      --idle_;
    }
    if (stopping_) break;
    BudgetedJob& job = *head_;
    head_ = job.next_;
    if (head_ == nullptr) tail_ = nullptr;
    --queued_;
    runWithoutLock(job);
    jobDone_.broadcast();
  }
  mutex_.unlock();
}

// Called and returns with the lock held.
void BudgetedJobRunner::runWithoutLock(BudgetedJob& job) {
  job.state_ = BudgetedJob::State::Running;
  mutex_.unlock();
  job.run(job.budget());
  mutex_.lock();
  job.state_ = BudgetedJob::State::Done;
}

void BudgetedJobRunner::await(BudgetedJob& job) {
  FutexLock lock(mutex_);
  if (job.state_ == BudgetedJob::State::Queued && started_ == 0) {
    // No worker: take the job out of the queue and run it here.
    BudgetedJob** link = &head_;
    BudgetedJob* previous = nullptr;
    while (*link != &job) {
      previous = *link;
      link = &(*link)->next_;
    }
    *link = job.next_;
    if (tail_ == &job) tail_ = previous;
    --queued_;
    runWithoutLock(job);
    return;
  }
  // Long jobs keep the progress stream alive from here: workers do not
  // touch it.
  while (job.state_ != BudgetedJob::State::Done) {
    jobDone_.waitFor(mutex_, kLivenessTick);
    if (job.state_ == BudgetedJob::State::Done) break;
    mutex_.unlock();
    tickProgressLiveness();
    mutex_.lock();
  }
}

void BudgetedJobRunner::shrink(BudgetedJob& job) {
  if (job.budget() == nullptr) return;
  const uint64_t held = job.budget()->memoryUsed();
  if (held < job.reservation_.bytes()) job.reservation_.shrinkBy(job.reservation_.bytes() - held);
}

void BudgetedJobRunner::release(BudgetedJob& job) {
  assert(job.state_ == BudgetedJob::State::Done);
  assert(job.budget() == nullptr || job.budget()->memoryUsed() == 0);
  job.budget_.reset();
  job.reservation_.release();
  job.command_ = nullptr;
  job.state_ = BudgetedJob::State::Idle;
}

}  // namespace vex
