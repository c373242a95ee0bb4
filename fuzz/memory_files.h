#pragma once
// Files held in memory behind the platform interface, so that a target can
// hand its input to code that opens, reads and writes files without touching
// the disk: whatever a path names is looked up here, and a file opened for
// creation is made here. Only what the targets' readers call is served (open,
// close, fstat, positional and streaming reads and writes); every other
// operation is absent.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_io.h"

namespace vex::fuzzing {

class MemoryFiles {
 public:
  MemoryFiles();
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;

  // The platform interface over these files; valid while this lives.
  const SystemIo& io() const { return io_; }

  void put(const std::string& path, std::string_view contents) { files_[path] = std::string(contents); }
  // The contents at `path`, or null.
  const std::string* find(const std::string& path) const;
  // Open handles, which a reader must have closed when it returns.
  size_t openCount() const;

 private:
  struct Handle {
    std::string* file = nullptr;  // null once closed
    uint64_t position = 0;
    bool readable = false;
    bool writable = false;
  };
  static MemoryFiles& self(void* context) { return *static_cast<MemoryFiles*>(context); }
  Handle* handle(int fd);
  static Result<int> openAt(void* context, int dirFd, const char* path, const OpenOptions& options);
  static void close(void* context, int fd);
  static Result<FileStat> fstat(void* context, int fd);
  static Result<size_t> pread(void* context, int fd, void* buffer, size_t length, uint64_t offset);
  static Result<size_t> read(void* context, int fd, void* buffer, size_t length);
  static Result<size_t> pwrite(void* context, int fd, const void* buffer, size_t length, uint64_t offset);
  static Result<size_t> write(void* context, int fd, const void* buffer, size_t length);

  std::map<std::string, std::string> files_;
  std::vector<Handle> handles_;
  SystemIoOps ops_{};
  SystemIo io_;
};

}  // namespace vex::fuzzing
