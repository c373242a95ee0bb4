#pragma once
#include <utility>

#include "core/system_io.h"

namespace vex {

// Owns one descriptor opened through a SystemIo and closes it through the
// same SystemIo when dropped.
class SystemFd {
 public:
  SystemFd() = default;
  SystemFd(const SystemIo& io, int fd) : io_(&io), fd_(fd) {}
  SystemFd(SystemFd&& other) noexcept : io_(other.io_), fd_(std::exchange(other.fd_, -1)) {}
  SystemFd& operator=(SystemFd&& other) noexcept {
    if (this != &other) {
      reset();
      io_ = other.io_;
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  SystemFd(const SystemFd&) = delete;
  SystemFd& operator=(const SystemFd&) = delete;
  ~SystemFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) io_->close(fd_);
    fd_ = -1;
  }

 private:
  const SystemIo* io_ = nullptr;
  int fd_ = -1;
};

}  // namespace vex
