#pragma once
#include <string_view>

#include "core/byte_writer.h"

namespace vex {

Status writeVersionLine(ByteWriter& out);
Status writePackUsage(ByteWriter& out);
Status writeUsage(ByteWriter& out);
// "vex: unknown command: <word>" through the argument-diagnostic mechanism.
Status reportUnknownCommand(ByteWriter& err, std::string_view word);

}  // namespace vex
