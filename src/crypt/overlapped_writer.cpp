/*
 * Runs one write at a time on a worker thread. write waits until no job is pending, stores the
 * pointer, length and offset under the mutex and signals, and loop performs the job with the lock
 * released. One condition variable serves both directions: pending_ marks a job in flight,
 * stopping_ ends the loop, and error_ keeps the first failure for the next write or finish.
 * Without a thread, every call writes synchronously.
 */
#include "crypt/overlapped_writer.h"

namespace vex {
namespace {
constexpr size_t kWriterStackBytes = 256 * 1024;
}  // namespace

OverlappedWriter::OverlappedWriter(const SystemIo& io, int fd) : io_(io), fd_(fd) {
  // Without a thread the writes happen on the caller's.
  (void)startWorkerThread(thread_, kWriterStackBytes, run, this);
}

OverlappedWriter::~OverlappedWriter() {
  if (!thread_.running) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The last handed-over job is completed before stopping is set, so it is never dropped.
    changed_.wait(lock, [&] { return !pending_; });
    stopping_ = true;
  }
  changed_.notify_all();
  joinWorkerThread(thread_);
}

void* OverlappedWriter::run(void* writer) {
  static_cast<OverlappedWriter*>(writer)->loop();
  return nullptr;
}

void OverlappedWriter::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return pending_ || stopping_; });
    // pending_ is tested first, so a stop request never skips a job.
    if (!pending_) return;
    lock.unlock();
    Status written = writeNow(data_, length_, offset_);
    lock.lock();
    // Only the first failure is kept.
    if (!written && error_ == ErrorCode::None) error_ = written.error();
    pending_ = false;
    changed_.notify_all();
  }
}

Status OverlappedWriter::writeNow(const uint8_t* data, size_t length, uint64_t offset) const {
  while (length > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX) - length) return ErrorCode::IoFailed;
    Result<size_t> wrote = io_.pwrite(fd_, data, length, offset);
    if (!wrote || *wrote == 0 || *wrote > length) return ErrorCode::IoFailed;
    data += *wrote;
    length -= *wrote;
    offset += *wrote;
  }
  return {};
}

Status OverlappedWriter::write(const uint8_t* data, size_t length, uint64_t offset) {
  if (!thread_.running) return writeNow(data, length, offset);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !pending_; });
    // After a failure, no further data is accepted.
    if (error_ != ErrorCode::None) return error_;
    data_ = data;
    length_ = length;
    offset_ = offset;
    pending_ = true;
  }
  changed_.notify_all();
  return {};
}

Status OverlappedWriter::finish() {
  if (!thread_.running) return {};
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !pending_; });
  return error_ == ErrorCode::None ? Status{} : Status{error_};
}

}  // namespace vex
