#include "pipeline/worker_pool.h"

#include <algorithm>
#include <new>

#include "codec/zstd_api.h"
#include "core/arena.h"
#include "core/sha256.h"

namespace vex {

struct WorkerPool::StartBlock {
  WorkerPool* pool;
  uint32_t index;
};

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(BudgetAllocator* budget, int32_t level, uint32_t workers,
                                                      uint32_t queueSlots, uint64_t chunkSize) {
  if (workers > kMaxPoolWorkers) return ErrorCode::InvalidExecutionPlan;
  if (queueSlots < 1 || queueSlots > kMaxQueueSlots) return ErrorCode::InvalidQueueDepth;
  size_t bound = ZSTD_compressBound(chunkSize);
  if (bound == 0 || ZSTD_isError(bound)) return ErrorCode::CodecFailed;

  std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool());
  if (!pool) return ErrorCode::OutOfMemory;
  uint64_t perSlot;
  uint64_t total;
  if (__builtin_add_overflow(chunkSize, bound, &perSlot) || __builtin_mul_overflow(perSlot, queueSlots, &total) ||
      total > SIZE_MAX) {
    return ErrorCode::OutOfMemory;
  }
  pool->buffers_ = VEX_TRY(BudgetBuffer::allocate(budget, total));
  adviseHugePages(pool->buffers_.data(), total);
  for (uint32_t slot = 0; slot < queueSlots; ++slot) {
    EncodeJob& job = pool->jobs_[slot];
    job.input = pool->buffers_.data() + slot * perSlot;
    job.output = job.input + chunkSize;
    job.outputCapacity = bound;
  }
  for (uint32_t context = 0; context <= workers; ++context) {
    pool->contexts_[context] = VEX_TRY(ZstdContextSlot::create());
  }
  pool->level_ = level;
  pool->chunkSize_ = chunkSize;
  uint64_t requirement;
  pool->memoryRequirement_ = __builtin_mul_overflow(perSlot, 2, &requirement) ? UINT64_MAX : requirement;
  pool->workerCount_ = workers;
  pool->slotCount_ = queueSlots;
  return pool;
}

WorkerPool::~WorkerPool() { stop(true); }

void WorkerPool::startWorkers() {
  for (uint32_t index = 0; index < workerCount_; ++index) {
    auto* block = new (std::nothrow) StartBlock{this, index};
    if (block == nullptr) break;
    if (!startWorkerThread(threads_[index], kPoolThreadStack, runWorker, block)) {
      delete block;
      break;
    }
    ++started_;
  }
  minActive_ = maxActive_ = static_cast<uint8_t>(std::max<uint32_t>(1, std::min<uint32_t>(started_, 255)));
}

void* WorkerPool::runWorker(void* start) {
  auto* block = static_cast<StartBlock*>(start);
  block->pool->workerLoop(block->index);
  delete block;
  return nullptr;
}

void WorkerPool::workerLoop(uint32_t index) {
  mutex_.lock();
  while (!stopping_) {
    if (index >= activeLimit_) {
      if (closing_) break;
      // A submission's wake-up may have reached this worker just before the
      // limit dropped below it, while the workers still allowed to work
      // sleep: pass it on, or the ready job waits for ever.
      if (oldestReadyJob(jobs_.data(), slotCount_) != nullptr) workAvailable_.signal();
      parked_.wait(mutex_);
      continue;
    }
    EncodeJob* job = oldestReadyJob(jobs_.data(), slotCount_);
    if (job == nullptr) {
      if (closing_) break;
      workAvailable_.wait(mutex_);
      continue;
    }
    job->state = JobState::Running;
    mutex_.unlock();
    encodeJobUnit(*job, index);
    mutex_.lock();
    job->state = JobState::Done;
    if (job->sequence == awaited_) jobDone_.signal();
  }
  mutex_.unlock();
}

void WorkerPool::encodeJobUnit(EncodeJob& job, uint32_t contextIndex) {
  sha256Digest(job.unit(), job.digest);
  auto frame = compressZstdUnitInto(contexts_[contextIndex], level_, job.unit(), job.output, job.outputCapacity);
  job.failed = !frame.ok();
  job.error = frame.ok() ? ErrorCode::None : frame.error();
  job.frameLength = frame.ok() ? *frame : 0;
  job.done = true;
}

void WorkerPool::stop(bool discard) {
  mutex_.lock();
  closing_ = true;
  if (discard) stopping_ = true;
  mutex_.unlock();
  workAvailable_.broadcast();
  parked_.broadcast();
  for (WorkerThread& thread : threads_) joinWorkerThread(thread);
}

Status WorkerPool::submit(uint64_t sequence, uint64_t inputLength) {
  EncodeJob& job = slotOf(sequence);
  {
    FutexLock lock(mutex_);
    if (job.state != JobState::Free) return ErrorCode::RedlinePipelineInvariant;
    job.sequence = sequence;
    job.inputLength = inputLength;
    job.frameLength = 0;
    job.error = ErrorCode::None;
    job.failed = false;
    job.done = false;
    job.state = JobState::Ready;
  }
  // One new job needs one worker; every waiter here may take it.
  workAvailable_.signal();
  return {};
}

Result<EncodeJob*> WorkerPool::awaitDone(uint64_t sequence) {
  EncodeJob& job = slotOf(sequence);
  FutexLock lock(mutex_);
  while (job.state != JobState::Done) {
    if (job.sequence != sequence || job.state == JobState::Free) return ErrorCode::RedlinePipelineInvariant;
    if (job.state == JobState::Ready && started_ == 0) {
      job.state = JobState::Running;
      mutex_.unlock();
      encodeJobUnit(job, workerCount_);
      mutex_.lock();
      job.state = JobState::Done;
      continue;
    }
    awaited_ = sequence;
    jobDone_.wait(mutex_);
    awaited_ = UINT64_MAX;
  }
  if (job.sequence != sequence) return ErrorCode::RedlinePipelineInvariant;
  return &job;
}

bool WorkerPool::isDone(uint64_t sequence) {
  EncodeJob& job = slotOf(sequence);
  FutexLock lock(mutex_);
  return job.state == JobState::Done && job.sequence == sequence;
}

void WorkerPool::release(EncodeJob& job) {
  FutexLock lock(mutex_);
  job.state = JobState::Free;
  job.frameLength = 0;
  job.error = ErrorCode::None;
  job.failed = false;
  job.done = false;
}

void WorkerPool::setActiveLimit(uint8_t limit) {
  {
    FutexLock lock(mutex_);
    activeLimit_ = limit;
    minActive_ = std::min(minActive_, limit);
    maxActive_ = std::max(maxActive_, limit);
  }
  workAvailable_.broadcast();
  parked_.broadcast();
}

}  // namespace vex
