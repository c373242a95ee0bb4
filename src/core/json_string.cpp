#include "core/json_string.h"

namespace vex {

Status writeJsonString(ByteWriter& out, std::string_view bytes) { return writeJsonStringTo(out, bytes); }

Status writeJsonStringValue(std::string_view text, ByteWriter& out) { return writeJsonString(out, text); }

}  // namespace vex
