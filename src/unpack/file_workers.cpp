/*
 * Copies decoded chunks into member files on several threads. The main thread takes a slot per
 * large file and queues one job per chunk, or queues whole batches of small files. Workers started
 * by start() pull jobs from one mutex-guarded queue, each with its own source handle and buffer
 * set. Whenever the queue, the slots or the batch allowance is full, the main thread runs queued
 * jobs itself instead of only sleeping. The first failure clears the queue and is what the
 * submits, acquireSlot and finish() report.
 */
#include "unpack/file_workers.h"
#include "container/open_archive.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/progress_hooks.h"
#include "core/sha256.h"
#include "unpack/extraction_context.h"
#include "unpack/member_output.h"
#include "unpack/stage_durability.h"

namespace vex {
namespace {

constexpr size_t kWorkerStackBytes = 1048576;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Once this many jobs are queued, submitFile waits or helps before adding more.
constexpr size_t kMaxQueuedJobs = 65536;
// Batches queued or running at once: each holds its directory's handle.
constexpr size_t kMaxBatchesInFlight = 64;

Result<int> openSource(const SystemIo& io, std::string_view path) { return openArchiveFile(io, path); }

}  // namespace

// Handed to a started worker, which frees it.
struct FileWorkers::ThreadStart {
  FileWorkers* workers;
  size_t index;
};

// Free slots are pushed in reverse: with three slots, freeSlots_ holds 2, 1, 0, and the first
// acquireSlot, which takes from the back, gets slot 0.
FileWorkers::FileWorkers(const SystemIo& io, const ChunkSource& source, std::span<const VerifyBuffers> buffers,
                         size_t slotCount)
    : io_(io), source_(source), buffers_(buffers) {
  slots_.reserve(slotCount);
  freeSlots_.reserve(slotCount);
  for (size_t i = 0; i < slotCount; ++i) {
    slots_.push_back(std::make_unique<FileSlot>());
    slots_.back()->index = i;
    freeSlots_.push_back(slotCount - 1 - i);
  }
}

// Failing with Cancelled first clears the queue, so workers exit after their current job.
// Temporary files of slots still in use are then discarded.
FileWorkers::~FileWorkers() {
  fail(ErrorCode::Cancelled);
  stopWorkers();
  for (auto& slot : slots_) {
    if (slot->inUse) discardTempOutputFile(slot->file, io_);
  }
  if (mainFd_ >= 0) io_.close(mainFd_);
}

// Worker indices start at 1 because buffer set 0 is the main thread's. A failed allocation or
// thread start ends the loop, and the threads already running share the work, at worst the main
// thread alone.
Status FileWorkers::start() {
  // The digest path is chosen once per process; settle it before any
  // worker can race for it.
  (void)sha256Implementation();
  mainFd_ = VEX_TRY(openSource(io_, source_.path));
  for (size_t index = 1; index < buffers_.size(); ++index) {
    auto* start = new (std::nothrow) ThreadStart{this, index};
    if (start == nullptr) break;
    WorkerThread thread;
    if (!startWorkerThread(thread, kWorkerStackBytes, runWorker, start)) {
      delete start;
      break;
    }
    threads_.push_back(thread);
  }
  return {};
}

void* FileWorkers::runWorker(void* startRecord) {
  auto* start = static_cast<ThreadStart*>(startRecord);
  FileWorkers* workers = start->workers;
  size_t index = start->index;
  delete start;
  workers->workerLoop(index);
  return nullptr;
}

void FileWorkers::workerLoop(size_t index) {
  // A worker that cannot open the source leaves its share to the others.
  auto fd = openSource(io_, source_.path);
  if (!fd) return;
  const VerifyBuffers& buffers = buffers_[index];
  for (;;) {
    WriteJob job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes on new work or on closing. A closing worker still drains whatever is queued and
      // leaves only once the queue is empty.
      workReady_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      ++runningJobs_;
    }
    runJob(job, *fd, buffers);
  }
  io_.close(*fd);
}

bool FileWorkers::takeJob(WriteJob& job) {
  if (queue_.empty()) return false;
  job = std::move(queue_.front());
  queue_.pop_front();
  ++runningJobs_;
  return true;
}

void FileWorkers::runJob(WriteJob& job, int fd, const VerifyBuffers& buffers) {
  bool fileFinished = false;
  std::string_view failedMember;
  if (job.batch) {
    if (!failed()) {
      Status written = writeBatch(*job.batch, fd, buffers, failedMember);
      if (!written) fail(written.error(), failedMember);
    }
    // The directory's handle goes with the batch, outside the lock.
    job.batch.reset();
    jobDone(-1, false, true);
    return;
  }
  // fetch_sub returns the old count, so 1 means this job wrote the file's last chunk: with 3
  // chunks, the third to finish sees 1 and finishes the file. No file is finished once a failure
  // is recorded.
  if (!failed()) {
    Status written = pollCancellation();
    if (written) written = writeChunk(job, fd, buffers, failedMember);
    if (!written) {
      fail(written.error(), failedMember);
    } else if (job.slot >= 0 && slots_[job.slot]->pendingChunks.fetch_sub(1) == 1 && !failed()) {
      // The last chunk of its file: this thread finishes the file.
      Status finished = finishFile(*slots_[job.slot]);
      if (!finished) fail(finished.error(), slots_[job.slot]->memberPath);
      fileFinished = true;
    }
  }
  // A finished file frees its slot. A file abandoned after a failure keeps inUse set, so finish()
  // or the destructor discards its temporary file.
  jobDone(job.slot, fileFinished, false);
}

