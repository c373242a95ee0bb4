#include "decode/column_values.h"

namespace vex {

uint64_t countLineFeeds(std::string_view text) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  uint64_t count = 0;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    word ^= kFeeds;  // line feeds become zero bytes
    // The top bit of each byte is set exactly where the byte is zero.
    const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
    count += static_cast<uint64_t>(__builtin_popcountll(zeros));
  }
  for (; at < text.size(); ++at) count += text[at] == '\n';
  return count;
}

Result<ColumnValues> columnValues(std::string_view text, uint64_t count, uint64_t lineFeeds) {
  if (count == 0) return ErrorCode::InvalidSolidStream;
  if (lineFeeds < count - 1) return ErrorCode::TruncatedSolidFileData;
  return ColumnValues{text.data(), text.data() + text.size(), count};
}

Result<ColumnValues> columnValues(std::string_view text, uint64_t count) {
  return columnValues(text, count, countLineFeeds(text));
}

}  // namespace vex
