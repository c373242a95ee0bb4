/*
 * Builds encrypted envelopes for tests. Header fields are encoded little-endian at fixed offsets;
 * keys are derived with Argon2id and cached per password and salt; EnvelopeWriter pushes
 * secretstream records. Each record is a 4-byte little-endian length followed by ciphertext, and
 * its additional data binds the encoded header, an ordinal and that length. makeEnvelopeParts
 * writes an empty header record, the inner bytes in pieces of kRecordText, then an empty final
 * record.
 */
#include "envelope_maker.h"

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace vex::testing {

using namespace envelope;

std::string encodeEnvelopeHeader(const EnvelopeHeaderFields& fields, const uint8_t* streamHeader) {
  // The buffer starts zeroed, so any bytes not covered by a field stay zero.
  uint8_t bytes[kHeaderSize] = {};
  std::memcpy(bytes + kMagicOffset, fields.magic.data(), fields.magic.size());
  storeLe<uint16_t>(bytes + kVersionOffset, fields.version);
  storeLe<uint16_t>(bytes + kHeaderLengthOffset, fields.headerLength);
  storeLe<uint16_t>(bytes + kSuiteOffset, fields.suite);
  storeLe<uint16_t>(bytes + kFlagsOffset, fields.flags);
  storeLe<uint64_t>(bytes + kKdfOpsOffset, fields.kdfOps);
  storeLe<uint64_t>(bytes + kKdfMemoryOffset, fields.kdfMemory);
  std::memcpy(bytes + kSaltOffset, fields.salt.data(), kSaltSize);
  std::memcpy(bytes + kStreamHeaderOffset, streamHeader, kStreamHeaderSize);
  storeLe<uint32_t>(bytes + kRecordSizeOffset, fields.recordSize);
  storeLe<uint32_t>(bytes + kReservedOffset, fields.reserved);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

EnvelopeKey deriveTestKey(std::string_view password, const EnvelopeSalt& salt) {
  // The cache is static and shared by all tests, so the mutex guards it. Repeated derivations for
  // the same password and salt return the stored key instead of running Argon2id again.
  static std::mutex lock;
  static std::map<std::pair<std::string, EnvelopeSalt>, EnvelopeKey> derived;
  std::lock_guard<std::mutex> guard(lock);
  auto name = std::make_pair(std::string(password), salt);
  if (auto found = derived.find(name); found != derived.end()) return found->second;
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  EnvelopeKey key{};
  // The derivation always uses the kKdfOps and kKdfMemory constants, not the header fields, so
  // headers with changed parameters still get the normal key.
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), kKdfOps, kKdfMemory,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("crypto_pwhash");
  }
  derived.emplace(name, key);
  return key;
}

EnvelopeWriter::EnvelopeWriter(const EnvelopeKey& key, const EnvelopeHeaderFields& fields) {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  uint8_t streamHeader[kStreamHeaderSize];
  // init_push picks a new random stream header, which is embedded in header_. Records pushed later
  // bind that header through their additional data.
  crypto_secretstream_xchacha20poly1305_init_push(&state_, streamHeader, key.data());
  header_ = encodeEnvelopeHeader(fields, streamHeader);
}

// The stream state is zeroed when the writer is destroyed.
EnvelopeWriter::~EnvelopeWriter() { sodium_memzero(&state_, sizeof(state_)); }

// Binds the record to the writer's current ordinal. The three-argument form lets a test bind
// another ordinal, but the writer's ordinal still advances.
std::string EnvelopeWriter::record(std::string_view text, uint8_t tag) { return record(text, tag, ordinal_); }

std::string EnvelopeWriter::record(std::string_view text, uint8_t tag, uint64_t boundOrdinal) {
  // The length counts the ciphertext, which is the text plus kRecordOverhead, and excludes the
  // 4-byte length field. A one-byte text gives 1 + kRecordOverhead.
  uint32_t length = static_cast<uint32_t>(text.size() + kRecordOverhead);
  auto additional =
      recordAdditionalData(reinterpret_cast<const uint8_t*>(header_.data()), boundOrdinal, length);
  std::string out(kLengthFieldSize + length, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  storeLe<uint32_t>(bytes, length);
  unsigned long long written = 0;
  crypto_secretstream_xchacha20poly1305_push(&state_, bytes + kLengthFieldSize, &written,
                                             reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                             additional.data(), additional.size(), tag);
  // The ordinal advances on every push, whatever ordinal the record was bound to.
  ++ordinal_;
  return out;
}

std::string EnvelopeParts::join() const {
  std::string out = header;
  for (const std::string& record : records) out += record;
  return out;
}

EnvelopeParts makeEnvelopeParts(std::string_view password, std::string_view inner,
                                const EnvelopeHeaderFields& fields) {
  EnvelopeWriter writer(deriveTestKey(password, fields.salt), fields);
  EnvelopeParts parts;
  parts.header = writer.header();
  // The header record is empty and message-tagged, and it takes ordinal 0.
  parts.records.push_back(writer.record({}, kTagMessage));
  // For example, 2.5 × kRecordText gives pieces at 0, kRecordText and 2 × kRecordText, the last
  // one half full. An empty input gives no data records at all.
  for (size_t at = 0; at < inner.size(); at += kRecordText) {
    parts.records.push_back(writer.record(inner.substr(at, kRecordText), kTagMessage));
  }
  parts.records.push_back(writer.record({}, kTagFinal));
  return parts;
}

std::string makeEnvelope(std::string_view password, std::string_view inner, const EnvelopeHeaderFields& fields) {
  return makeEnvelopeParts(password, inner, fields).join();
}

}  // namespace vex::testing
