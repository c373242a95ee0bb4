#pragma once
#include <cstdint>
#include <string_view>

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

}  // namespace vex
