#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/result.h"
#include "core/system_io.h"
#include "core/worker_thread.h"

namespace vex {

// Writes a file's pieces in order on a thread of its own, so that the next
// piece can be produced meanwhile: copying into the page cache costs about
// as much as decrypting. One write is in flight at a time. Without a thread
// it writes on the caller's. Failures are IoFailed.
class OverlappedWriter {
 public:
  OverlappedWriter(const SystemIo& io, int fd);
  // Waits for the write in flight and ends the thread.
  ~OverlappedWriter();
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // Waits for the write in flight, then hands `length` bytes at `data` over
  // to be written at `offset`. The bytes must stay untouched until the next
  // call. Returns an earlier write's failure.
  Status write(const uint8_t* data, size_t length, uint64_t offset);
  // Waits for the write in flight; the first failure.
  Status finish();

 private:
  static void* run(void* writer);
  void loop();
  Status writeNow(const uint8_t* data, size_t length, uint64_t offset) const;

  const SystemIo& io_;
  int fd_;
  WorkerThread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;
  size_t length_ = 0;
  uint64_t offset_ = 0;
  bool pending_ = false;
  bool stopping_ = false;
  ErrorCode error_ = ErrorCode::None;
};

}  // namespace vex
