/*
 * Runs the ultrafast run's encode pool. The driver reserves a job and its buffers in a circular
 * byte window, submits it, waits for jobs strictly in sequence and releases them in the same
 * order, which moves the window tail. Workers take ready jobs in sequence order under one futex
 * mutex, read their unit when it has a source, recheck the source's identity, and then hash and
 * compress with their own zstd context. When no thread started, awaitDone runs each job on the
 * driver with the spare context. An active limit parks the workers with higher indices.
 */
#include "pipeline/worker_pool.h"

#include <algorithm>
#include <new>

#include "codec/zstd_api.h"
#include "core/arena.h"
#include "core/sha256.h"
#include "core/system_fd.h"

namespace vex {
namespace {

constexpr uint64_t kBufferAlignment = 64;

// Needs a power-of-two alignment; for example, 100 becomes 128.
uint64_t alignUp(uint64_t value) { return (value + kBufferAlignment - 1) & ~(kBufferAlignment - 1); }

// A unit's input and frame buffers, side by side in the window.
uint64_t windowBytesFor(uint64_t length) {
  // A check-only unit has no bytes and takes no window space.
  if (length == 0) return 0;
  return alignUp(length) + alignUp(ZSTD_compressBound(length));
}

}  // namespace

// Allocated on the heap for each thread so that the worker learns its pool and index; runWorker
// frees it when the loop ends, and startWorkers frees it when the thread does not start.
struct WorkerPool::StartBlock {
  WorkerPool* pool;
  uint32_t index;
};

Result<std::unique_ptr<WorkerPool>> WorkerPool::create(BudgetAllocator* budget, int32_t level, uint32_t workers,
                                                      uint32_t queueSlots, uint64_t chunkSize,
                                                      SourceReading reading) {
  if (workers > kMaxPoolWorkers) return ErrorCode::InvalidExecutionPlan;
  if (queueSlots < 1 || queueSlots > kMaxQueueSlots) return ErrorCode::InvalidQueueDepth;
  size_t bound = ZSTD_compressBound(chunkSize);
  if (bound == 0 || ZSTD_isError(bound) || chunkSize > (UINT64_MAX >> 2)) return ErrorCode::CodecFailed;

  std::unique_ptr<WorkerPool> pool(new (std::nothrow) WorkerPool());
  if (!pool) return ErrorCode::OutOfMemory;
  uint64_t perSlot = windowBytesFor(chunkSize);
  uint64_t total;
  // The window size is the per-slot bytes times the number of slots, refused on overflow or when
  // it exceeds size_t.
  if (__builtin_mul_overflow(perSlot, queueSlots, &total) || total > SIZE_MAX) return ErrorCode::OutOfMemory;
  pool->window_ = VEX_TRY(BudgetBuffer::allocate(budget, total));
  adviseHugePages(pool->window_.data(), total);
  // Allows 128 jobs per slot, capped at 1024; for example, 4 slots give 512 and 16 give 1024. The
  // job count bounds the units in flight apart from their bytes.
  pool->jobCount_ = std::min<uint32_t>(kMaxWindowJobs, queueSlots * 128);
  pool->jobBlock_ = VEX_TRY(BudgetBuffer::allocate(budget, sizeof(EncodeJob) * pool->jobCount_));
  pool->jobs_ = reinterpret_cast<EncodeJob*>(pool->jobBlock_.data());
  for (uint32_t index = 0; index < pool->jobCount_; ++index) new (&pool->jobs_[index]) EncodeJob();
  // Creates workers + 1 contexts: index `workers` is the spare one that awaitDone uses on the
  // driver.
  for (uint32_t context = 0; context <= workers; ++context) {
    pool->contexts_[context] = VEX_TRY(ZstdContextSlot::create());
  }
  pool->reading_ = reading;
  pool->level_ = level;
  pool->chunkSize_ = chunkSize;
  uint64_t requirement;
  pool->memoryRequirement_ =
      __builtin_mul_overflow(chunkSize + bound, 2, &requirement) ? UINT64_MAX : requirement;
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
  // Even with no thread started, both values begin at 1.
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
    bool ready = nextToTake_ < submitted_;
    if (index >= activeLimit_) {
      // A parked worker leaves on closing without draining, because the active workers finish the
      // ready jobs.
      if (closing_) break;
      // A submission's wake-up may have reached this worker just before the
      // limit dropped below it, while the workers still allowed to work
      // sleep: pass it on, or the ready job waits for ever.
      if (ready) workAvailable_.signal();
      parked_.wait(mutex_);
      continue;
    }
    if (!ready) {
      // With closing alone, a worker leaves only when nothing is ready, so stop(false) drains the
      // queue; stopping_ ends the loop at once.
      if (closing_) break;
      workAvailable_.wait(mutex_);
      continue;
    }
    // The job is claimed under the lock by advancing nextToTake_, so each job runs once; the work
    // itself runs unlocked.
    EncodeJob& job = jobOf(nextToTake_++);
    job.state = JobState::Running;
    mutex_.unlock();
    runJob(job, index);
    mutex_.lock();
    job.state = JobState::Done;
    // Only the unit the driver is waiting for wakes it, which keeps wake-ups at one per consumed
    // unit.
    if (job.sequence == awaited_) jobDone_.signal();
  }
  mutex_.unlock();
}