Status FileWorkers::writeChunk(const WriteJob& job, int fd, const VerifyBuffers& buffers,
                               std::string_view& failedMember) {
  std::string_view bytes = VEX_TRY(readChunk(io_, fd, source_, job.chunkId, buffers));
  // A verify-only job (slot -1) ends after readChunk, and its bytes still count toward progress.
  if (job.slot >= 0) {
    // One writer per file at a time: the file system serialises writes to
    // one file anyway, and waiting here sleeps where its lock would spin.
    FileSlot& slot = *slots_[job.slot];
    std::lock_guard<std::mutex> writing(slot.writeLock);
    Status written = io_.pwriteAll(slot.file.fd, bytes, job.fileOffset);
    if (!written) {
      failedMember = slot.memberPath;
      return written;
    }
  }
  progressBytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
  return {};
}

Status FileWorkers::writeBatch(const FileBatch& batch, int fd, const VerifyBuffers& buffers,
                               std::string_view& failedMember) {
  auto directory = batch.directory->open(io_);
  if (!directory) {
    failedMember = batch.directoryPath;
    return directory.error();
  }
  std::string outputPath;
  for (const BatchFile& file : batch.files) {
    if (failed()) return {};
    VEX_TRY(pollCancellation());
    // The path is rebuilt in one reused string: root "/stage" and member "a/b.txt" give
    // "/stage/a/b.txt".
    outputPath.assign(batch.rootPath).append("/").append(file.memberPath);
    MemberParent parent{memberFinalName(file.memberPath), *directory, false};
    VEX_TRY(writeBatchFile(batch, file, parent, outputPath, fd, buffers, failedMember));
  }
  return {};
}

Status FileWorkers::writeBatchFile(const FileBatch& batch, const BatchFile& file, const MemberParent& parent,
                                   std::string_view outputPath, int fd, const VerifyBuffers& buffers,
                                   std::string_view& failedMember) {
  // Every failure here but reading the archive is the member's.
  failedMember = file.memberPath;
  TempOutputFile output = VEX_TRY(createOutputFileIn(io_, parent, outputPath, file.mode, batch.overwrite));
  Status result;
  uint64_t offset = 0;
  for (size_t i = 0; i < file.idCount && result; ++i) {
    auto bytes = readChunk(io_, fd, source_, batch.chunkIds[file.firstId + i], buffers);
    if (!bytes) {
      // A read failure is the archive's, so no member is named for it.
      failedMember = {};
      result = bytes.error();
      break;
    }
    result = io_.pwriteAll(output.fd, *bytes, offset);
    // Chunks land back to back: chunks of 4 and 3 bytes are written at offsets 0 and 4.
    offset += bytes->size();
    progressBytes_.fetch_add(bytes->size(), std::memory_order_relaxed);
  }
  if (result) result = finishOutput(output, file.mode, file.mtimeNs, file.size);
  else discardTempOutputFile(output, io_);
  if (result) failedMember = {};
  return result;
}

Status FileWorkers::finishFile(FileSlot& slot) {
  return finishOutput(slot.file, slot.mode, slot.mtimeNs, slot.size);
}

Status FileWorkers::finishOutput(TempOutputFile& file, uint64_t mode, uint64_t mtimeNs, uint64_t size) {
  // The stage is flushed before it is published: data already on its way
  // by then leaves that flush less to wait for. The writeback costs this
  // thread what it would cost the flush, but here it runs beside the rest
  // of the unpack.
  if (ActiveExtraction.stageActive) startWriteback(file.fd);
  // Metadata is set on the open descriptor before publication. The counters grow only after a file
  // was published.
  Status result = restoreFileMetadata(io_, file.fd, mode, mtimeNs);
  if (result) result = publishOutputFile(file, io_);
  discardTempOutputFile(file, io_);
  if (result) {
    filesWritten_.fetch_add(1, std::memory_order_relaxed);
    bytesWritten_.fetch_add(size, std::memory_order_relaxed);
  }
  return result;
}

void FileWorkers::jobDone(int64_t slot, bool fileFinished, bool batch) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --runningJobs_;
    if (batch) --batchesInFlight_;
    if (fileFinished) {
      slots_[slot]->inUse = false;
      freeSlots_.push_back(static_cast<size_t>(slot));
    }
    wake = mainWaiting_;
  }
  if (wake) changed_.notify_one();
}

