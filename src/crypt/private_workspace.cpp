/*
 * Creates, hands over and removes the private directory of a decrypting command.
 * createPrivateWorkspace makes a randomly named directory through SystemIo, checks its mode and
 * owner, and only then fills in a PrivateWorkspace. A non-null io_ marks a live workspace. The
 * tree is removed at most once, through removePrivateWorkspace (which records a failure in a
 * ResidualWorkspace), the destructor or a move assignment. Moves transfer io_ and the path and
 * leave the source empty.
 */
#include "crypt/private_workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vex {

// The new object starts empty, so the assignment removes nothing.
PrivateWorkspace::PrivateWorkspace(PrivateWorkspace&& other) noexcept { *this = std::move(other); }

PrivateWorkspace& PrivateWorkspace::operator=(PrivateWorkspace&& other) noexcept {
  if (this != &other) {
    // Any tree this object already holds is removed before the other's is taken.
    if (exists()) removeTree();
    io_ = std::exchange(other.io_, nullptr);
    path_ = std::move(other.path_);
    // Cleared explicitly so that the source reads as empty.
    other.path_.clear();
    removalAttempted_ = std::exchange(other.removalAttempted_, false);
    removalFailed_ = std::exchange(other.removalFailed_, false);
  }
  return *this;
}

PrivateWorkspace::~PrivateWorkspace() {
  if (exists()) removeTree();
}

bool PrivateWorkspace::removeTree() {
  if (!exists()) return true;
  // A failed removal is remembered, not retried.
  if (!removalAttempted_) {
    removalAttempted_ = true;
    removalFailed_ = !io_->removeTree(AT_FDCWD, path_).ok();
  }
  return !removalFailed_;
}

std::string privateTempBase() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp");
}

namespace {

// Six name characters as mkdtemp draws them, from the I/O interface's
// random source so that every step of the creation goes through it.
Result<std::string> workspaceSuffix(const SystemIo& io) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  VEX_TRY(io.randomBytes(bytes, sizeof(bytes)));
  std::string suffix;
  // Each byte picks a character by remainder over the 62 letters and digits; for example, byte 200
  // gives 200 % 62 = 14, which is 'O'.
  for (unsigned char byte : bytes) suffix += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
  return suffix;
}

// mkdtemp's step: a fresh name made exclusively with mode 0700.
Result<std::string> makeWorkspaceDirectory(const SystemIo& io, std::string_view base) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = std::string(base) + "/.vex-enc-" + VEX_TRY(workspaceSuffix(io));
    Status made = io.mkdirAt(AT_FDCWD, path, 0700);
    if (made) return path;
    // Only a name collision tries again; after 16 collisions the result is TemporaryPathExhausted.
    if (made.error() != ErrorCode::PathAlreadyExists) return made.error();
  }
  return ErrorCode::TemporaryPathExhausted;
}

}  // namespace

Result<PrivateWorkspace> createPrivateWorkspace(const SystemIo& io, std::string_view base) {
  // An embedded NUL would cut the path short at the system call.
  if (base.find('\0') != std::string_view::npos) return ErrorCode::PrivateWorkspaceUnavailable;
  Result<std::string> made = makeWorkspaceDirectory(io, base);
  if (!made) return ErrorCode::PrivateWorkspaceUnavailable;
  std::string path = std::move(*made);
  Result<FileStat> st = io.stat(path, true);
  // mkdir's mode is reduced by the umask; for example, umask 0277 leaves 0500, which is refused
  // here.
  if (!st || (st->mode & 0777) != 0700 || st->uid != ::geteuid()) {
    (void)io.rmdirAt(AT_FDCWD, path);
    return ErrorCode::PrivateWorkspaceUnavailable;
  }
  PrivateWorkspace workspace;
  workspace.io_ = &io;
  workspace.path_ = std::move(path);
  return workspace;
}

std::string joinWorkspacePath(const PrivateWorkspace& workspace, std::string_view name) {
  std::string path = workspace.path();
  path += '/';
  path += name;
  return path;
}

void removePrivateWorkspace(PrivateWorkspace& workspace, ResidualWorkspace& residual) {
  if (!workspace.exists()) return;
  bool removed = workspace.removeTree();
  residual.cleanupAttempted = true;
  residual.cleanupIncomplete = !removed;
  if (!removed) {
    // The leftover path moves into `residual` so that the caller can report it.
    residual.path = std::move(workspace.path_);
    residual.present = true;
  }
  // Emptying the workspace keeps the destructor from trying again.
  workspace.io_ = nullptr;
  workspace.path_.clear();
}

Result<InspectionReport> checkInnerEntryLimit(const SystemIo& io, std::string_view innerPath, uint64_t entryLimit,
                                              uint64_t memoryLimit) {
  return inspectArchive(io, innerPath, entryLimit, memoryLimit);
}

}  // namespace vex
