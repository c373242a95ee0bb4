// Feeds encrypted archives to the envelope reader, up to the point where a
// key would be derived from the password, and from there on with a fixed
// key (Argon2id at 256 MiB a run would leave the fuzzer no time for the
// records): the header checks, the record lengths, authentication, tags and
// their order, the end of the file. Passwords go to the descriptor reader.
//
// Input: one selector byte, then
//   'P': a password, read through a pipe as "--password-fd" reads it;
//   'B': a script that writes an envelope with the fixed key: a header byte
//        offset and a value xored into it, then operations until the input
//        ends: 0 a record (tag byte, text length as a varint, fill byte;
//        lengths are taken modulo 4097 but for 1 MiB and 1 MiB + 1),
//        1 the same bound to a later ordinal (one more byte: how much later),
//        2 raw bytes (a count and the bytes), 3 the file cut short (a count);
//        envelopes of records alone are checked against a model of the
//        record rules;
//   anything else: the envelope file itself.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure_detail.h"
#include "crypt/decrypt_envelope.h"
#include "crypt/envelope_reader.h"
#include "crypt/password_input.h"
#include "fixed_envelope_key.h"
#include "memory_files.h"

namespace {

using namespace vex;
using namespace vex::envelope;

using fuzzing::kFixedEnvelopeKey;

// The texts of scripted records: short ones as asked, and of the long ones
// only a full record or one byte more, the only long lengths the rules tell
// apart (each costs mebibytes to write and read back, so they are asked for
// exactly). A file stops growing past two full records and a little.
constexpr uint64_t kLongestShortText = 4096;
constexpr size_t kLargestScriptedFile = 2 * kRecordText + 8192;
uint64_t scriptedTextLength(uint64_t asked) {
  if (asked == kRecordText || asked == kRecordText + 1) return asked;
  return asked % (kLongestShortText + 1);
}

// The secret stream's header is drawn from libsodium's generator: a fixed
// sequence, restarted for every input, keeps the written envelopes (and so
// the runs) reproducible.
uint64_t gRandomState = 0;
void fixedRandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < size; ++i) {
    gRandomState = gRandomState * 6364136223846793005u + 1442695040888963407u;
    bytes[i] = static_cast<uint8_t>(gRandomState >> 56);
  }
}
uint32_t fixedRandom() {
  uint32_t value = 0;
  fixedRandomBytes(&value, sizeof value);
  return value;
}
const char* fixedRandomName() { return "fuzz-fixed"; }
randombytes_implementation gFixedRandom = {fixedRandomName, fixedRandom, nullptr, nullptr, fixedRandomBytes, nullptr};

struct Decrypted {
  ErrorCode error = ErrorCode::None;  // the reader's own error
  std::string inner;
};

// decryptEnvelope with the fixed key in place of the derived one.
Decrypted decrypt(std::string_view file) {
  fuzzing::MemoryFiles files;
  files.put("archive", file);
  const SystemIo& io = files.io();
  Decrypted result;
  result.error = [&]() -> Status {
    EnvelopeFile archive = VEX_TRY(openEnvelopeFile(io, "archive"));
    uint8_t header[kHeaderSize];
    VEX_TRY(readEnvelopeHeader(io, archive, header));
    EnvelopeRecordReader reader(io, archive.fd.get(), header);
    SecretKey key;
    std::memcpy(key.bytes, kFixedEnvelopeKey.data(), sizeof key.bytes);
    VEX_TRY(reader.open(key));
    for (uint8_t byte : key.bytes) {
      if (byte != 0) __builtin_trap();  // the key outlived the header record
    }
    Result<int> inner = io.open("inner", newFileOptions(0600));
    if (!inner) __builtin_trap();
    SystemFd innerFd(io, *inner);
    return reader.copyDataRecords(innerFd.get());
  }().error();
  if (files.openCount() != 0) __builtin_trap();
  if (const std::string* inner = files.find("inner")) result.inner = *inner;
  if (result.inner.size() > file.size()) __builtin_trap();
  (void)mapEnvelopeError(result.error);
  return result;
}

