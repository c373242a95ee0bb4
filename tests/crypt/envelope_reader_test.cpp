/*
 * Tests the envelope reader directly against envelopes built by the test writer. readWithKey
 * writes the bytes to a file, reads the fixed-size header, opens an EnvelopeRecordReader with a
 * given key and copies the decrypted data records into an output file. The damage tests start from
 * one good EnvelopeParts and change its header or records, or write records one at a time with
 * EnvelopeWriter, and expect one specific error for each case. Further tests check each header
 * field's check order, the mapping of reader errors to public errors, and that key derivation
 * wipes the password and matches the writer's key.
 */
#include "crypt/envelope_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "maker/envelope_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"

namespace vex {
namespace {

using namespace envelope;
using testing::EnvelopeHeaderFields;
using testing::EnvelopeParts;
using testing::EnvelopeWriter;
using testing::TempDir;

constexpr std::string_view kPassword = "correct horse battery staple";
// The length is two full record texts plus half of one, so makeEnvelopeParts cuts it into three
// data records, the last one half full.
const std::string kInner = testing::noiseBytes(2 * kRecordText + kRecordText / 2, 7);  // three data records

// Reads an envelope with the key the maker derived, as decryptEnvelope does
// after its derivation; the inner bytes land in `plain`.
ErrorCode readWithKey(const TempDir& dir, const std::string& envelopeBytes, const testing::EnvelopeKey& keyBytes,
                      std::string* plain = nullptr, int outFlags = O_RDWR) {
  testing::writeFile(dir / "e.vexe", envelopeBytes);
  int archive = open((dir / "e.vexe").c_str(), O_RDONLY | O_CLOEXEC);
  // The caller chooses how the output is opened. O_RDONLY makes every write fail, which is how the
  // IoFailed test works. O_TRUNC empties the file left by an earlier call in the same directory.
  int out = open((dir / "out").c_str(), outFlags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(archive, 0);
  uint8_t header[kHeaderSize] = {};
  // The reader is given only the raw header bytes read from offset 0; it reads the records from
  // the descriptor itself.
  EXPECT_EQ(pread(archive, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
  SystemIo io = SystemIo::posix();
  ErrorCode error = ErrorCode::None;
  {
    // The scope makes the reader go out of scope before both descriptors are closed.
    EnvelopeRecordReader reader(io, archive, header);
    SecretKey key;
    std::memcpy(key.bytes, keyBytes.data(), sizeof(key.bytes));
    Status opened = reader.open(key);
    // open must zero the caller's key once the header record is accepted, which is checked by
    // comparing it with an all-zero string of the same length.
    EXPECT_EQ(std::memcmp(key.bytes, std::string(sizeof(key.bytes), '\0').data(), sizeof(key.bytes)), 0)
        << "the key outlived the header record";
    // Data records are copied only if open succeeded; otherwise open's failing status is the
    // result.
    Status copied = opened ? reader.copyDataRecords(out) : opened;
    error = copied.ok() ? ErrorCode::None : copied.error();
  }
  close(archive);
  close(out);
  // The output file is read even after a failure, so tests can check that nothing was written.
  if (plain != nullptr) *plain = testing::readFile(dir / "out");
  return error;
}

// Every damage case is read with the key for kPassword, so only the changed bytes can cause the
// error.
ErrorCode readParts(const TempDir& dir, const EnvelopeParts& parts) {
  return readWithKey(dir, parts.join(), testing::deriveTestKey(kPassword));
}

// Records written one by one with the test key: header record first.
EnvelopeParts written(const std::function<void(EnvelopeWriter&, EnvelopeParts&)>& write) {
  EnvelopeWriter writer(testing::deriveTestKey(kPassword));
  EnvelopeParts parts;
  parts.header = writer.header();
  write(writer, parts);
  return parts;
}

TEST(EnvelopeRecords, TheInnerArchiveComesBackWhole) {
  TempDir dir;
  std::string plain;
  ASSERT_EQ(readWithKey(dir, testing::makeEnvelope(kPassword, kInner), testing::deriveTestKey(kPassword), &plain),
            ErrorCode::None);
  EXPECT_TRUE(plain == kInner);
  // A last data record of exactly the full size is followed by the final one.
  std::string full = testing::noiseBytes(2 * kRecordText, 9);
  ASSERT_EQ(readWithKey(dir, testing::makeEnvelope(kPassword, full), testing::deriveTestKey(kPassword), &plain),
            ErrorCode::None);
  EXPECT_TRUE(plain == full);
  // The smallest readable envelope: one data record of one byte.
  std::string smallest = testing::makeEnvelope(kPassword, "x");
  // kSmallestEnvelope is the header plus an empty header record, a one-byte data record and an
  // empty final record.
  EXPECT_EQ(smallest.size(), kSmallestEnvelope);
  ASSERT_EQ(readWithKey(dir, smallest, testing::deriveTestKey(kPassword), &plain), ErrorCode::None);
  EXPECT_EQ(plain, "x");
}

TEST(EnvelopeRecords, DamageIsTheFirstAffectedRecordsError) {
  const EnvelopeParts good = testing::makeEnvelopeParts(kPassword, kInner);
  // Five records: the empty header record, three data records and the empty final record.
  ASSERT_EQ(good.records.size(), 5u);  // header record, three data records, final record
  // The same password gives the same cached key, but each writer starts a new secretstream with a
  // fresh stream header, so a record taken from `other` cannot authenticate here.
  const EnvelopeParts other = testing::makeEnvelopeParts(kPassword, kInner);
  struct Case {
    const char* name;
    std::function<EnvelopeParts()> make;
    ErrorCode expected;
  };
  // Each case copies `good` and applies its own change, so no case sees another's edits. `good` is
  // captured by reference and must outlive the returned maker.
  auto changed = [&](std::function<void(EnvelopeParts&)> change) {
    return [&good, change] {
      EnvelopeParts parts = good;
      change(parts);
      return parts;
    };
  };
  const Case cases[] = {
      {"final record missing", changed([](EnvelopeParts& p) { p.records.pop_back(); }), ErrorCode::MissingFinalRecord},
      {"byte after the final record", changed([](EnvelopeParts& p) { p.records.back() += 'x'; }),
       ErrorCode::TrailingBytesAfterFinalRecord},
      {"data records swapped", changed([](EnvelopeParts& p) { std::swap(p.records[1], p.records[2]); }),
       ErrorCode::AuthenticationFailed},
      {"data record repeated", changed([](EnvelopeParts& p) { p.records.insert(p.records.begin() + 2, p.records[1]); }),
       ErrorCode::AuthenticationFailed},
      {"data record removed", changed([](EnvelopeParts& p) { p.records.erase(p.records.begin() + 2); }),
       ErrorCode::AuthenticationFailed},
      {"record from another envelope", changed([&other](EnvelopeParts& p) { p.records[2] = other.records[2]; }),
       ErrorCode::AuthenticationFailed},
      {"ciphertext byte changed", changed([](EnvelopeParts& p) { p.records[2][100] ^= 1; }),
       ErrorCode::AuthenticationFailed},
      {"salt byte changed", changed([](EnvelopeParts& p) { p.header[kSaltOffset] ^= 1; }),
       ErrorCode::AuthenticationFailed},
      {"stream header byte changed", changed([](EnvelopeParts& p) { p.header[kStreamHeaderOffset] ^= 1; }),
       ErrorCode::AuthenticationFailed},
      {"length field cut short", changed([](EnvelopeParts& p) { p.records.back().resize(2); }),
       ErrorCode::TruncatedRecord},
      {"ciphertext cut short", changed([](EnvelopeParts& p) { p.records.back().pop_back(); }),
       ErrorCode::TruncatedRecord},
      {"header record missing", changed([](EnvelopeParts& p) { p.records.clear(); }), ErrorCode::TruncatedRecord},
      {"length below the overhead", changed([](EnvelopeParts& p) { storeLe<uint32_t>(
                                                reinterpret_cast<uint8_t*>(p.records[1].data()), 16); }),
       ErrorCode::RecordLengthOutOfRange},
      {"length above the largest record", changed([](EnvelopeParts& p) { storeLe<uint32_t>(
                                                      reinterpret_cast<uint8_t*>(p.records[1].data()),
                                                      kMaxRecordLength + 1); }),
       ErrorCode::RecordLengthOutOfRange},
      {"header record with text", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         // The header record carries one byte of text, so its length is not the bare overhead the
         // reader requires for it.
         p.records = {w.record("t", kTagMessage), w.record("x", kTagMessage), w.record({}, kTagFinal)}; }); },
       ErrorCode::RecordLengthOutOfRange},
      {"header record tagged final", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         p.records = {w.record({}, kTagFinal), w.record("x", kTagMessage), w.record({}, kTagFinal)}; }); },
       ErrorCode::IllegalRecordTag},
      {"push tag", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         p.records = {w.record({}, kTagMessage), w.record("x", kTagPush), w.record({}, kTagFinal)}; }); },
       ErrorCode::IllegalRecordTag},
      {"rekey tag", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         p.records = {w.record({}, kTagMessage), w.record("x", kTagRekey), w.record({}, kTagFinal)}; }); },
       ErrorCode::IllegalRecordTag},
      {"tag above final", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         // libsodium's final tag is 3, so tag 4 is not a secretstream tag at all, which gives a
         // different error from the legal but refused push and rekey tags.
         p.records = {w.record({}, kTagMessage), w.record("x", 4), w.record({}, kTagFinal)}; }); },
       ErrorCode::UnknownRecordTag},
      {"empty data record", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         // The empty message-tagged record comes after a valid one-byte record, so only the
         // emptiness itself can be rejected.
         p.records = {w.record({}, kTagMessage), w.record("x", kTagMessage), w.record({}, kTagMessage),
                      w.record({}, kTagFinal)}; }); },
       ErrorCode::EmptyDataRecord},
      {"data record after a short one", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         // Only the last data record may be shorter than kRecordText, so a record after "short" is
         // refused.
         p.records = {w.record({}, kTagMessage), w.record("short", kTagMessage), w.record("more", kTagMessage),
                      w.record({}, kTagFinal)}; }); },
       ErrorCode::DataRecordAfterShortChunk},
      {"final record with text", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         p.records = {w.record({}, kTagMessage), w.record("x", kTagMessage), w.record("y", kTagFinal)}; }); },
       ErrorCode::NonEmptyFinalRecord},
      {"no data records", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         p.records = {w.record({}, kTagMessage), w.record({}, kTagFinal)}; }); },
       ErrorCode::NoDataRecords},
      {"record bound to another ordinal", [] { return written([](EnvelopeWriter& w, EnvelopeParts& p) {
         // The record is pushed while the writer is at ordinal 1 but is bound to ordinal 2 in its
         // additional data, so decryption at ordinal 1 fails authentication.
         p.records = {w.record({}, kTagMessage), w.record("x", kTagMessage, 2), w.record({}, kTagFinal)}; }); },
       ErrorCode::AuthenticationFailed},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Errors are compared by name so that a failure prints the names along with the case.
    EXPECT_EQ(errorName(readParts(dir, c.make())), errorName(c.expected)) << c.name;
  }
}

