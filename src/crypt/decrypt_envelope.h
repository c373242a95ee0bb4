#pragma once
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/system_fd.h"
#include "crypt/envelope_format.h"
#include "crypt/private_workspace.h"
#include "crypt/secret_buffer.h"

namespace vex {

// An encrypted archive opened for reading, with its size.
struct EnvelopeFile {
  SystemFd fd;
  uint64_t size = 0;
};

// Opens the archive (following a final symbolic link, never waiting on a
// FIFO) and takes its size from the handle; IoFailed.
Result<EnvelopeFile> openEnvelopeFile(const SystemIo& io, std::string_view archivePath);

// The 80 header bytes of an opened envelope, checked field by field before
// any key is derived. Reader errors (mapEnvelopeError makes them public):
// EnvelopeTooSmall (under the smallest readable envelope), SourceReadFailed,
// ShortHeader, and those of checkEnvelopeHeader.
Status readEnvelopeHeader(const SystemIo& io, const EnvelopeFile& archive, uint8_t (&header)[envelope::kHeaderSize]);

// The name of the decrypted inner archive inside the workspace.
inline constexpr std::string_view kInnerArchiveName = "inner.plain";

// Reads the encrypted archive at `archivePath`, derives the key from
// `password` (wiped once the key exists), authenticates and decrypts every
// record and writes the inner archive to "inner.plain" in `workspace`.
// Returns its path. Public errors only (mapEnvelopeError), and IoFailed,
// PrivateWorkspaceUnavailable, Cancelled. A wrong password fails before
// "inner.plain" exists; after any failure what was written is left for the
// workspace's removal.
Result<std::string> decryptEnvelope(const SystemIo& io, const PrivateWorkspace& workspace,
                                    std::string_view archivePath, SecretBuffer& password);

}  // namespace vex
