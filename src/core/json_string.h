#pragma once
#include <string_view>

#include "core/byte_writer.h"

namespace vex {

// Writes any byte string as one JSON string. Valid UTF-8 is copied; quote,
// backslash and control bytes are escaped; every byte of an invalid sequence
// becomes its own \udcXX escape, so no byte of a path is lost.
Status writeJsonString(ByteWriter& out, std::string_view bytes);

// Writes text known to be valid UTF-8 as a JSON string.
Status writeJsonStringValue(std::string_view text, ByteWriter& out);

}  // namespace vex
