/*
 * Decrypts an archive's libsodium secretstream records and writes the plaintext of its data
 * records to an output descriptor. Each record is read as a little-endian length field followed by
 * that many ciphertext bytes. open must run first: it sets up the stream state from the stored
 * header and the key, allocates both record buffers and requires an empty leading message record.
 * copyDataRecords then runs until the final record. Both calls share one archive position and one
 * record ordinal, and each wipes the stream state and the plaintext buffer when it fails or
 * finishes.
 */
#include <cstdlib>
#include <cstring>

#include "core/cancel.h"
#include "core/progress_hooks.h"
#include "crypt/envelope_reader.h"

namespace vex {

using namespace envelope;

// The build fails if the format's sizes differ from the libsodium constants they rely on.
static_assert(crypto_secretstream_xchacha20poly1305_ABYTES == kRecordOverhead);
static_assert(crypto_secretstream_xchacha20poly1305_HEADERBYTES == kStreamHeaderSize);
static_assert(crypto_secretstream_xchacha20poly1305_KEYBYTES == kKeySize);

EnvelopeRecordReader::EnvelopeRecordReader(const SystemIo& io, int archiveFd, const uint8_t* header)
    : io_(io), archiveFd_(archiveFd) {
  // The whole header is copied: it later supplies both the stream header at kStreamHeaderOffset
  // and part of each record's additional data.
  std::memcpy(header_, header, kHeaderSize);
}

EnvelopeRecordReader::~EnvelopeRecordReader() { wipe(); }

void EnvelopeRecordReader::wipe() {
  // The stream state holds the key material, so it is zeroed even when open never ran.
  sodium_memzero(&state_, sizeof(state_));
  if (plaintext_ != nullptr) {
    sodium_memzero(plaintext_, kRecordText);
    std::free(plaintext_);
    plaintext_ = nullptr;
  }
  // The ciphertext is what the file holds anyway.
  std::free(ciphertext_);
  ciphertext_ = nullptr;
}

// Repeats pread until `count` bytes arrive; a shorter count is returned only at end of file.
Result<size_t> EnvelopeRecordReader::readArchive(uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    // pread takes a signed 64-bit offset; for example, position_ = INT64_MAX - 3 with 4 bytes
    // still wanted is refused rather than overflowing.
    if (position_ > static_cast<uint64_t>(INT64_MAX) - (count - done)) return ErrorCode::SourceReadFailed;
    Result<size_t> got = io_.pread(archiveFd_, buffer + done, count - done, position_);
    if (!got || *got > count - done) return ErrorCode::SourceReadFailed;
    if (*got == 0) break;
    position_ += *got;
    done += *got;
  }
  return done;
}

Result<EnvelopeRecordReader::LengthField> EnvelopeRecordReader::readLength() {
  uint8_t field[kLengthFieldSize];
  size_t got = VEX_TRY(readArchive(field, sizeof(field)));
  // Zero bytes is a clean end of input (present stays false); a partial field is truncation.
  if (got == 0) return LengthField{};
  if (got < sizeof(field)) return ErrorCode::TruncatedRecord;
  return LengthField{loadLe<uint32_t>(field), true};
}

Result<EnvelopeRecordReader::Record> EnvelopeRecordReader::readRecord(uint32_t length) {
  if (length < kMinRecordLength) return ErrorCode::CiphertextTooShort;
  // The plaintext must fit the kRecordText-byte buffer that open allocated.
  if (length - kRecordOverhead > kRecordText) return ErrorCode::BufferTooSmall;
  size_t got = VEX_TRY(readArchive(ciphertext_, length));
  if (got < length) return ErrorCode::TruncatedRecord;
  // The ordinal and length are bound into authentication, so a record moved, dropped or resized
  // fails to verify.
  auto additional = recordAdditionalData(header_, ordinal_, length);
  unsigned long long textLength = 0;
  unsigned char tag = 0;
  if (crypto_secretstream_xchacha20poly1305_pull(&state_, plaintext_, &textLength, &tag, ciphertext_, length,
                                                 additional.data(), additional.size()) != 0) {
    return ErrorCode::AuthenticationFailed;
  }
  if (textLength != length - kRecordOverhead) return ErrorCode::UnexpectedPlaintextLength;
  if (tag > kTagFinal) return ErrorCode::UnknownRecordTag;
  // Checked before the increment, so the ordinal never wraps back to 0.
  if (ordinal_ == UINT64_MAX) return ErrorCode::OrdinalOverflow;
  ++ordinal_;
  return Record{plaintext_, textLength, tag};
}

