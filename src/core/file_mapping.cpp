/*
 * Builds mappings of a file's first bytes through SystemIo and owns them: each object unmaps its
 * range once, on reassignment or when dropped.
 */
#include "core/file_mapping.h"

namespace vex {

Result<FileMapping> FileMapping::make(const SystemIo& io, int fd, uint64_t length, bool writable) {
  // Zero is refused, and so is a length size_t cannot hold, which matters where size_t is narrower
  // than 64 bits.
  if (length == 0 || length > SIZE_MAX) return ErrorCode::InvalidArgument;
  const size_t size = static_cast<size_t>(length);
  void* address = VEX_TRY(writable ? io.mapReadWrite(fd, 0, size) : io.mapRead(fd, 0, size));
  FileMapping mapping;
  mapping.io_ = io;
  mapping.address_ = address;
  mapping.length_ = size;
  return mapping;
}

Result<FileMapping> FileMapping::mapRead(const SystemIo& io, int fd, uint64_t length) {
  return make(io, fd, length, false);
}

Result<FileMapping> FileMapping::mapReadWrite(const SystemIo& io, int fd, uint64_t length) {
  return make(io, fd, length, true);
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first; the source is left empty so its destructor unmaps nothing.
    unmap();
    io_ = other.io_;
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void FileMapping::unmap() {
  if (address_ != nullptr) io_->unmap(address_, length_);
  address_ = nullptr;
  length_ = 0;
}

}  // namespace vex
