/*
 * Gives ByteWriter a non-template entry to the shared JSON string escaper.
 */
#include "core/json_string.h"

namespace vex {

Status writeJsonString(ByteWriter& out, std::string_view bytes) { return writeJsonStringTo(out, bytes); }

}  // namespace vex
