#pragma once
#include <cstddef>
#include <string_view>

namespace vex {

// Length of the valid UTF-8 sequence (RFC 3629) starting at `pos`, or 0 when
// the bytes there do not form one.
size_t validUtf8SequenceLength(std::string_view bytes, size_t pos);

bool isValidUtf8(std::string_view bytes);

}  // namespace vex