Status EnvelopeRecordReader::open(SecretKey& key) {
  // The lambda gathers every return path so that the key is wiped after each of them.
  auto outcome = [&]() -> Status {
    if (crypto_secretstream_xchacha20poly1305_init_pull(&state_, header_ + kStreamHeaderOffset, key.bytes) != 0) {
      return ErrorCode::StreamInitFailed;
    }
    ciphertext_ = static_cast<uint8_t*>(std::malloc(kMaxRecordLength));
    plaintext_ = static_cast<uint8_t*>(std::malloc(kRecordText));
    if (ciphertext_ == nullptr || plaintext_ == nullptr) return ErrorCode::OutOfMemory;
    LengthField length = VEX_TRY(readLength());
    if (!length.present) return ErrorCode::TruncatedRecord;
    // The leading record must carry no plaintext at all, only the overhead.
    if (length.value != kRecordOverhead) return ErrorCode::RecordLengthOutOfRange;
    Record record = VEX_TRY(readRecord(length.value));
    if (record.tag != kTagMessage) return ErrorCode::IllegalRecordTag;
    return {};
  }();
  // From here on only the stream state carries the secret.
  key.wipe();
  // On success both buffers stay allocated for copyDataRecords.
  if (!outcome) wipe();
  return outcome;
}

Status EnvelopeRecordReader::writeText(int outFd, const Record& record) {
  const uint8_t* text = record.text;
  uint64_t left = record.length;
  while (left > 0) {
    // Output goes at written_, the running offset, so records land back to back; a zero-byte write
    // counts as failure rather than looping forever.
    if (written_ > static_cast<uint64_t>(INT64_MAX) - left) return ErrorCode::IoFailed;
    Result<size_t> wrote = io_.pwrite(outFd, text, left, written_);
    if (!wrote || *wrote == 0 || *wrote > left) return ErrorCode::IoFailed;
    text += *wrote;
    left -= *wrote;
    written_ += *wrote;
  }
  return {};
}

Status EnvelopeRecordReader::copyDataRecords(int outFd) {
  auto outcome = [&]() -> Status {
    while (!finalSeen_) {
      VEX_TRY(pollCancellation());
      tickProgressLiveness();
      LengthField length = VEX_TRY(readLength());
      // Input that ends before a final record is refused.
      if (!length.present) return ErrorCode::MissingFinalRecord;
      if (length.value < kMinRecordLength || length.value > kMaxRecordLength) {
        return ErrorCode::RecordLengthOutOfRange;
      }
      Record record = VEX_TRY(readRecord(length.value));
      switch (record.tag) {
        case kTagMessage:
          if (record.length == 0) return ErrorCode::EmptyDataRecord;
          // Only the last data record may be shorter than kRecordText; for example, full, full,
          // short, then another message record fails here.
          if (shortSeen_) return ErrorCode::DataRecordAfterShortChunk;
          if (record.length < kRecordText) shortSeen_ = true;
          if (dataRecords_ == UINT64_MAX) return ErrorCode::OrdinalOverflow;
          ++dataRecords_;
          VEX_TRY(writeText(outFd, record));
          break;
        case kTagFinal: {
          if (record.length != 0) return ErrorCode::NonEmptyFinalRecord;
          if (dataRecords_ == 0) return ErrorCode::NoDataRecords;
          uint8_t extra = 0;
          // After the final record, a one-byte read must find end of file.
          size_t got = VEX_TRY(readArchive(&extra, 1));
          if (got != 0) return ErrorCode::TrailingBytesAfterFinalRecord;
          finalSeen_ = true;
          break;
        }
        default: return ErrorCode::IllegalRecordTag;
      }
    }
    return {};
  }();
  // Wiped whether the copy succeeded or not.
  wipe();
  return outcome;
}

}  // namespace vex
