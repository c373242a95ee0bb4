#include "core/json_string.h"

#include <cstdint>

#include "core/utf8.h"

namespace vex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

Status writeJsonString(ByteWriter& out, std::string_view bytes) {
  VEX_TRY(out.writeByte('"'));
  size_t runStart = 0;
  size_t pos = 0;
  auto flushRun = [&]() -> Status {
    if (pos > runStart) VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
    return {};
  };
  while (pos < bytes.size()) {
    uint8_t byte = static_cast<uint8_t>(bytes[pos]);
    if (byte >= 0x20 && byte != '"' && byte != '\\' && byte < 0x80) {
      ++pos;
      continue;
    }
    if (byte >= 0x80) {
      size_t length = validUtf8SequenceLength(bytes, pos);
      if (length != 0) {
        pos += length;
        continue;
      }
      VEX_TRY(flushRun());
      char escape[] = {'\\', 'u', 'd', 'c', kHex[byte >> 4], kHex[byte & 15]};
      VEX_TRY(out.write(std::string_view(escape, sizeof(escape))));
      runStart = ++pos;
      continue;
    }
    VEX_TRY(flushRun());
    switch (byte) {
      case '\t': VEX_TRY(out.write("\\t")); break;
      case '\n': VEX_TRY(out.write("\\n")); break;
      case '\r': VEX_TRY(out.write("\\r")); break;
      case '"': VEX_TRY(out.write("\\\"")); break;
      case '\\': VEX_TRY(out.write("\\\\")); break;
      default: {
        char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
        VEX_TRY(out.write(std::string_view(escape, sizeof(escape))));
      }
    }
    runStart = ++pos;
  }
  VEX_TRY(flushRun());
  return out.writeByte('"');
}

Status writeJsonStringValue(std::string_view text, ByteWriter& out) { return writeJsonString(out, text); }

}  // namespace vex
