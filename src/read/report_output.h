#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// Collects a long report in 64 KiB pieces before handing them to `target`,
// so a listing of a million members costs a few thousand writes rather than
// one per buffer-full of a small standard-output buffer. finish() hands over
// the rest; what was not finished is dropped.
class BatchingWriter final : public ByteWriter {
 public:
  explicit BatchingWriter(ByteWriter& target) : ByteWriter(64 * 1024), target_(target) {}
  Status finish() { return flush(); }

 protected:
  Status drain(std::string_view bytes) override { return target_.write(bytes); }

 private:
  ByteWriter& target_;
};

// Writes bytes that came from an archive (or a path) for a terminal: C0
// control bytes and DEL become \xNN, the C1 controls (U+0080 to U+009F) and
// the bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069) become \u followed by four hex digits, and a byte of
// 0x80 to 0x9F outside any valid UTF-8 sequence becomes \xNN, so a member
// name cannot move the cursor, recolour the screen, talk to the terminal or
// reorder what is shown; everything else is written as it is.
Status writeTerminalText(ByteWriter& out, std::string_view bytes);

// `mode` in octal, zero-padded to at least four digits ("0644").
Status writeOctalMode(ByteWriter& out, uint64_t mode);

// "true" or "false".
Status writeBoolean(ByteWriter& out, bool value);

// A line of a text report: `key: value`, the value with its control bytes
// escaped.
Status writeTextLine(ByteWriter& out, std::string_view key, std::string_view value);
Status writeTextNumberLine(ByteWriter& out, std::string_view key, uint64_t value);

}  // namespace vex
