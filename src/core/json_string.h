#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/utf8.h"

namespace vex {

// Writes any byte string as one JSON string. Valid UTF-8 is copied; quote,
// backslash and control bytes are escaped; every byte of an invalid sequence
// becomes its own \udcXX escape, so no byte of a path is lost.
Status writeJsonString(ByteWriter& out, std::string_view bytes);

// The same escaping into any sink with `Status write(std::string_view)`.
template <class Sink>
Status writeJsonStringTo(Sink& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  VEX_TRY(out.write("\""));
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
  return out.write("\"");
}

}  // namespace vex
