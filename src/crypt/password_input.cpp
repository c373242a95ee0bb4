#include "crypt/password_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/cancel.h"
#include "core/utf8.h"

namespace vex {
namespace {

// Standard input reads nothing after the password; any other descriptor is
// closed.
void releasePasswordSource(int fd) {
  if (fd != 0) {
    ::close(fd);
    return;
  }
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    ::close(0);
    return;
  }
  ::dup2(null, 0);
  ::close(null);
}

// Waits until the descriptor has something to read, checking for a
// termination signal now and then: the command's handler restarts reads, so
// a blocked read would not notice one.
Status waitReadable(int fd) {
  constexpr int kSignalCheckMs = 200;
  while (true) {
    VEX_TRY(pollCancellation());
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, kSignalCheckMs);
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return ErrorCode::PasswordRequired;
  }
}

// One read; EINTR repeats it.
Result<size_t> readSome(int fd, void* buffer, size_t length) {
  while (true) {
    VEX_TRY(waitReadable(fd));
    ssize_t got = ::read(fd, buffer, length);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR && errno != EAGAIN) return ErrorCode::PasswordRequired;
  }
}

Result<SecretBuffer> readFromDescriptor(int fd) {
  SecretBuffer password;
  if (!password.allocate()) return ErrorCode::OutOfMemory;
  size_t stored = 0;
  while (stored < SecretBuffer::kCapacity) {
    size_t got = VEX_TRY(readSome(fd, password.data() + stored, SecretBuffer::kCapacity - stored));
    if (got == 0) break;
    stored += got;
  }
  password.setSize(stored);
  if (stored == SecretBuffer::kCapacity) {
    uint8_t extra = 0;
    Result<size_t> got = readSome(fd, &extra, 1);
    sodium_memzero(&extra, sizeof(extra));
    if (!got) return got.error();
    if (*got != 0) return ErrorCode::PasswordInputInvalid;
  }
  if (!isAcceptablePassword(password.view())) return ErrorCode::PasswordInputInvalid;
  return password;
}

Result<SecretBuffer> readPasswordFromDescriptor(int fd) {
  if (fd < 0 || fd == 1 || fd == 2) return ErrorCode::PasswordInputInvalid;
  if (::fcntl(fd, F_GETFD) < 0) return ErrorCode::PasswordRequired;
  if (::isatty(fd)) {
    releasePasswordSource(fd);
    return ErrorCode::PasswordInputInvalid;
  }
  // The buffer is wiped and freed on every failure by its own release.
  Result<SecretBuffer> password = readFromDescriptor(fd);
  releasePasswordSource(fd);
  return password;
}

}  // namespace

bool isAcceptablePassword(std::string_view bytes) {
  if (bytes.empty()) return false;
  for (char c : bytes) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return isValidUtf8(bytes);
}

Result<SecretBuffer> readPassword(const PasswordOption& option) {
  if (option.hasDescriptor) return readPasswordFromDescriptor(option.descriptor);
  return readPasswordFromTerminal();
}

}  // namespace vex