TEST(EnvelopeRecords, AWrongKeyFailsAtTheHeaderRecord) {
  TempDir dir;
  testing::EnvelopeKey wrong = testing::deriveTestKey(kPassword);
  // Flipping one bit of the derived key is enough to make the header record fail.
  wrong[0] ^= 1;
  // The preset text proves that the output was read back and found empty, not left untouched.
  std::string plain = "unchanged";
  EXPECT_EQ(readWithKey(dir, testing::makeEnvelope(kPassword, kInner), wrong, &plain), ErrorCode::AuthenticationFailed);
  EXPECT_EQ(plain, "") << "nothing may be written before the header record is accepted";
}

TEST(EnvelopeRecords, AFailedWriteIsAnInputOutputFailure) {
  // The output is opened read-only, so the first decrypted write fails and must be reported as
  // IoFailed.
  TempDir dir;
  EXPECT_EQ(readWithKey(dir, testing::makeEnvelope(kPassword, kInner), testing::deriveTestKey(kPassword), nullptr,
                        O_RDONLY),
            ErrorCode::IoFailed);
}

// Each header field in the order of its check, with the reader's error and
// the public one.
TEST(EnvelopeHeader, EveryFieldIsCheckedInOrder) {
  struct Case {
    const char* name;
    std::function<void(EnvelopeHeaderFields&)> change;
    ErrorCode reader;
    ErrorCode shown;
  };
  // The public errors are coarser: header length, suite, flags, key-derivation parameters, record
  // size and reserved all become UnsupportedCryptoProfile.
  const Case cases[] = {
      {"magic, first half", [](EnvelopeHeaderFields& f) { f.magic[0] = 'W'; }, ErrorCode::BadMagic,
       ErrorCode::EncryptedArchiveInvalid},
      {"magic, second half", [](EnvelopeHeaderFields& f) { f.magic[7] = 0; }, ErrorCode::BadMagic,
       ErrorCode::EncryptedArchiveInvalid},
      {"version", [](EnvelopeHeaderFields& f) { f.version = 2; }, ErrorCode::UnsupportedVersion,
       ErrorCode::UnsupportedEncryptedVersion},
      {"header length", [](EnvelopeHeaderFields& f) { f.headerLength = 96; }, ErrorCode::BadHeaderLength,
       ErrorCode::UnsupportedCryptoProfile},
      {"suite", [](EnvelopeHeaderFields& f) { f.suite = 2; }, ErrorCode::UnsupportedSuite,
       ErrorCode::UnsupportedCryptoProfile},
      {"flags", [](EnvelopeHeaderFields& f) { f.flags = 1; }, ErrorCode::UnsupportedFlags,
       ErrorCode::UnsupportedCryptoProfile},
      {"key-derivation operations", [](EnvelopeHeaderFields& f) { f.kdfOps = 2; }, ErrorCode::UnsupportedKdfOps,
       ErrorCode::UnsupportedCryptoProfile},
      {"key-derivation memory", [](EnvelopeHeaderFields& f) { f.kdfMemory = 64 << 20; },
       ErrorCode::UnsupportedKdfMemory, ErrorCode::UnsupportedCryptoProfile},
      {"record size", [](EnvelopeHeaderFields& f) { f.recordSize = 65536; }, ErrorCode::UnsupportedChunkSize,
       ErrorCode::UnsupportedCryptoProfile},
      {"reserved", [](EnvelopeHeaderFields& f) { f.reserved = 1; }, ErrorCode::ReservedNotZero,
       ErrorCode::UnsupportedCryptoProfile},
      {"version before every later field",
       [](EnvelopeHeaderFields& f) {
         // Three fields are wrong at once, and the version, checked earliest, is the one reported.
         f.version = 2;
         f.suite = 9;
         f.reserved = 5;
       },
       ErrorCode::UnsupportedVersion, ErrorCode::UnsupportedEncryptedVersion},
  };
  const uint8_t streamHeader[kStreamHeaderSize] = {};
  // Default fields encoded with an all-zero stream header must pass, so every failure below comes
  // from its single changed field.
  EXPECT_TRUE(checkEnvelopeHeader(reinterpret_cast<const uint8_t*>(
                                      testing::encodeEnvelopeHeader({}, streamHeader).data()))
                  .ok());
  for (const Case& c : cases) {
    EnvelopeHeaderFields fields;
    c.change(fields);
    std::string header = testing::encodeEnvelopeHeader(fields, streamHeader);
    Status checked = checkEnvelopeHeader(reinterpret_cast<const uint8_t*>(header.data()));
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(errorName(checked.error()), errorName(c.reader)) << c.name;
    // mapEnvelopeError turns each reader error into the error shown to users.
    EXPECT_EQ(errorName(mapEnvelopeError(checked.error())), errorName(c.shown)) << c.name;
  }
}