Status WorkerPool::fillJob(EncodeJob& job) {
  const SystemIo& io = reading_.io;
  const SourceEntry& source = *job.source;
  // SystemFd closes the descriptor on every return path.
  SystemFd fd(io, VEX_TRY(openSourceFile(io, AT_FDCWD, source.fsPath)));
  if (job.inputLength != 0) {
    Status read = readSourceRange(io, fd.get(), job.input, job.inputLength, job.offset, reading_.pieceSize);
    // A failing read may be reading a FIFO or directory swapped in since
    // collection: a changed identity is then the failure to report.
    if (!read) {
      // If the identity changed, that error is the one returned; otherwise the read's own error
      // is.
      VEX_TRY(recheckOpenSource(io, source, fd.get()));
      return read;
    }
  }
  // Checked after the read: every unit of a file is compared once its bytes
  // are in, so the last one read sees any change made while reading.
  return recheckOpenSource(io, source, fd.get());
}

void WorkerPool::runJob(EncodeJob& job, uint32_t contextIndex) {
  if (job.source != nullptr) {
    Status filled = fillJob(job);
    if (!filled) {
      job.failed = true;
      // sourceFailed lets the driver tell source trouble apart from a codec failure.
      job.sourceFailed = true;
      job.error = filled.error();
      job.done = true;
      return;
    }
  }
  // A check-only job is done once the file is opened and checked, without hashing or compressing.
  if (!job.checkOnly) {
    sha256Digest(job.unit(), job.digest);
    auto frame = compressZstdUnitInto(contexts_[contextIndex], level_, job.unit(), job.output, job.outputCapacity);
    job.failed = !frame.ok();
    job.error = frame.ok() ? ErrorCode::None : frame.error();
    job.frameLength = frame.ok() ? *frame : 0;
  }
  job.done = true;
}

void WorkerPool::stop(bool discard) {
  mutex_.lock();
  closing_ = true;
  if (discard) stopping_ = true;
  mutex_.unlock();
  // Both conditions are broadcast so that idle and parked workers all see the new flags before the
  // joins.
  workAvailable_.broadcast();
  parked_.broadcast();
  for (WorkerThread& thread : threads_) joinWorkerThread(thread);
}

