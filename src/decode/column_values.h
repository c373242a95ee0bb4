#pragma once
// Columns of values joined by single line feeds, as the structured
// representations store them: each value but the last ends at a line feed,
// the last runs to the end of the column (and may hold line feeds itself).
// A column is cut by walking it, never into an array of slices, so what a
// column costs is bounded by its bytes, whatever count a payload declares.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/result.h"

namespace vex {

// The line feeds of `text`.
uint64_t countLineFeeds(std::string_view text);

// The values of one column, taken in order.
struct ColumnValues {
  const char* next;
  const char* end;
  uint64_t left;
};

// A column cut into `count` values: InvalidSolidStream for none,
// TruncatedSolidFileData without count - 1 line feeds.
Result<ColumnValues> columnValues(std::string_view text, uint64_t count, uint64_t lineFeeds);
Result<ColumnValues> columnValues(std::string_view text, uint64_t count);

// The bytes of a column's `count` values together: the column less its
// separators (count at least 1, the line feeds checked).
inline uint64_t valueBytes(std::string_view text, uint64_t count) { return text.size() - (count - 1); }

// The next value; the column must have one left.
inline std::string_view takeValue(ColumnValues& column) {
  const char* start = column.next;
  if (column.left <= 1) {
    column.left = 0;
    column.next = column.end;
    return std::string_view(start, static_cast<size_t>(column.end - start));
  }
  --column.left;
  const auto* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(column.end - start)));
  column.next = feed + 1;
  return std::string_view(start, static_cast<size_t>(feed - start));
}

}  // namespace vex
