#pragma once
#include <cstddef>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The file a payload is written to, and the path a failure to write it
// names: the archive's, or the spool directory's.
struct PayloadTarget {
  int fd = -1;
  std::string_view named;
};

// Appends stored chunks to the staging file. Small frames are gathered into
// one buffer so that a tree of small files costs a write per megabyte rather
// than one per file; large ones go straight from the caller's memory. The
// written bytes are handed to the disk as the run goes, so that the flush
// before publication has little left to wait for.
class PayloadSink {
 public:
  static constexpr size_t kBufferBytes = 1048576;
  static constexpr size_t kDirectBytes = 262144;
  static constexpr uint64_t kWritebackBytes = 16777216;

  PayloadSink(const SystemIo& io, PayloadTarget target, BudgetAllocator* budget)
      : io_(io), fd_(target.fd), named_(target.named), buffer_(budget) {}

  Status append(std::string_view bytes);
  // Writes what is gathered; the file then holds everything appended.
  Status flush();
  // Hands everything written so far to the disk without waiting for it.
  void startWriteback();
  int fd() const { return fd_; }
  std::string_view named() const { return named_; }

 private:
  Status write(std::string_view bytes);

  SystemIo io_;
  int fd_;
  std::string_view named_;
  BudgetBuffer buffer_;
  uint64_t unsubmitted_ = 0;
};

}  // namespace vex