Result<EncodeJob*> WorkerPool::reserve(uint64_t length) {
  if (length > chunkSize_) return ErrorCode::RedlinePipelineInvariant;
  // A full job ring is not an error: null asks the driver to release the oldest units and try
  // again.
  if (submitted_ - released_ >= jobCount_) return nullptr;
  const uint64_t capacity = window_.size();
  if (windowHead_ == windowTail_) {
    // Nothing in flight: start again at the window's beginning, where even a
    // unit of the full chunk size fits.
    windowHead_ = windowTail_ = (windowHead_ + capacity - 1) / capacity * capacity;
  }
  uint64_t bytes = windowBytesFor(length);
  uint64_t position = windowHead_ % capacity;
  // A unit that would cross the window's end skips the rest and wraps to 0; for example, position
  // 900 with 200 bytes skips 100, and the head advances by 300.
  uint64_t skip = position + bytes > capacity ? capacity - position : 0;
  // The head minus the tail counts the bytes in use, skipped bytes included, and that total may
  // not exceed the capacity.
  if (windowHead_ + skip + bytes - windowTail_ > capacity) return nullptr;
  position = (position + skip) % capacity;
  EncodeJob& job = jobOf(submitted_);
  // The ring slot still holds an unreleased job, so the job count and the sequence disagree.
  if (job.state != JobState::Free) return ErrorCode::RedlinePipelineInvariant;
  windowHead_ += skip + bytes;
  job.sequence = submitted_;
  job.input = window_.data() + position;
  job.output = job.input + alignUp(length);
  job.outputCapacity = bytes == 0 ? 0 : ZSTD_compressBound(length);
  job.inputLength = length;
  // Recording the end lets release move the tail past this unit's buffers and any skip before
  // them.
  job.windowEnd = windowHead_;
  return &job;
}

void WorkerPool::submit(EncodeJob& job, const SourceEntry* source, uint64_t offset, bool checkOnly) {
  job.source = source;
  job.offset = offset;
  job.checkOnly = checkOnly;
  job.frameLength = 0;
  job.error = ErrorCode::None;
  job.failed = false;
  job.sourceFailed = false;
  job.done = false;
  {
    FutexLock lock(mutex_);
    // The state and submitted_ change together under the lock, so a worker that sees the count
    // also sees the job as Ready.
    job.state = JobState::Ready;
    ++submitted_;
  }
  // One new job needs one worker; every waiter here may take it.
  workAvailable_.signal();
}

Result<EncodeJob*> WorkerPool::awaitDone(uint64_t sequence) {
  // Only the oldest unreleased job, which must already be submitted, may be awaited.
  if (sequence != released_ || sequence >= submitted_) return ErrorCode::RedlinePipelineInvariant;
  EncodeJob& job = jobOf(sequence);
  FutexLock lock(mutex_);
  while (job.state != JobState::Done) {
    if (job.state == JobState::Ready && started_ == 0) {
      // No thread runs: units are taken here, in order.
      job.state = JobState::Running;
      // Keeps nextToTake_ in step so that the count of taken jobs stays consistent when the driver
      // runs jobs itself.
      nextToTake_ = sequence + 1;
      mutex_.unlock();
      runJob(job, workerCount_);
      mutex_.lock();
      job.state = JobState::Done;
      continue;
    }
    // Tells the finishing worker which sequence should signal jobDone_.
    awaited_ = sequence;
    jobDone_.wait(mutex_);
    awaited_ = UINT64_MAX;
  }
  return &job;
}

bool WorkerPool::isDone(uint64_t sequence) {
  // Answers out-of-range sequences without taking the lock.
  if (sequence >= submitted_ || sequence < released_) return false;
  EncodeJob& job = jobOf(sequence);
  FutexLock lock(mutex_);
  return job.state == JobState::Done;
}

void WorkerPool::release(EncodeJob& job) {
  {
    FutexLock lock(mutex_);
    job.state = JobState::Free;
  }
  // Because release goes in sequence order, the tail always sits at the start of the oldest
  // unreleased unit.
  windowTail_ = job.windowEnd;
  ++released_;
  job.source = nullptr;
  job.frameLength = 0;
  job.error = ErrorCode::None;
  job.failed = false;
  job.done = false;
}

void WorkerPool::setActiveLimit(uint8_t limit) {
  {
    FutexLock lock(mutex_);
    activeLimit_ = limit;
    // Widens the recorded range to include the new limit.
    minActive_ = std::min(minActive_, limit);
    maxActive_ = std::max(maxActive_, limit);
  }
  // A lowered limit sends workers to parked_ at their next check, and a raised one wakes parked
  // workers to take work.
  workAvailable_.broadcast();
  parked_.broadcast();
}

}  // namespace vex
