#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace vex {

// Unsigned LEB128: 7 bits a byte, low group first, bit 7 set on every byte
// but the last. A u64 takes at most 10 bytes.
inline constexpr size_t kMaxVarintBytes = 10;

// Writes the shortest varint of `value` into `out`; returns its length.
inline size_t encodeVarint(uint64_t value, uint8_t (&out)[kMaxVarintBytes]) {
  size_t length = 0;
  while (value >= 0x80) {
    out[length++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[length++] = static_cast<uint8_t>(value);
  return length;
}

namespace detail {
// Growable byte lists: anything with append(std::string_view) returning a
// Status (BudgetBuffer), or a std::string.
template <class List>
Status appendBytes(List& list, std::string_view bytes) {
  if constexpr (std::is_same_v<List, std::string>) {
    list.append(bytes);
    return {};
  } else {
    return list.append(bytes);
  }
}
}  // namespace detail

template <class List>
Status appendVarint(List& list, uint64_t value) {
  uint8_t bytes[kMaxVarintBytes];
  size_t length = encodeVarint(value, bytes);
  return detail::appendBytes(list, std::string_view(reinterpret_cast<const char*>(bytes), length));
}

// The byte count as a varint, then the bytes.
template <class List>
Status appendLengthPrefixed(List& list, std::string_view bytes) {
  VEX_TRY(appendVarint(list, bytes.size()));
  return detail::appendBytes(list, bytes);
}

// Refuses text that is not valid UTF-8 with InvalidUtf8Path (recording its
// first bytes as the failure detail) and appends nothing then.
Status checkUtf8Field(std::string_view bytes);

template <class List>
Status appendUtf8LengthPrefixed(List& list, std::string_view bytes) {
  VEX_TRY(checkUtf8Field(bytes));
  return appendLengthPrefixed(list, bytes);
}

// Reads one varint at `cursor` and moves the cursor past it. Longer than
// shortest forms are accepted; only the tenth byte's lowest bit is used.
// TruncatedVarint when the data ends first, OversizedVarint when the tenth
// byte still has its continuation bit.
inline Result<uint64_t> readVarint(std::string_view data, size_t& cursor) {
  uint64_t value = 0;
  for (unsigned index = 0; index < kMaxVarintBytes; ++index) {
    if (cursor >= data.size()) {
      cursor = data.size();
      return ErrorCode::TruncatedVarint;
    }
    uint8_t byte = static_cast<uint8_t>(data[cursor++]);
    if (index == kMaxVarintBytes - 1) {
      if (byte & 0x80) return ErrorCode::OversizedVarint;
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached
}

// A length-prefixed UTF-8 string, as a slice of `data` (nothing is copied).
// TruncatedBinaryManifest when the length runs past the end; InvalidUtf8Path
// (with the failure detail) when the bytes are not UTF-8.
Result<std::string_view> readUtf8String(std::string_view data, size_t& cursor);

// The mtime of an entry table, stored relative to `base` by the 2-bit mode in
// bits 1 and 2 of `modeWord`: 0 zero, 1 the base, 2 a sign-folded delta,
// 3 the whole value. InvalidMtimeDelta when a delta leaves the u64 range.
Result<uint64_t> readMtimeField(std::string_view data, size_t& cursor, uint64_t base, uint64_t modeWord);

// The writers' choice of mtime mode for `value` after `base`, and the varint
// that follows it (nothing for modes 0 and 1).
struct MtimeEncoding {
  uint8_t mode;
  uint64_t stored;
};
MtimeEncoding chooseMtimeEncoding(uint64_t value, uint64_t base);

}  // namespace vex
