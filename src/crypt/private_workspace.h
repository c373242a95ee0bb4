#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/residual_workspace.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/inspect_command.h"

namespace vex {

// The private directory of one decrypting command: "<base>/.vex-enc-XXXXXX",
// mode 0700, owned by the effective user. Decrypted data lives only in it.
class PrivateWorkspace {
 public:
  PrivateWorkspace() = default;
  PrivateWorkspace(PrivateWorkspace&& other) noexcept;
  PrivateWorkspace& operator=(PrivateWorkspace&& other) noexcept;
  PrivateWorkspace(const PrivateWorkspace&) = delete;
  PrivateWorkspace& operator=(const PrivateWorkspace&) = delete;
  // A workspace dropped without removePrivateWorkspace is still removed.
  ~PrivateWorkspace();

  const std::string& path() const { return path_; }
  bool exists() const { return io_ != nullptr; }
  bool removalAttempted() const { return removalAttempted_; }
  bool removalFailed() const { return removalFailed_; }

  // Removes the whole tree the first time; later calls only report the
  // outcome of the first. True when the tree is gone.
  bool removeTree();

 private:
  friend Result<PrivateWorkspace> createPrivateWorkspace(const SystemIo& io, std::string_view base);
  friend void removePrivateWorkspace(PrivateWorkspace& workspace, ResidualWorkspace& residual);

  const SystemIo* io_ = nullptr;
  std::string path_;
  bool removalAttempted_ = false;
  bool removalFailed_ = false;
};

// "TMPDIR" when set and not empty, unchanged, else "/tmp".
std::string privateTempBase();

// Makes the directory as mkdtemp does (through `io`) and checks its mode (exactly 0700) and
// owner (the effective user); PrivateWorkspaceUnavailable otherwise, with
// nothing left behind.
Result<PrivateWorkspace> createPrivateWorkspace(const SystemIo& io, std::string_view base);

// "<workspace>/<name>".
std::string joinWorkspacePath(const PrivateWorkspace& workspace, std::string_view name);

// Removes the tree if that was not done yet and records the outcome in
// `residual`; a workspace that could not be removed moves its path there.
// The workspace is empty afterwards. Never fails.
void removePrivateWorkspace(PrivateWorkspace& workspace, ResidualWorkspace& residual);

// Inspects the decrypted archive and refuses it with EntryLimitExceeded when
// its files and directories (symbolic links not counted) exceed `entryLimit`;
// the inspect reader's errors unchanged. The inspection runs under the
// command's memory limit.
Result<InspectionReport> checkInnerEntryLimit(const SystemIo& io, std::string_view innerPath, uint64_t entryLimit,
                                              uint64_t memoryLimit);

}  // namespace vex
