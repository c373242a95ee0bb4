#pragma once
#include <sodium.h>

#include <cstdint>

#include "core/result.h"
#include "core/system_io.h"
#include "crypt/envelope_format.h"
#include "crypt/secret_buffer.h"

namespace vex {

// Checks the header fields in their order and returns the reader error of
// the first violation: BadMagic, UnsupportedVersion, BadHeaderLength,
// UnsupportedSuite, UnsupportedFlags, UnsupportedKdfOps,
// UnsupportedKdfMemory, UnsupportedChunkSize, ReservedNotZero.
Status checkEnvelopeHeader(const uint8_t* header);

// The public error of a reader error (AuthenticationFailed,
// UnsupportedEncryptedVersion, UnsupportedCryptoProfile,
// CryptoInitializationFailed, PasswordInputInvalid, IoFailed, OutOfMemory,
// Cancelled, else EncryptedArchiveInvalid).
ErrorCode mapEnvelopeError(ErrorCode error);

// Argon2id over the password's bytes and the salt with the envelope's fixed
// limits. The password buffer is wiped once the key exists; on failure the
// key is wiped and the password stays for its owner to wipe.
// SecretLengthOutOfRange, KeyDerivationFailed.
Status deriveEnvelopeKey(SecretBuffer& password, const uint8_t* salt, SecretKey& key);

// Reads the records that follow an envelope's header through one secret
// stream: one ciphertext and one plaintext buffer serve the whole file.
// Errors are the reader's own (mapEnvelopeError makes them public).
class EnvelopeRecordReader {
 public:
  // Reads `archiveFd` (borrowed) from offset 80 on; `header` is the 80
  // header bytes as stored, copied.
  EnvelopeRecordReader(const SystemIo& io, int archiveFd, const uint8_t* header);
  ~EnvelopeRecordReader();
  EnvelopeRecordReader(const EnvelopeRecordReader&) = delete;
  EnvelopeRecordReader& operator=(const EnvelopeRecordReader&) = delete;

  // Opens the stream with `key` and accepts the header record; the key is
  // wiped before this returns, whatever the outcome. StreamInitFailed,
  // OutOfMemory, SourceReadFailed, TruncatedRecord, RecordLengthOutOfRange,
  // AuthenticationFailed, UnknownRecordTag, IllegalRecordTag.
  Status open(SecretKey& key);

  // Writes the text of every data record to `outFd` from offset 0 on, up to
  // the final record, and checks that the file ends right after it. The
  // record errors; IoFailed for a failed write; Cancelled after a
  // termination signal.
  Status copyDataRecords(int outFd);

  uint64_t dataRecords() const { return dataRecords_; }

 private:
  struct Record {
    const uint8_t* text = nullptr;
    uint64_t length = 0;
    uint8_t tag = 0;
  };
  // Reads until `count` bytes are in or end of file.
  Result<size_t> readArchive(uint8_t* buffer, size_t count);
  // The next length field; absent at end of file before its first byte.
  struct LengthField {
    uint32_t value = 0;
    bool present = false;
  };
  Result<LengthField> readLength();
  Result<Record> readRecord(uint32_t length);
  Status writeText(int outFd, const Record& record);
  void wipe();

  const SystemIo& io_;
  int archiveFd_;
  uint64_t position_ = envelope::kHeaderSize;
  uint8_t header_[envelope::kHeaderSize];
  uint64_t ordinal_ = 0;
  uint64_t dataRecords_ = 0;
  uint64_t written_ = 0;
  uint8_t* ciphertext_ = nullptr;
  uint8_t* plaintext_ = nullptr;
  crypto_secretstream_xchacha20poly1305_state state_{};
  bool finalSeen_ = false;
  bool shortSeen_ = false;
};

}  // namespace vex