class Script {
 public:
  explicit Script(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  uint8_t byte() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64 && !done(); shift += 7) {
      uint8_t b = byte();
      value |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return value;
  }
  std::string_view take(size_t count) {
    count = std::min(count, bytes_.size() - std::min(at_, bytes_.size()));
    std::string_view taken = bytes_.substr(at_, count);
    at_ += count;
    return taken;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

struct ScriptedRecord {
  uint8_t tag = 0;
  uint64_t textLength = 0;
  bool misbound = false;  // bound to an ordinal other than its place
};

// What the reader must make of a file of the header and exactly these
// records: the record rules in the order the reader meets them.
ErrorCode expectedOutcome(const std::vector<ScriptedRecord>& records, uint64_t fileSize) {
  if (fileSize < kSmallestEnvelope) return ErrorCode::EnvelopeTooSmall;
  if (records.empty()) return ErrorCode::TruncatedRecord;
  const ScriptedRecord& first = records.front();
  if (first.textLength != 0) return ErrorCode::RecordLengthOutOfRange;
  if (first.misbound) return ErrorCode::AuthenticationFailed;
  if (first.tag > kTagFinal) return ErrorCode::UnknownRecordTag;
  if (first.tag != kTagMessage) return ErrorCode::IllegalRecordTag;
  bool shortSeen = false;
  uint64_t dataRecords = 0;
  for (size_t i = 1; i < records.size(); ++i) {
    const ScriptedRecord& record = records[i];
    if (record.textLength > kRecordText) return ErrorCode::RecordLengthOutOfRange;
    if (record.misbound) return ErrorCode::AuthenticationFailed;
    if (record.tag > kTagFinal) return ErrorCode::UnknownRecordTag;
    if (record.tag == kTagMessage) {
      if (record.textLength == 0) return ErrorCode::EmptyDataRecord;
      if (shortSeen) return ErrorCode::DataRecordAfterShortChunk;
      shortSeen = record.textLength < kRecordText;
      ++dataRecords;
    } else if (record.tag == kTagFinal) {
      if (record.textLength != 0) return ErrorCode::NonEmptyFinalRecord;
      if (dataRecords == 0) return ErrorCode::NoDataRecords;
      return i + 1 < records.size() ? ErrorCode::TrailingBytesAfterFinalRecord : ErrorCode::None;
    } else {
      return ErrorCode::IllegalRecordTag;
    }
  }
  return ErrorCode::MissingFinalRecord;
}

void scripted(std::string_view input) {
  gRandomState = 0;
  Script script(input);
  const size_t tweakAt = script.byte() % kHeaderSize;
  const uint8_t tweak = script.byte();
  testing::EnvelopeWriter writer(kFixedEnvelopeKey);
  std::string file = writer.header();
  std::vector<ScriptedRecord> records;
  std::string inner;
  bool modelled = tweak == 0;
  uint64_t ordinal = 0;
  while (!script.done() && file.size() < kLargestScriptedFile) {
    const uint8_t op = script.byte() % 4;
    if (op == 0 || op == 1) {
      ScriptedRecord record;
      record.tag = script.byte();
      record.textLength = scriptedTextLength(script.varint());
      const std::string text(record.textLength, static_cast<char>(script.byte()));
      uint64_t bound = ordinal;
      if (op == 1) {
        bound += 1 + script.byte();
        record.misbound = true;
      }
      file += writer.record(text, record.tag, bound);
      ++ordinal;
      if (record.tag == kTagMessage && ordinal > 1) inner += text;
      records.push_back(record);
    } else if (op == 2) {
      file += script.take(script.byte());
      modelled = false;
    } else {
      file.resize(file.size() - std::min<size_t>(file.size(), script.byte()));
      modelled = false;
    }
  }
  if (!script.done()) modelled = false;  // cut off at the size bound
  if (tweakAt < file.size()) file[tweakAt] = static_cast<char>(file[tweakAt] ^ tweak);
  const Decrypted decrypted = decrypt(file);
  if (!modelled) {
    if (tweak != 0 && decrypted.error == ErrorCode::None) __builtin_trap();
    return;
  }
  if (decrypted.error != expectedOutcome(records, file.size())) __builtin_trap();
  if (decrypted.error == ErrorCode::None && decrypted.inner != inner) __builtin_trap();
}

void password(std::string_view bytes) {
  // All of it must fit the pipe, which is written before it is read.
  if (bytes.size() > 60000) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) __builtin_trap();
  if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) __builtin_trap();
  ::close(ends[1]);
  PasswordOption option;
  option.descriptor = ends[0];
  option.hasDescriptor = true;
  option.given = true;
  Result<SecretBuffer> read = readPassword(option);  // closes the descriptor
  const bool acceptable = bytes.size() <= SecretBuffer::kCapacity && isAcceptablePassword(bytes);
  if (read.ok() != acceptable) __builtin_trap();
  if (read.ok() && read->view() != bytes) __builtin_trap();
  if (!read.ok() && read.error() != ErrorCode::PasswordInputInvalid) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  randombytes_set_implementation(&gFixedRandom);
  if (sodium_init() < 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const char selector = input.front();
  input.remove_prefix(1);
  if (selector == 'P') password(input);
  else if (selector == 'B') scripted(input);
  else (void)decrypt(input);
  clearFailureDetailForTesting();
  return 0;
}
