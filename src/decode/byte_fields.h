#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/varint.h"

namespace vex {

// Reads the fields of a record held in memory, one after the other.
struct ByteFields {
  std::string_view data;
  size_t at = 0;

  Result<uint64_t> varint() { return readVarint(data, at); }
  // A varint length and that many bytes, as a slice of the record:
  // TruncatedBinaryManifest when they run past its end.
  Result<std::string_view> string() {
    const uint64_t length = VEX_TRY(varint());
    if (length > data.size() - at) return ErrorCode::TruncatedBinaryManifest;
    const std::string_view bytes = data.substr(at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return bytes;
  }
  bool atEnd() const { return at == data.size(); }
};

}  // namespace vex
