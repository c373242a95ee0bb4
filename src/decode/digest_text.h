#pragma once
#include <cstdint>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"
#include "core/sha256.h"

namespace vex {

// A digest as the manifests write it: 64 lower-case hexadecimal digits.
inline constexpr size_t kDigestTextLength = 2 * kSha256Bytes;
void formatDigestText(const uint8_t (&digest)[kSha256Bytes], char (&text)[kDigestTextLength]);

// True when `expected` is exactly the 64-digit lower-case text of `digest`
// (upper-case digits, shorter or longer texts never match).
bool digestTextMatches(std::string_view expected, const uint8_t (&digest)[kSha256Bytes]);

// The same for the SHA-256 of `bytes`.
bool sha256TextMatches(std::string_view expected, std::string_view bytes);

// The one check of a solid stream's digest, on every road that reads one:
// the descriptor's "raw_sha256" must be a string (ExpectedString) of
// lower-case hexadecimal digits, of even length from 2 to 64, equal to the
// same-length prefix of the text of `digest` (SolidStreamDigestMismatch).
// Binary manifests store 16 or 24 bytes of the digest, so a prefix is all a
// reader can compare.
Status checkSolidStreamDigest(const JsonValue& solid, const uint8_t (&digest)[kSha256Bytes]);

}  // namespace vex
