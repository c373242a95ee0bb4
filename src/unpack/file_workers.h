#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/publication.h"
#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"
#include "core/worker_thread.h"
#include "unpack/chunk_source.h"
#include "unpack/member_placement.h"
#include "unpack/planned_directory.h"

namespace vex {

// A member file being written: created by the main thread, filled by the
// workers chunk by chunk at their offsets, and finished (metadata, close,
// publication) by whichever thread writes its last chunk.
struct FileSlot {
  TempOutputFile file;
  std::string_view memberPath;  // borrowed from the manifest
  std::string outputPath;  // the extraction root joined with the member path
  uint64_t mode = 0;       // as recorded
  uint64_t mtimeNs = 0;    // as recorded
  uint64_t size = 0;
  std::atomic<uint64_t> pendingChunks{0};
  std::mutex writeLock;  // held while a chunk is written into the file
  size_t index = 0;  // in the slot table
  bool inUse = false;
};

// One file of a batch: its member path (in the batch's directory) and its chunks.
struct BatchFile {
  std::string_view memberPath;  // borrowed from the manifest
  uint64_t mode = 0;            // as recorded
  uint64_t mtimeNs = 0;        // as recorded
  uint64_t size = 0;
  size_t firstId = 0;  // in the batch's chunk-id list
  size_t idCount = 0;
};

// Consecutive small files of one directory of a private stage, made and
// written whole by one worker, which first makes the directory when nobody
// did yet: creating files and directories spreads over the threads, and no
// two threads contend for one directory. A batch without files only makes
// its directory.
struct FileBatch {
  std::shared_ptr<PlannedDirectory> directory;
  std::string directoryPath;  // its member path
  std::string_view rootPath;  // names the extraction root in output paths
  std::vector<BatchFile> files;
  std::vector<uint64_t> chunkIds;
  uint64_t bytes = 0;
  bool overwrite = false;
};

// One chunk to copy into a file at an offset, or only to verify; or a batch
// of whole files.
struct WriteJob {
  uint64_t chunkId = 0;
  int64_t slot = -1;  // -1: verify only
  uint64_t fileOffset = 0;
  std::unique_ptr<FileBatch> batch;
};

// The threads that turn chunks into member files. Small files go over in
// batches of one directory, which a worker makes when needed, then creates,
// fills and finishes the files whole. A large file is created by the main thread and its chunks handed
// over one by one: the workers decode (or read back) each chunk once and
// write it with positional writes. The main thread lends a hand whenever it
// would otherwise wait. The first failure
// stops every thread after its current chunk; files still in flight are then
// discarded (their temporary names deleted) by the main thread.
class FileWorkers {
 public:
  // `buffers` has one set per thread, the main thread's first; one worker is
  // started for each further set.
  FileWorkers(const SystemIo& io, const ChunkSource& source, std::span<const VerifyBuffers> buffers,
              size_t slotCount);
  ~FileWorkers();
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;

  // Opens the main thread's handle on the chunk source and starts the
  // workers (a worker that cannot start leaves the others its share).
  Status start();

  // A free slot for the next file, waiting (and helping) while every slot is
  // busy; the first recorded failure once one was.
  Result<FileSlot*> acquireSlot();
  // Hands the file's chunks over, or finishes it at once when it has none.
  // The slot's file, size, mode and time must be set.
  Status submitFile(FileSlot& slot, std::span<const uint64_t> chunkIds);
  // Hands a batch of files over, waiting (and helping) while the most
  // batches are in flight; the first recorded failure once one was.
  Status submitBatch(std::unique_ptr<FileBatch> batch);
  // Verifies a chunk that no file admitted into the extraction names.
  Status submitVerification(uint64_t chunkId);
  // Gives a slot back whose file was finished or could not be created.
  void releaseUnused(FileSlot& slot);

  // Waits (and helps) until every handed-over chunk is written and every
  // file finished, or until the first failure; then stops the workers,
  // discards the files still in flight and returns the first failure.
  Status finish();

  // Records a failure of the main thread's own work (the first one wins);
  // one of a member's output names the member, when it is the one that stands.
  void fail(ErrorCode error, std::string_view failedMember = {});

  uint64_t filesWritten() const { return filesWritten_.load(); }
  uint64_t bytesWritten() const { return bytesWritten_.load(); }

 private:
  struct ThreadStart;
  static void* runWorker(void* start);
  void workerLoop(size_t index);
  // Takes the next job under the lock; false when there is none.
  bool takeJob(WriteJob& job);
  void runJob(WriteJob& job, int fd, const VerifyBuffers& buffers);
  // These set `failedMember` when a member's output failed, not the archive.
  Status writeChunk(const WriteJob& job, int fd, const VerifyBuffers& buffers, std::string_view& failedMember);
  Status writeBatch(const FileBatch& batch, int fd, const VerifyBuffers& buffers, std::string_view& failedMember);
  Status writeBatchFile(const FileBatch& batch, const BatchFile& file, const MemberParent& parent,
                        std::string_view outputPath, int fd, const VerifyBuffers& buffers,
                        std::string_view& failedMember);
  Status finishFile(FileSlot& slot);
  Status finishOutput(TempOutputFile& file, uint64_t mode, uint64_t mtimeNs, uint64_t size);
  void jobDone(int64_t slot, bool fileFinished, bool batch);
  // Waits for a change while helping with queued jobs; publishes progress.
  void waitOrHelp(std::unique_lock<std::mutex>& lock);
  void publishProgress();
  void stopWorkers();
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  const SystemIo& io_;
  const ChunkSource& source_;
  std::span<const VerifyBuffers> buffers_;
  std::vector<std::unique_ptr<FileSlot>> slots_;
  std::vector<size_t> freeSlots_;
  std::deque<WriteJob> queue_;
  size_t runningJobs_ = 0;
  size_t batchesInFlight_ = 0;
  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool mainWaiting_ = false;  // only the main thread waits on `changed_`
  std::atomic<bool> failed_{false};
  ErrorCode firstError_ = ErrorCode::None;
  std::atomic<uint64_t> progressBytes_{0};
  std::atomic<uint64_t> filesWritten_{0};
  std::atomic<uint64_t> bytesWritten_{0};
  int mainFd_ = -1;
  std::vector<WorkerThread> threads_;
};

}  // namespace vex
