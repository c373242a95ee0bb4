/*
 * Turns an encrypted archive into a plain inner archive inside a private workspace.
 * openEnvelopeFile supplies a handle and size, and readEnvelopeHeader checks the 80 stored bytes.
 * decryptEnvelope then derives the key, opens an EnvelopeRecordReader over the same handle and
 * streams every data record into "inner.plain". Reader errors pass through mapEnvelopeError before
 * leaving, so callers see public codes.
 */
#include "crypt/decrypt_envelope.h"

#include "crypt/envelope_reader.h"

namespace vex {

Result<EnvelopeFile> openEnvelopeFile(const SystemIo& io, std::string_view archivePath) {
  OpenOptions reading;
  // Whatever the path names now, opening it must not wait for a writer.
  reading.nonBlocking = true;
  Result<int> opened = io.open(archivePath, reading);
  if (!opened) return ErrorCode::IoFailed;
  EnvelopeFile file{SystemFd(io, *opened), 0};
  // The size is taken from the open handle rather than the path, so it describes the very file
  // that is read afterwards.
  Result<FileStat> st = io.fstat(file.fd.get());
  if (!st) return ErrorCode::IoFailed;
  file.size = st->size;
  return file;
}

Status readEnvelopeHeader(const SystemIo& io, const EnvelopeFile& archive, uint8_t (&header)[envelope::kHeaderSize]) {
  // A file under 144 bytes cannot hold a header, a header record, a one-byte data record and a
  // final record, so it is refused before anything is read.
  if (archive.size < envelope::kSmallestEnvelope) return ErrorCode::EnvelopeTooSmall;
  Result<size_t> got = io.readAt(archive.fd.get(), header, sizeof(header), 0);
  if (!got) return ErrorCode::SourceReadFailed;
  if (*got < sizeof(header)) return ErrorCode::ShortHeader;
  return checkEnvelopeHeader(header);
}

Result<std::string> decryptEnvelope(const SystemIo& io, const PrivateWorkspace& workspace,
                                    std::string_view archivePath, SecretBuffer& password) {
  EnvelopeFile archive = VEX_TRY(openEnvelopeFile(io, archivePath));
  uint8_t header[envelope::kHeaderSize];
  if (Status checked = readEnvelopeHeader(io, archive, header); !checked) return mapEnvelopeError(checked.error());

  EnvelopeRecordReader reader(io, archive.fd.get(), header);
  {
    SecretKey key;
    // The salt is the 16 bytes at offset 32 of the header that was just checked.
    if (Status derived = deriveEnvelopeKey(password, header + envelope::kSaltOffset, key); !derived) {
      return mapEnvelopeError(derived.error());
    }
    // The key is wiped inside, on every outcome.
    if (Status accepted = reader.open(key); !accepted) return mapEnvelopeError(accepted.error());
  }

  std::string innerPath = joinWorkspacePath(workspace, kInnerArchiveName);
  OpenOptions creating = newFileOptions(0600);
  creating.read = true;
  Result<int> created = io.open(innerPath, creating);
  if (!created) return ErrorCode::PrivateWorkspaceUnavailable;
  SystemFd inner(io, *created);
  Status copied = reader.copyDataRecords(inner.get());
  if (!copied) {
    ErrorCode error = copied.error();
    // A failed write's IoFailed is already public and is kept as it is. mapEnvelopeError has no
    // case for it and would turn it into EncryptedArchiveInvalid.
    return error == ErrorCode::IoFailed ? error : mapEnvelopeError(error);
  }
  return innerPath;
}

}  // namespace vex
