#include "core/terminal_text.h"

#include "core/utf8.h"

namespace vex {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// A backslash always needs its escape, a double quote only inside quotes.
bool isPlainAscii(unsigned char byte, bool quoted) {
  return byte < 0x80 && !isControlByte(byte) && byte != '\\' && !(quoted && byte == '"');
}

// The code point of a valid sequence of two or three bytes.
char32_t codePointOf(std::string_view sequence) {
  const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(sequence[i])); };
  if (sequence.size() == 2) return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
  return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
}

// C1 controls (a terminal reads U+009B as CSI) and the bidirectional
// embeddings, overrides and isolates, which reorder what follows them.
bool isHiddenCodePoint(char32_t code) {
  return (code >= 0x80 && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

Status writeByteEscape(ByteWriter& out, unsigned char byte) {
  const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  return out.write(std::string_view(escape, sizeof(escape)));
}

Status writeCodePointEscape(ByteWriter& out, char32_t code) {
  const char escape[] = {'\\', 'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
                         kHex[code & 15]};
  return out.write(std::string_view(escape, sizeof(escape)));
}

Status writeEscaped(ByteWriter& out, std::string_view bytes, bool quoted) {
  size_t runStart = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const unsigned char byte = static_cast<unsigned char>(bytes[pos]);
    if (isPlainAscii(byte, quoted)) {
      ++pos;
      continue;
    }
    size_t length = 1;
    Status escaped;
    if (byte == '\\' || byte == '"') {
      VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
      escaped = out.write(byte == '"' ? "\\\"" : "\\\\");
    } else if (isControlByte(byte)) {
      VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
      escaped = writeByteEscape(out, byte);
    } else if (size_t sequence = validUtf8SequenceLength(bytes, pos); sequence != 0) {
      length = sequence;
      const char32_t code = sequence <= 3 ? codePointOf(bytes.substr(pos, sequence)) : 0;
      if (!isHiddenCodePoint(code)) {
        pos += length;
        continue;
      }
      VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
      escaped = writeCodePointEscape(out, code);
    } else if (byte <= 0x9F) {
      // A stray byte of the C1 range is a control on an 8-bit terminal.
      VEX_TRY(out.write(bytes.substr(runStart, pos - runStart)));
      escaped = writeByteEscape(out, byte);
    } else {
      ++pos;
      continue;
    }
    VEX_TRY(escaped);
    pos += length;
    runStart = pos;
  }
  return out.write(bytes.substr(runStart));
}

}  // namespace

Status writeTerminalText(ByteWriter& out, std::string_view bytes) { return writeEscaped(out, bytes, false); }

Status writeQuotedTerminalText(ByteWriter& out, std::string_view bytes) {
  VEX_TRY(out.writeByte('"'));
  VEX_TRY(writeEscaped(out, bytes, true));
  return out.writeByte('"');
}

}  // namespace vex
