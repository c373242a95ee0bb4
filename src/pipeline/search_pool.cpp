#include "pipeline/search_pool.h"

#include <algorithm>
#include <new>

#include "codec/codec_compress.h"

namespace vex {
namespace {

// The ready job with the lowest sequence, or null: jobs are handed out in
// input order.
SearchJob* oldestReadyJob(SearchJob* jobs, uint32_t count) {
  SearchJob* next = nullptr;
  for (uint32_t slot = 0; slot < count; ++slot) {
    SearchJob& job = jobs[slot];
    if (job.state == JobState::Ready && (next == nullptr || job.sequence < next->sequence)) next = &job;
  }
  return next;
}

// The delta index of a basis of n bytes holds up to n / 4 positions of 16
// bytes in a table of twice as many 24-byte slots, rounded up to a power
// of two: at most 24 bytes per basis byte.
constexpr uint64_t kDeltaIndexBytesPerByte = 24;
// The chunk's incumbent and candidate frames, the basis, the patch and the
// delta stream with its literals.
constexpr uint64_t kChunkBuffers = 6;
constexpr uint64_t kJobSlack = 1048576;

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t searchJobMemory(uint64_t chunkSize, std::string_view policy) {
  uint64_t codec = 0;
  for (uint8_t level : policyZstdLevels(policy)) codec = std::max(codec, zstdOneShotReservation(level, chunkSize));
  uint64_t compressing = saturatingAdd(codec, saturatingMul(kChunkBuffers, chunkSize));
  uint64_t indexing = saturatingMul(kDeltaIndexBytesPerByte + kChunkBuffers, chunkSize);
  return saturatingAdd(std::max(compressing, indexing), kJobSlack);
}

struct ChunkSearchPool::StartBlock {
  ChunkSearchPool* pool;
};

Result<std::unique_ptr<ChunkSearchPool>> ChunkSearchPool::create(BudgetAllocator* budget, uint32_t workers,
                                                                 uint32_t slots, uint64_t chunkSize,
                                                                 uint64_t jobMemory,
                                                                 const ChunkSearchContext& context) {
  if (workers > kMaxSearchWorkers || slots < 1 || slots > kMaxSearchSlots) return ErrorCode::InvalidExecutionPlan;
  uint64_t total = saturatingMul(chunkSize, slots);
  if (total > SIZE_MAX) return ErrorCode::OutOfMemory;
  std::unique_ptr<ChunkSearchPool> pool(new (std::nothrow) ChunkSearchPool(context));
  if (!pool) return ErrorCode::OutOfMemory;
  pool->reservation_ = VEX_TRY(MemoryReservation::make(budget, saturatingMul(jobMemory, slots)));
  pool->buffers_ = VEX_TRY(BudgetBuffer::allocate(budget, total));
  for (uint32_t slot = 0; slot < slots; ++slot) {
    SearchJob& job = pool->jobs_[slot];
    job.input = pool->buffers_.data() + slot * chunkSize;
    job.budget.emplace(jobMemory, 0);
  }
  pool->jobMemory_ = jobMemory;
  pool->workerCount_ = workers;
  pool->slotCount_ = slots;
  return pool;
}

ChunkSearchPool::~ChunkSearchPool() {
  stop();
  // Results hold blocks charged to the jobs' budgets: free them first.
  for (SearchJob& job : jobs_) job.result = ChunkEncoding();
}

void ChunkSearchPool::startWorkers() {
  for (uint32_t index = 0; index < workerCount_; ++index) {
    auto* block = new (std::nothrow) StartBlock{this};
    if (block == nullptr) break;
    if (!startWorkerThread(threads_[index], kPoolThreadStack, runWorker, block)) {
      delete block;
      break;
    }
    ++started_;
  }
}

void ChunkSearchPool::stop() {
  mutex_.lock();
  stopping_ = true;
  mutex_.unlock();
  workAvailable_.broadcast();
  for (WorkerThread& thread : threads_) joinWorkerThread(thread);
}

void* ChunkSearchPool::runWorker(void* start) {
  auto* block = static_cast<StartBlock*>(start);
  block->pool->workerLoop();
  delete block;
  return nullptr;
}

void ChunkSearchPool::workerLoop() {
  mutex_.lock();
  while (!stopping_) {
    SearchJob* job = oldestReadyJob(jobs_.data(), slotCount_);
    if (job == nullptr) {
      workAvailable_.wait(mutex_);
      continue;
    }
    job->state = JobState::Running;
    mutex_.unlock();
    searchJob(*job);
    mutex_.lock();
    job->state = JobState::Done;
    if (job->sequence == awaited_) jobDone_.signal();
  }
  mutex_.unlock();
}

void ChunkSearchPool::searchJob(SearchJob& job) {
  ChunkSearchContext context = context_;
  context.budget = &*job.budget;
  auto result = searchChunkEncoding(context, job.chunk(), job.plan, job.log);
  if (result) {
    job.result = std::move(*result);
  } else {
    job.error = job.budget->reportedError(result.error());
  }
}

bool ChunkSearchPool::isFree(uint64_t sequence) {
  SearchJob& job = slotOf(sequence);
  FutexLock lock(mutex_);
  return job.state == JobState::Free;
}

bool ChunkSearchPool::isDone(uint64_t sequence) {
  SearchJob& job = slotOf(sequence);
  FutexLock lock(mutex_);
  return job.state == JobState::Done && job.sequence == sequence;
}

Status ChunkSearchPool::submit(uint64_t sequence) {
  SearchJob& job = slotOf(sequence);
  bool search = !job.duplicateOf.has_value();
  {
    FutexLock lock(mutex_);
    if (job.state != JobState::Free) return ErrorCode::RedlinePipelineInvariant;
    job.sequence = sequence;
    job.error = ErrorCode::None;
    if (!search) job.result = duplicateEncoding(*job.duplicateOf, job.log);
    job.state = search ? JobState::Ready : JobState::Done;
  }
  if (search) workAvailable_.signal();
  return {};
}

Result<SearchJob*> ChunkSearchPool::awaitDone(uint64_t sequence) {
  SearchJob& job = slotOf(sequence);
  FutexLock lock(mutex_);
  while (job.state != JobState::Done) {
    if (job.sequence != sequence || job.state == JobState::Free) return ErrorCode::RedlinePipelineInvariant;
    if (job.state == JobState::Ready && started_ == 0) {
      // Without workers the driver searches every chunk itself. With them
      // it never does: a long search on the driver would leave the workers
      // idle once the jobs it had handed out are done.
      job.state = JobState::Running;
      mutex_.unlock();
      searchJob(job);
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

void ChunkSearchPool::release(SearchJob& job) {
  job.result = ChunkEncoding();
  job.log.clear();
  job.duplicateOf.reset();
  job.plan = ChunkSearchPlan();
  job.error = ErrorCode::None;
  job.budget.emplace(jobMemory_, 0);
  FutexLock lock(mutex_);
  job.state = JobState::Free;
}

}  // namespace vex
