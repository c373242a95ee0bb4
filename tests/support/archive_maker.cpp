/*
 * Builds test archives and binary manifests byte by byte. makeArchive joins an 8-byte header, the
 * payload, the manifest and a trailer from makeTrailer. That trailer holds the manifest length in
 * little-endian, then, for the non-legacy forms only, the first 16 bytes of the manifest's
 * SHA-256, then a fixed tag. ManifestBytes appends varints, single bytes, raw bytes and
 * length-prefixed text to a buffer that starts with its magic.
 */
#include "support/archive_maker.h"

#include <openssl/sha.h>

#include "support/manifest_fixtures.h"

namespace vex::testing {

std::string referenceSha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    // Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
    out += digits[c & 15];
  }
  return out;
}

namespace {

std::string littleEndian(uint64_t value, int bytes) {
  std::string out;
  // Keeps only the low `bytes` bytes, least significant first: 300 in 4 bytes is 2C 01 00 00,
  // while in 1 byte it is just 2C.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

}  // namespace

std::string makeTrailer(std::string_view manifest, MadeTrailer form) {
  std::string digest = referenceSha256(manifest).substr(0, 16);
  uint64_t length = manifest.size();
  switch (form) {
    // Sizes are Short 1+16+1=18, Medium 4+16+2=22 and Long 8+16+8=32 bytes; the legacy forms carry
    // no digest.
    case MadeTrailer::Short: return littleEndian(length, 1) + digest + "\x1c";
    case MadeTrailer::Medium: return littleEndian(length, 4) + digest + "V$";
    case MadeTrailer::Long: return littleEndian(length, 8) + digest + "VEX0SUM$";
    case MadeTrailer::LegacyShort: return littleEndian(length, 1) + "\x1f";
    case MadeTrailer::LegacyMedium: return littleEndian(length, 4) + "V!";
    case MadeTrailer::LegacyMediumLong: return littleEndian(length, 4) + "VEX!";
    case MadeTrailer::LegacyLong: return littleEndian(length, 8) + "VEX0END!";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::string makeArchive(std::string_view payload, std::string_view manifest, MadeTrailer form) {
  noteManifestFixture(manifest);
  // The payload therefore starts at offset 8.
  return std::string("VEX0\r\n\x1a\n", 8) + std::string(payload) + std::string(manifest) + makeTrailer(manifest, form);
}

ManifestBytes& ManifestBytes::varint(uint64_t value) {
  // Seven bits per byte, low group first, with the high bit set on every byte but the last: 300
  // gives AC 02.
  while (value >= 0x80) {
    bytes_ += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes_ += static_cast<char>(value);
  return *this;
}

ManifestBytes& ManifestBytes::byte(uint8_t value) {
  bytes_ += static_cast<char>(value);
  return *this;
}

ManifestBytes& ManifestBytes::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

ManifestBytes& ManifestBytes::text(std::string_view bytes) { return varint(bytes.size()).raw(bytes); }

const std::string& ManifestBytes::bytes() const {
  noteManifestFixture(bytes_);
  return bytes_;
}

}  // namespace vex::testing
