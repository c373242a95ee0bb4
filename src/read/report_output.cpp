#include "read/report_output.h"

namespace vex {

Status writeOctalMode(ByteWriter& out, uint64_t mode) {
  char digits[22];
  size_t count = 0;
  do {
    digits[sizeof(digits) - 1 - count] = static_cast<char>('0' + (mode & 7));
    mode >>= 3;
    ++count;
  } while (mode != 0 || count < 4);
  return out.write(std::string_view(digits + sizeof(digits) - count, count));
}

Status writeBoolean(ByteWriter& out, bool value) { return out.write(value ? "true" : "false"); }

Status writeTextLine(ByteWriter& out, std::string_view key, std::string_view value) {
  VEX_TRY(out.write(key));
  VEX_TRY(out.write(": "));
  VEX_TRY(writeTerminalText(out, value));
  return out.writeByte('\n');
}

Status writeTextNumberLine(ByteWriter& out, std::string_view key, uint64_t value) {
  VEX_TRY(out.write(key));
  VEX_TRY(out.write(": "));
  VEX_TRY(out.writeDecimal(value));
  return out.writeByte('\n');
}

}  // namespace vex
