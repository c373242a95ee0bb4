#include "crypt/private_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vex {

PrivateWorkspace::PrivateWorkspace(PrivateWorkspace&& other) noexcept { *this = std::move(other); }

PrivateWorkspace& PrivateWorkspace::operator=(PrivateWorkspace&& other) noexcept {
  if (this != &other) {
    if (exists()) removeTree();
    io_ = std::exchange(other.io_, nullptr);
    path_ = std::move(other.path_);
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

Result<PrivateWorkspace> createPrivateWorkspace(const SystemIo& io, std::string_view base) {
  if (base.find('\0') != std::string_view::npos) return ErrorCode::PrivateWorkspaceUnavailable;
  std::string path = std::string(base) + "/.vex-enc-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return ErrorCode::PrivateWorkspaceUnavailable;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700 || st.st_uid != ::geteuid()) {
    ::rmdir(path.c_str());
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
    residual.path = std::move(workspace.path_);
    residual.present = true;
  }
  workspace.io_ = nullptr;
  workspace.path_.clear();
}

Result<InspectionReport> checkInnerEntryLimit(const SystemIo& io, std::string_view innerPath, uint64_t entryLimit,
                                              uint64_t memoryLimit) {
  return inspectArchive(io, innerPath, entryLimit, memoryLimit);
}

}  // namespace vex
