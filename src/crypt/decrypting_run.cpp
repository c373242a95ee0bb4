/*
 * Prepares the decrypted inner archive for the commands on encrypted archives and clears it away
 * afterwards. checkCryptoLibrary runs before any envelope work. DecryptingRun::decrypt fills the
 * password, workspace, decoder placement, inner path and inspection in that order, and the
 * destructor drops them again. innerReadOptions builds what the ordinary readers get for the inner
 * archive.
 */
#include "crypt/decrypting_run.h"

#include <sodium.h>

#include "crypt/decrypt_envelope.h"
#include "crypt/envelope_format.h"
#include "crypt/password_input.h"

namespace vex {

Status checkCryptoLibrary() {
  if (sodium_init() < 0) return ErrorCode::CryptoInitializationFailed;
  // The envelope's size constants are compared with the linked library's own, so a mismatch fails
  // before any key is derived.
  if (crypto_secretstream_xchacha20poly1305_keybytes() != envelope::kKeySize ||
      crypto_secretstream_xchacha20poly1305_headerbytes() != envelope::kStreamHeaderSize ||
      crypto_secretstream_xchacha20poly1305_abytes() != envelope::kRecordOverhead ||
      crypto_pwhash_saltbytes() != envelope::kSaltSize || crypto_pwhash_alg_argon2id13() != 2) {
    return ErrorCode::CryptoInitializationFailed;
  }
  return {};
}

DecryptingRun::~DecryptingRun() {
  // The placement and inner path are dropped before their workspace is removed. When the caller
  // gave no ResidualWorkspace, a local one takes the removal's outcome.
  decoderPlacement_.reset();
  innerPath_.clear();
  ResidualWorkspace unrecorded;
  removePrivateWorkspace(workspace_, options_.residual != nullptr ? *options_.residual : unrecorded);
  password_.release();
}

Status DecryptingRun::decrypt(const std::string& workspaceBase) {
  if (options_.memoryLimit < kMinimumDecryptingMemory) return ErrorCode::MemoryBudgetExceeded;
  password_ = VEX_TRY(readPassword(options_.password));
  workspace_ = VEX_TRY(createPrivateWorkspace(io_, workspaceBase));
  decoderPlacement_.emplace(workspace_.path());
  innerPath_ = VEX_TRY(decryptEnvelope(io_, workspace_, options_.archivePath, password_));
  // Nothing needs the password any more (the derivation wiped it already).
  password_.release();
  inspection_ = VEX_TRY(checkInnerEntryLimit(io_, innerPath_, options_.entryLimit, options_.memoryLimit));
  return {};
}

ReadOptions innerReadOptions(const EncryptedReadOptions& options, bool withSelection) {
  ReadOptions read;
  static_cast<ReadLimits&>(read) = options;
  read.metadataProfile = "exact";
  read.commitStates = nullptr;
  if (withSelection) {
    // Only list and unpack copy the member selection; test reads the whole inner archive.
    static_cast<MemberRequest&>(read) = options;
    read.selectionApplied = options.selectionApplied;
  }
  read.workers = 1;
  read.workersAuto = false;
  return read;
}

}  // namespace vex
