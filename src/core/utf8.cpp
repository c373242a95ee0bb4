/*
 * Checks UTF-8 one sequence at a time: validUtf8SequenceLength takes the length from the lead
 * byte, requires each continuation byte to match 10xxxxxx, and refuses overlong forms, surrogates
 * and values past U+10FFFF. isValidUtf8 walks a whole string by those lengths and fails at the
 * first zero.
 */
#include "core/utf8.h"

#include <cstdint>

namespace vex {

size_t validUtf8SequenceLength(std::string_view bytes, size_t pos) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t lead = at(pos);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t min;
  uint32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + length > bytes.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    uint8_t next = at(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  // For example, C0 80 decodes to 0, which is below the two-byte minimum of 0x80, so this overlong
  // NUL gets 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t length = validUtf8SequenceLength(bytes, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace vex
