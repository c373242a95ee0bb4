#pragma once
// The JSON-lines transform: a text of JSON objects, one per line, cut into
// what repeats from line to line (braces, quoted keys, colons, commas and
// blanks: the pieces) and the values between them. Lines with byte-identical
// pieces share one shape, stored once; values go to one column per key
// token and occurrence, each column its values joined by line feeds. The
// result is a "JQF1" block (one shape) or a "JQF3" block (several), which
// decodeJqfFrame turns back into the very same text.
//
// Values are never validated as JSON: the transform only finds where each
// one ends. A text it cannot take apart exactly is not transformable, which
// is no error: the caller stores it as it is.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// The pieces of one distinct line shape (slices of the transformed text)
// and the column that receives the value of each of its slots.
struct JsonlShape {
  std::span<const std::string_view> pieces;  // n + 1 for n values
  std::span<const uint32_t> columnIds;       // n
  uint64_t lineCount = 0;
};

// One column: its values in line order, joined by single line feeds.
struct JsonlColumn {
  std::string_view text;
  uint64_t valueCount = 0;
};

// The block of `text`, or nullopt when it is not transformable (empty, no
// final line feed, a carriage return anywhere, a line that is not a flat
// scan of "{", members and "}", a line without members, more than 4096
// shapes or columns). OutOfMemory is the only error; every working list is
// gone on return.
Result<std::optional<BudgetBuffer>> transformJsonlText(BudgetAllocator* budget, std::string_view text);

// "JQF1": the line count, the pieces, then for each slot the text of its
// column. InvalidStructuredJsonlField for a column id outside `columns`.
Result<BudgetBuffer> encodeJqf1Block(BudgetAllocator* budget, const JsonlShape& shape, uint64_t lineCount,
                                     std::span<const JsonlColumn> columns);

// "JQF3": the counts, the shape of every line, each shape's pieces and
// column ids, then every column's text. OutOfMemory.
Result<BudgetBuffer> encodeJqf3Block(BudgetAllocator* budget, std::span<const JsonlShape> shapes,
                                     std::span<const uint32_t> lineShapes, std::span<const JsonlColumn> columns,
                                     uint64_t lineCount);

}  // namespace vex
