#pragma once
// The first bytes of a file mapped into memory, shared with the file:
// read-only to read a spool without copying it to the heap, or read-write to
// let a library write its output straight into a file (whose space the
// caller allocates first: a store into a hole on a full disk is a fault).
// Dropping it unmaps it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

class FileMapping {
 public:
  FileMapping() = default;
  // The first `length` bytes of `fd` (which must be open for reading, and
  // for writing too for a writable mapping). InvalidArgument for a length of
  // 0 or beyond the address space; the mapping's errors otherwise.
  static Result<FileMapping> mapRead(const SystemIo& io, int fd, uint64_t length);
  static Result<FileMapping> mapReadWrite(const SystemIo& io, int fd, uint64_t length);

  FileMapping(FileMapping&& other) noexcept { *this = std::move(other); }
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { unmap(); }

  char* data() const { return static_cast<char*>(address_); }
  size_t size() const { return length_; }
  std::string_view view() const { return std::string_view(data(), length_); }

  // Safe to call again.
  void unmap();

 private:
  static Result<FileMapping> make(const SystemIo& io, int fd, uint64_t length, bool writable);

  std::optional<SystemIo> io_;
  void* address_ = nullptr;
  size_t length_ = 0;
};

}  // namespace vex