void FileWorkers::fail(ErrorCode error, std::string_view failedMember) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is recorded; later calls return without touching the error or the
    // member name.
    if (failed_.load(std::memory_order_relaxed)) return;
    firstError_ = error;
    // Named with the failure that stands, not with one it outran.
    if (!failedMember.empty()) recordOutputFailure(error, failedMember);
    failed_.store(true, std::memory_order_release);
    // Dropped batches never reach jobDone, so their share is taken off batchesInFlight_ here;
    // running ones leave through jobDone.
    for (const WriteJob& job : queue_) batchesInFlight_ -= job.batch ? 1 : 0;
    queue_.clear();
  }
  changed_.notify_all();
}

void FileWorkers::publishProgress() {
  // Exchanging to zero hands each written byte to addProgress exactly once, whichever thread wrote
  // it.
  uint64_t bytes = progressBytes_.exchange(0, std::memory_order_relaxed);
  if (bytes != 0) addProgress(bytes, 0);
  tickProgressLiveness();
}

// Called and left with mutex_ held. With a queued job, the main thread runs it on its own handle
// and buffer set 0. Otherwise it sleeps until signalled or for kProgressInterval, publishes
// progress, and turns a pending cancellation into a failure.
void FileWorkers::waitOrHelp(std::unique_lock<std::mutex>& lock) {
  WriteJob job;
  if (takeJob(job)) {
    lock.unlock();
    runJob(job, mainFd_, buffers_[0]);
    publishProgress();
    lock.lock();
    return;
  }
  mainWaiting_ = true;
  changed_.wait_for(lock, kProgressInterval);
  mainWaiting_ = false;
  lock.unlock();
  publishProgress();
  if (Status live = pollCancellation(); !live) fail(live.error());
  lock.lock();
}

Result<FileSlot*> FileWorkers::acquireSlot() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (freeSlots_.empty() && !failed()) waitOrHelp(lock);
  if (failed()) return firstError_;
  FileSlot* slot = slots_[freeSlots_.back()].get();
  freeSlots_.pop_back();
  slot->inUse = true;
  return slot;
}

void FileWorkers::releaseUnused(FileSlot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slot.inUse = false;
  freeSlots_.push_back(slot.index);
}

Status FileWorkers::submitFile(FileSlot& slot, std::span<const uint64_t> chunkIds) {
  const int64_t index = static_cast<int64_t>(slot.index);
  if (chunkIds.empty()) {
    Status finished = finishFile(slot);
    if (!finished) fail(finished.error(), slot.memberPath);
    releaseUnused(slot);
    return finished;
  }
  // Set before the first job is queued, so no worker can bring the count to zero while chunks are
  // still being added.
  slot.pendingChunks.store(chunkIds.size(), std::memory_order_relaxed);
  // A file may name a chunk millions of times: its jobs go in while the
  // queue has room, so the queue never holds more than a bounded number.
  uint64_t offset = 0;
  size_t next = 0;
  while (next < chunkIds.size()) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (queue_.size() >= kMaxQueuedJobs && !failed()) waitOrHelp(lock);
      if (failed()) return firstError_;
      // Fills only the room left: with 65000 jobs queued, at most 536 more go in this round.
      const size_t end = std::min(chunkIds.size(), next + (kMaxQueuedJobs - queue_.size()));
      for (; next < end; ++next) {
        queue_.push_back(WriteJob{chunkIds[next], index, offset, nullptr});
        // Each chunk's file offset is the sum of the raw lengths of the chunks before it in this
        // file.
        offset += source_.rawLength(chunkIds[next]);
      }
    }
    if (chunkIds.size() == 1) workReady_.notify_one();
    else workReady_.notify_all();
  }
  return {};
}

Status FileWorkers::submitBatch(std::unique_ptr<FileBatch> batch) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (batchesInFlight_ >= kMaxBatchesInFlight && !failed()) waitOrHelp(lock);
    if (failed()) return firstError_;
    WriteJob job;
    job.batch = std::move(batch);
    queue_.push_back(std::move(job));
    ++batchesInFlight_;
  }
  workReady_.notify_one();
  return {};
}

Status FileWorkers::submitVerification(uint64_t chunkId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed()) return firstError_;
    queue_.push_back(WriteJob{chunkId, -1, 0, nullptr});
  }
  workReady_.notify_one();
  return {};
}

void FileWorkers::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  workReady_.notify_all();
  // Workers leave once closing_ is set and the queue is empty, so each join also waits for any
  // work still queued.
  for (WorkerThread& thread : threads_) joinWorkerThread(thread);
  threads_.clear();
}

Status FileWorkers::finish() {
  {
    // Waits while anything is queued or running, helping meanwhile. After a failure the queue was
    // cleared, so only running jobs are awaited.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!queue_.empty() || runningJobs_ != 0) waitOrHelp(lock);
  }
  stopWorkers();
  publishProgress();
  // Slots still in use belong to files that a failure left unfinished, and their temporary files
  // are discarded here.
  for (auto& slot : slots_) {
    if (!slot->inUse) continue;
    discardTempOutputFile(slot->file, io_);
    slot->inUse = false;
  }
  if (failed()) return firstError_;
  return {};
}

}  // namespace vex
