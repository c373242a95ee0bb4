#pragma once
// Writes password envelopes for the tests, which this system itself never
// writes. The layout and the additional data come from the reader's own
// format header; a frozen fixture made by this writer guards against a
// change that breaks both sides alike.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "crypt/envelope_format.h"

namespace vex::testing {

using EnvelopeSalt = std::array<uint8_t, envelope::kSaltSize>;
using EnvelopeKey = std::array<uint8_t, envelope::kKeySize>;

inline constexpr EnvelopeSalt kTestSalt = {0x5a, 0x11, 0x7e, 0x03, 0x9c, 0x42, 0xd8, 0x6b,
                                           0x21, 0xf0, 0x37, 0xae, 0x64, 0x19, 0xc5, 0x80};

// Header fields as written; the defaults are the one readable profile.
struct EnvelopeHeaderFields {
  std::array<uint8_t, 8> magic = envelope::kMagic;
  uint16_t version = envelope::kVersion;
  uint16_t headerLength = envelope::kHeaderSize;
  uint16_t suite = envelope::kSuite;
  uint16_t flags = envelope::kFlags;
  uint64_t kdfOps = envelope::kKdfOps;
  uint64_t kdfMemory = envelope::kKdfMemory;
  EnvelopeSalt salt = kTestSalt;
  uint32_t recordSize = envelope::kRecordText;
  uint32_t reserved = envelope::kReserved;
};

// The 80 header bytes with this stream header.
std::string encodeEnvelopeHeader(const EnvelopeHeaderFields& fields, const uint8_t* streamHeader);

// The key a reader derives from `password` with the format's fixed limits.
// Derivation costs about a second; keys are kept for the process's life.
EnvelopeKey deriveTestKey(std::string_view password, const EnvelopeSalt& salt = kTestSalt);

// Encrypts the records of one envelope in order, each bound to the header
// and its ordinal.
class EnvelopeWriter {
 public:
  EnvelopeWriter(const EnvelopeKey& key, const EnvelopeHeaderFields& fields = {});
  ~EnvelopeWriter();
  const std::string& header() const { return header_; }
  // The length field and ciphertext of one record bound to the next ordinal
  // (or to `boundOrdinal`, to forge a misplaced record).
  std::string record(std::string_view text, uint8_t tag);
  std::string record(std::string_view text, uint8_t tag, uint64_t boundOrdinal);

 private:
  crypto_secretstream_xchacha20poly1305_state state_{};
  std::string header_;
  uint64_t ordinal_ = 0;
};

// An envelope as its pieces: header, then records (the header record first).
struct EnvelopeParts {
  std::string header;
  std::vector<std::string> records;
  std::string join() const;
};

// The regular layout around `inner`: header, header record, data records of
// 1 MiB (the last one shorter or full), final record.
EnvelopeParts makeEnvelopeParts(std::string_view password, std::string_view inner,
                                const EnvelopeHeaderFields& fields = {});
std::string makeEnvelope(std::string_view password, std::string_view inner, const EnvelopeHeaderFields& fields = {});

}  // namespace vex::testing
