#pragma once
// The byte layout of the password envelope around an encrypted archive: an
// 80-byte header, then secret-stream records (a u32 length and that many
// ciphertext bytes), each bound to the header and its place by additional
// data. Everything is little-endian. The reader and the test-only envelope
// writer both take the layout from here, so it exists once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vex::envelope {

inline constexpr std::array<uint8_t, 8> kMagic = {'V', 'E', 'X', 'E', 0x0D, 0x0A, 0x1A, 0x0A};

// Header fields: offset and required value, in the order the reader checks them.
inline constexpr size_t kHeaderSize = 80;
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 8;       // u16
inline constexpr size_t kHeaderLengthOffset = 10;  // u16
inline constexpr size_t kSuiteOffset = 12;         // u16
inline constexpr size_t kFlagsOffset = 14;         // u16
inline constexpr size_t kKdfOpsOffset = 16;        // u64
inline constexpr size_t kKdfMemoryOffset = 24;     // u64
inline constexpr size_t kSaltOffset = 32;          // 16 bytes
inline constexpr size_t kStreamHeaderOffset = 48;  // 24 bytes
inline constexpr size_t kRecordSizeOffset = 72;    // u32
inline constexpr size_t kReservedOffset = 76;      // u32

inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kSuite = 1;  // Argon2id key, XChaCha20-Poly1305 secret stream
inline constexpr uint16_t kFlags = 0;
inline constexpr uint64_t kKdfOps = 3;
inline constexpr uint64_t kKdfMemory = 256ull << 20;
inline constexpr uint32_t kRecordText = 1u << 20;  // text of every data record but the last
inline constexpr uint32_t kReserved = 0;

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kStreamHeaderSize = 24;
inline constexpr size_t kKeySize = 32;

// Records.
inline constexpr size_t kLengthFieldSize = 4;
inline constexpr uint32_t kRecordOverhead = 17;  // encrypted tag and authenticator
inline constexpr uint32_t kMinRecordLength = kRecordOverhead;
inline constexpr uint32_t kMaxRecordLength = kRecordText + kRecordOverhead;
inline constexpr uint8_t kTagMessage = 0;
inline constexpr uint8_t kTagPush = 1;
inline constexpr uint8_t kTagRekey = 2;
inline constexpr uint8_t kTagFinal = 3;

// Header, header record, one data record of one byte and the final record.
inline constexpr uint64_t kSmallestEnvelope =
    kHeaderSize + (kLengthFieldSize + kRecordOverhead) * 2 + kLengthFieldSize + kRecordOverhead + 1;
static_assert(kSmallestEnvelope == 144);

// Additional data of a record: the domain constant, the header as stored,
// the record's ordinal (0 for the header record) and its length.
inline constexpr std::array<uint8_t, 16> kDomain = {'v', 'e', 'x', '.', 'e', 'n', 'v', 'e',
                                                    'l', 'o', 'p', 'e', '.', 'a', 'd', '1'};
inline constexpr size_t kAdditionalDataSize = kDomain.size() + kHeaderSize + 8 + 4;
static_assert(kAdditionalDataSize == 108);

template <class T>
inline T loadLe(const uint8_t* bytes) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return value;
}

template <class T>
inline void storeLe(uint8_t* bytes, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline std::array<uint8_t, kAdditionalDataSize> recordAdditionalData(const uint8_t* header, uint64_t ordinal,
                                                                     uint32_t length) {
  std::array<uint8_t, kAdditionalDataSize> data{};
  std::memcpy(data.data(), kDomain.data(), kDomain.size());
  std::memcpy(data.data() + kDomain.size(), header, kHeaderSize);
  storeLe<uint64_t>(data.data() + kDomain.size() + kHeaderSize, ordinal);
  storeLe<uint32_t>(data.data() + kDomain.size() + kHeaderSize + 8, length);
  return data;
}

}  // namespace vex::envelope
