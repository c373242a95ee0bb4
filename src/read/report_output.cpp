/*
 * Formats file modes as octal text for reports.
 */
#include "read/report_output.h"

namespace vex {

// Digits fill the buffer from its end, low bits first, for at least four rounds: 0 gives "0000"
// and 0100644 gives "100644". The 22 slots fit any 64-bit value.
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

}  // namespace vex