TEST(EnvelopeErrors, OnlyTheNamedReaderErrorsKeepADistinctPublicName) {
  const std::pair<ErrorCode, ErrorCode> cases[] = {
      {ErrorCode::AuthenticationFailed, ErrorCode::AuthenticationFailed},
      {ErrorCode::KeyDerivationFailed, ErrorCode::CryptoInitializationFailed},
      {ErrorCode::SecretLengthOutOfRange, ErrorCode::PasswordInputInvalid},
      {ErrorCode::SourceReadFailed, ErrorCode::IoFailed},
      {ErrorCode::OutOfMemory, ErrorCode::OutOfMemory},
      {ErrorCode::Cancelled, ErrorCode::Cancelled},
      {ErrorCode::EnvelopeTooSmall, ErrorCode::EncryptedArchiveInvalid},
      {ErrorCode::StreamInitFailed, ErrorCode::EncryptedArchiveInvalid},
      {ErrorCode::UnknownRecordTag, ErrorCode::EncryptedArchiveInvalid},
      {ErrorCode::BufferTooSmall, ErrorCode::EncryptedArchiveInvalid},
  };
  // Reader errors outside the named pass-through set collapse to a broader public error, as the
  // table shows for the last four.
  for (auto [in, out] : cases) EXPECT_EQ(errorName(mapEnvelopeError(in)), errorName(out)) << errorName(in);
}

TEST(EnvelopeKey, DerivationWipesThePasswordAndGivesTheWritersKey) {
  SecretBuffer password;
  ASSERT_TRUE(password.allocate());
  // The password fills the front of the secret buffer, and setSize records how many bytes are
  // used.
  std::memcpy(password.data(), kPassword.data(), kPassword.size());
  password.setSize(kPassword.size());
  SecretKey key;
  ASSERT_TRUE(deriveEnvelopeKey(password, testing::kTestSalt.data(), key).ok());
  // Derivation consumes the password: its size drops to 0, and the whole capacity is zeroed, not
  // just the used bytes.
  EXPECT_EQ(password.size(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(password.data()), SecretBuffer::kCapacity),
            std::string(SecretBuffer::kCapacity, '\0'));
  testing::EnvelopeKey expected = testing::deriveTestKey(kPassword);
  // The key must match the maker's key for the same password, which ties the writer's derivation
  // to the reader's.
  EXPECT_EQ(std::memcmp(key.bytes, expected.data(), expected.size()), 0);
}

}  // namespace
}  // namespace vex
