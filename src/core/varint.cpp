/*
 * Reads and checks manifest fields on top of readVarint. Strings are length-prefixed UTF-8 slices
 * of the input. An mtime is stored against a base value under a 2-bit mode: chooseMtimeEncoding
 * picks the mode when writing, and readMtimeField undoes it when reading.
 */
#include "core/varint.h"

#include "core/failure_detail.h"
#include "core/utf8.h"

namespace vex {

Status checkUtf8Field(std::string_view bytes) {
  if (isValidUtf8(bytes)) return {};
  recordFailureDetail(bytes);
  return ErrorCode::InvalidUtf8Path;
}

Result<std::string_view> readUtf8String(std::string_view data, size_t& cursor) {
  uint64_t length = VEX_TRY(readVarint(data, cursor));
  // Compares with the bytes left rather than cursor + length, so a huge length cannot wrap around;
  // readVarint leaves the cursor at most at the end.
  if (length > data.size() - cursor) return ErrorCode::TruncatedBinaryManifest;
  std::string_view text = data.substr(cursor, length);
  cursor += length;
  VEX_TRY(checkUtf8Field(text));
  return text;
}

Result<uint64_t> readMtimeField(std::string_view data, size_t& cursor, uint64_t base, uint64_t modeWord) {
  switch ((modeWord >> 1) & 3) {
    case 0: return uint64_t{0};
    case 1: return base;
    case 2: {
      uint64_t folded = VEX_TRY(readVarint(data, cursor));
      if ((folded & 1) == 0) {
        uint64_t delta = folded / 2;
        if (delta > UINT64_MAX - base) return ErrorCode::InvalidMtimeDelta;
        return base + delta;
      }
      if (folded == UINT64_MAX) return ErrorCode::InvalidMtimeDelta;
      // Odd folded values are negative deltas: 1 is −1 and 3 is −2. UINT64_MAX is refused first
      // because folded + 1 would wrap to 0.
      uint64_t magnitude = (folded + 1) / 2;
      if (magnitude > base) return ErrorCode::InvalidMtimeDelta;
      return base - magnitude;
    }
    default: return readVarint(data, cursor);
  }
}

MtimeEncoding chooseMtimeEncoding(uint64_t value, uint64_t base) {
  if (value == 0) return {0, 0};
  if (value == base) return {1, 0};
  uint64_t difference = value - base;  // as a signed 64-bit number
  int64_t signedDifference = static_cast<int64_t>(difference);
  // The wrapped difference is a usable signed delta only when its sign matches the direction. For
  // value 5 and base 8 it is −3, which folds to 2·3−1 = 5. INT64_MIN would fold to UINT64_MAX,
  // which readMtimeField refuses.
  bool overflows = (value > base) ? signedDifference < 0 : signedDifference >= 0;
  if (!overflows && signedDifference != INT64_MIN) {
    uint64_t folded = signedDifference >= 0 ? 2 * difference : 2 * (0 - difference) - 1;
    return {2, folded};
  }
  return {3, value};
}

}  // namespace vex
