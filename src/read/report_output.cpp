#include "read/report_output.h"

namespace vex {
namespace {

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

Status writeTerminalText(ByteWriter& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t runStart = 0;
  for (size_t pos = 0; pos < bytes.size(); ++pos) {
    unsigned char byte = static_cast<unsigned char>(bytes[pos]);
    if (!isControlByte(byte)) continue;
    VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
    char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    VEX_TRY(out.write(std::string_view(escape, sizeof(escape))));
    runStart = pos + 1;
  }
  return out.write(bytes.substr(runStart));
}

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
