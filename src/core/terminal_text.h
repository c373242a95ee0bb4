#pragma once
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// Writes bytes that came from an archive (or a path) for a terminal: C0
// control bytes and DEL become \xNN, the C1 controls (U+0080 to U+009F) and
// the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) become \u followed by four hex digits, and a byte of
// 0x80 to 0x9F outside any valid UTF-8 sequence becomes \xNN, so a member
// name cannot move the cursor, recolour the screen, talk to the terminal or
// reorder what is shown; everything else is written as it is.
Status writeTerminalText(ByteWriter& out, std::string_view bytes);

}  // namespace vex
