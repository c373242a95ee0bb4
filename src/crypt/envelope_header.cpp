/*
 * Holds the header check, the error mapping and the key derivation that decryptEnvelope uses.
 * checkEnvelopeHeader refuses any header that does not carry exactly this edition's values.
 * mapEnvelopeError collapses the many reader codes into a few public ones. deriveEnvelopeKey runs
 * Argon2id with the same constants the header was checked to carry. The static asserts tie the
 * envelope's record tags to libsodium's.
 */
#include <cstring>

#include "crypt/envelope_reader.h"

namespace vex {

using namespace envelope;

static_assert(crypto_secretstream_xchacha20poly1305_TAG_MESSAGE == kTagMessage);
static_assert(crypto_secretstream_xchacha20poly1305_TAG_PUSH == kTagPush);
static_assert(crypto_secretstream_xchacha20poly1305_TAG_REKEY == kTagRekey);
static_assert(crypto_secretstream_xchacha20poly1305_TAG_FINAL == kTagFinal);

Status checkEnvelopeHeader(const uint8_t* header) {
  // The magic is compared as its two halves.
  if (std::memcmp(header, kMagic.data(), 4) != 0 || std::memcmp(header + 4, kMagic.data() + 4, 4) != 0) {
    return ErrorCode::BadMagic;
  }
  // Each field is compared with its single accepted value, and the first mismatch decides the
  // code. For example, a header length of 64 gives BadHeaderLength even if later fields are also
  // wrong.
  if (loadLe<uint16_t>(header + kVersionOffset) != kVersion) return ErrorCode::UnsupportedVersion;
  if (loadLe<uint16_t>(header + kHeaderLengthOffset) != kHeaderSize) return ErrorCode::BadHeaderLength;
  if (loadLe<uint16_t>(header + kSuiteOffset) != kSuite) return ErrorCode::UnsupportedSuite;
  if (loadLe<uint16_t>(header + kFlagsOffset) != kFlags) return ErrorCode::UnsupportedFlags;
  if (loadLe<uint64_t>(header + kKdfOpsOffset) != kKdfOps) return ErrorCode::UnsupportedKdfOps;
  if (loadLe<uint64_t>(header + kKdfMemoryOffset) != kKdfMemory) return ErrorCode::UnsupportedKdfMemory;
  if (loadLe<uint32_t>(header + kRecordSizeOffset) != kRecordText) return ErrorCode::UnsupportedChunkSize;
  if (loadLe<uint32_t>(header + kReservedOffset) != kReserved) return ErrorCode::ReservedNotZero;
  return {};
}

ErrorCode mapEnvelopeError(ErrorCode error) {
  switch (error) {
    case ErrorCode::AuthenticationFailed:
    case ErrorCode::OutOfMemory:
    // These three codes pass through unchanged. Every rejected profile field becomes
    // UnsupportedCryptoProfile. Any code not listed here, such as BadMagic or TruncatedRecord,
    // becomes EncryptedArchiveInvalid.
    case ErrorCode::Cancelled: return error;
    case ErrorCode::UnsupportedVersion: return ErrorCode::UnsupportedEncryptedVersion;
    case ErrorCode::BadHeaderLength:
    case ErrorCode::UnsupportedSuite:
    case ErrorCode::UnsupportedFlags:
    case ErrorCode::UnsupportedKdfOps:
    case ErrorCode::UnsupportedKdfMemory:
    case ErrorCode::UnsupportedChunkSize:
    case ErrorCode::ReservedNotZero: return ErrorCode::UnsupportedCryptoProfile;
    case ErrorCode::KeyDerivationFailed: return ErrorCode::CryptoInitializationFailed;
    case ErrorCode::SecretLengthOutOfRange: return ErrorCode::PasswordInputInvalid;
    case ErrorCode::SourceReadFailed: return ErrorCode::IoFailed;
    default: return ErrorCode::EncryptedArchiveInvalid;
  }
}

Status deriveEnvelopeKey(SecretBuffer& password, const uint8_t* salt, SecretKey& key) {
  // A password of 2^32 bytes or more is refused before hashing, and the buffer is left untouched.
  if (password.size() >= (uint64_t{1} << 32)) return ErrorCode::SecretLengthOutOfRange;
  // The limits are this edition's constants; the header was checked to carry
  // the same values.
  if (crypto_pwhash(key.bytes, sizeof(key.bytes), reinterpret_cast<const char*>(password.data()), password.size(),
                    salt, kKdfOps, kKdfMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // On failure only the key is wiped; the password stays as it was.
    key.wipe();
    return ErrorCode::KeyDerivationFailed;
  }
  password.wipe();
  return {};
}

}  // namespace vex
