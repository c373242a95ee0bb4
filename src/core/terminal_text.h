#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// Writes bytes that came from an archive (or a path) for a terminal: a
// backslash becomes \\ (every escape starts with one, so a name holding the
// four bytes \x0a never reads like one holding a line feed), C0 control
// bytes and DEL become \xNN, the C1 controls (U+0080 to U+009F) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066
// to U+2069) become \u followed by four hex digits, and a byte of 0x80 to
// 0x9F outside any valid UTF-8 sequence becomes \xNN, so a name cannot start
// another line, move the cursor, recolour the screen, talk to the terminal or
// reorder what is shown, and the text reads back one way; everything else is
// written as it is. Every path and name in a text report is written so.
Status writeTerminalText(ByteWriter& out, std::string_view bytes);

// The same between double quotes, inside which a double quote becomes \".
Status writeQuotedTerminalText(ByteWriter& out, std::string_view bytes);

}  // namespace vex
