#pragma once
#include <optional>
#include <string>

#include "core/result.h"
#include "core/system_io.h"
#include "crypt/encrypted_roads.h"
#include "crypt/private_workspace.h"
#include "crypt/secret_buffer.h"
#include "decode/external_decoder.h"
#include "read/inspect_command.h"
#include "read/read_options.h"

namespace vex {

// The smallest memory limit of a decrypting command: the key derivation's
// 256 MiB and room for the rest.
inline constexpr uint64_t kMinimumDecryptingMemory = 288ull << 20;

// Starts libsodium and checks that its sizes are the envelope's.
// CryptoInitializationFailed.
Status checkCryptoLibrary();

// What a decrypting command holds from the password to its report: the
// password, the private workspace with "inner.plain" (and the external
// decoder's directories while it exists), and the inspection of the
// decrypted archive. Dropping it removes the workspace (recording a
// failed removal in the command's ResidualWorkspace) and then frees the
// password, on every way out.
class DecryptingRun {
 public:
  DecryptingRun(const SystemIo& io, const EncryptedReadOptions& options) : io_(io), options_(options) {}
  ~DecryptingRun();
  DecryptingRun(const DecryptingRun&) = delete;
  DecryptingRun& operator=(const DecryptingRun&) = delete;

  // Refuses a memory limit below the minimum (MemoryBudgetExceeded) before
  // asking for anything; reads the password, creates the workspace under
  // `workspaceBase`, decrypts the archive into it and applies the entry
  // limit to the result.
  Status decrypt(const std::string& workspaceBase);

  const std::string& innerPath() const { return innerPath_; }
  // The decrypted archive's inspection, taken for the entry limit.
  const InspectionReport& inspection() const { return *inspection_; }
  const PrivateWorkspace& workspace() const { return workspace_; }

  // Removes the workspace now, once the core is done with it, so that the
  // report can tell: true when private data was left behind.
  bool removeWorkspace() {
    decoderPlacement_.reset();
    return !workspace_.removeTree();
  }

 private:
  const SystemIo& io_;
  const EncryptedReadOptions& options_;
  SecretBuffer password_;
  PrivateWorkspace workspace_;
  // The external decoder's private directories go into the workspace too.
  std::optional<ExternalDecoderPlacement> decoderPlacement_;
  std::string innerPath_;
  std::optional<InspectionReport> inspection_;
};

// The request the ordinary cores get on the decrypted archive: the user's
// limits, exact metadata, one verify worker, and the selection when
// `withSelection`.
ReadOptions innerReadOptions(const EncryptedReadOptions& options, bool withSelection);

}  // namespace vex
