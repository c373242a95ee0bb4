/*
 * Serves a map from path to contents through a SystemIoOps table, whose static functions recover
 * the MemoryFiles from the context pointer. openAt appends a Handle and returns its index plus
 * kFirstFd as the descriptor. close only nulls the handle's file pointer and keeps the slot, so
 * descriptors are never reused and openCount counts the slots that are not null. read and write go
 * through pread and pwrite at the handle's position and advance it by the count moved. Handles
 * point into map values, which stay put while other files are added.
 */
#include "memory_files.h"

#include <algorithm>
#include <cstring>

namespace vex::fuzzing {

// io_ keeps the address of ops_, so the table filled in here is in place before any call;
// operations not set stay null from ops_{}.
MemoryFiles::MemoryFiles() : io_(&ops_, this, 1, 0) {
  ops_.openAt = openAt;
  ops_.close = close;
  ops_.fstat = fstat;
  ops_.pread = pread;
  ops_.read = read;
  ops_.pwrite = pwrite;
  ops_.write = write;
}

const std::string* MemoryFiles::find(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

size_t MemoryFiles::openCount() const {
  return std::count_if(handles_.begin(), handles_.end(), [](const Handle& h) { return h.file != nullptr; });
}

// Descriptors start above the standard three, so that no reader mistakes one
// for them.
constexpr int kFirstFd = 3;

// Descriptor 3 maps to handles_[0]. A descriptor below 3, past the table or already closed gives
// null: after two opens, 3 and 4 resolve and 5 does not.
MemoryFiles::Handle* MemoryFiles::handle(int fd) {
  if (fd < kFirstFd || static_cast<size_t>(fd - kFirstFd) >= handles_.size()) return nullptr;
  Handle* h = &handles_[fd - kFirstFd];
  return h->file == nullptr ? nullptr : h;
}

// The directory descriptor is ignored, so paths are map keys taken verbatim. Opening one path
// twice gives two handles over the same string.
Result<int> MemoryFiles::openAt(void* context, int, const char* path, const OpenOptions& options) {
  MemoryFiles& files = self(context);
  auto found = files.files_.find(path);
  if (found == files.files_.end()) {
    if (!options.create) return ErrorCode::FileNotFound;
    found = files.files_.emplace(path, std::string()).first;
  } else if (options.create && options.exclusive) {
    return ErrorCode::PathAlreadyExists;
  }
  if (options.truncate) found->second.clear();
  files.handles_.push_back(Handle{&found->second, 0, options.read, options.write});
  return kFirstFd + static_cast<int>(files.handles_.size() - 1);
}

// Closing an unknown or already closed descriptor does nothing.
void MemoryFiles::close(void* context, int fd) {
  if (Handle* h = self(context).handle(fd)) h->file = nullptr;
}

// Every open file reports as regular, mode 0600, one link and its current size; memorySources uses
// the same mode.
Result<FileStat> MemoryFiles::fstat(void* context, int fd) {
  Handle* h = self(context).handle(fd);
  if (h == nullptr) return ErrorCode::NotOpenForReading;
  FileStat stat;
  stat.kind = FileKind::Regular;
  stat.mode = 0600;
  stat.size = h->file->size();
  stat.linkCount = 1;
  return stat;
}

Result<size_t> MemoryFiles::pread(void* context, int fd, void* buffer, size_t length, uint64_t offset) {
  Handle* h = self(context).handle(fd);
  if (h == nullptr || !h->readable) return ErrorCode::NotOpenForReading;
  const std::string& file = *h->file;
  // At or past the end the result is 0 bytes, not an error. Otherwise the count is clamped: a
  // 10-byte file read at offset 7 for 8 bytes yields 3.
  if (offset >= file.size()) return size_t{0};
  const size_t count = std::min<uint64_t>(length, file.size() - offset);
  std::memcpy(buffer, file.data() + offset, count);
  return count;
}

Result<size_t> MemoryFiles::read(void* context, int fd, void* buffer, size_t length) {
  Handle* h = self(context).handle(fd);
  if (h == nullptr) return ErrorCode::NotOpenForReading;
  // Readability is checked inside pread.
  const size_t count = VEX_TRY(pread(context, fd, buffer, length, h->position));
  h->position += count;
  return count;
}

Result<size_t> MemoryFiles::pwrite(void* context, int fd, const void* buffer, size_t length, uint64_t offset) {
  Handle* h = self(context).handle(fd);
  if (h == nullptr || !h->writable) return ErrorCode::NotOpenForWriting;
  std::string& file = *h->file;
  // A target's writes stay small; a far offset would be a reader's fault.
  if (offset > (uint64_t{1} << 30)) return ErrorCode::FileTooBig;
  // Writing past the end first grows the file with zero bytes: 2 bytes at offset 5 into a 3-byte
  // file leave 7 bytes, with zeros at 3 and 4.
  if (file.size() < offset + length) file.resize(offset + length);
  std::memcpy(file.data() + offset, buffer, length);
  return length;
}

Result<size_t> MemoryFiles::write(void* context, int fd, const void* buffer, size_t length) {
  Handle* h = self(context).handle(fd);
  if (h == nullptr) return ErrorCode::NotOpenForWriting;
  // Writability is checked inside pwrite; the position moves only on success.
  const size_t count = VEX_TRY(pwrite(context, fd, buffer, length, h->position));
  h->position += count;
  return count;
}

}  // namespace vex::fuzzing
