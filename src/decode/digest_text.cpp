/*
 * Renders SHA-256 digests as 64 lower-case hexadecimal digits and compares manifest text against
 * that rendering byte for byte.
 */
#include "decode/digest_text.h"

#include <cstring>

#include "container/manifest_tree.h"

namespace vex {

void formatDigestText(const uint8_t (&digest)[kSha256Bytes], char (&text)[kDigestTextLength]) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kSha256Bytes; ++i) {
    // High nibble first: a byte of 0x3a gives "3a".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
}

bool digestTextMatches(std::string_view expected, const uint8_t (&digest)[kSha256Bytes]) {
  if (expected.size() != kDigestTextLength) return false;
  char text[kDigestTextLength];
  formatDigestText(digest, text);
  // The comparison is against lower-case text, so upper-case digits never match.
  return std::memcmp(text, expected.data(), kDigestTextLength) == 0;
}

bool sha256TextMatches(std::string_view expected, std::string_view bytes) {
  if (expected.size() != kDigestTextLength) return false;
  uint8_t digest[kSha256Bytes];
  sha256Digest(bytes, digest);
  return digestTextMatches(expected, digest);
}

Status checkSolidStreamDigest(const JsonValue& solid, const uint8_t (&digest)[kSha256Bytes]) {
  const std::string_view expected = VEX_TRY(getManifestString(solid, "raw_sha256"));
  // raw_sha256 may be a prefix: an even number of digits from 2 to 64, compared against the start
  // of the full text. For example, "ab12" matches any digest that begins with bytes 0xab 0x12.
  if (expected.size() < 2 || expected.size() > kDigestTextLength || expected.size() % 2 != 0) {
    return ErrorCode::SolidStreamDigestMismatch;
  }
  char text[kDigestTextLength];
  formatDigestText(digest, text);
  if (std::memcmp(text, expected.data(), expected.size()) != 0) return ErrorCode::SolidStreamDigestMismatch;
  return {};
}

}  // namespace vex
