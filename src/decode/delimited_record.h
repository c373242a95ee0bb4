#pragma once
// One record of delimited text (a line of a CSV-like table without its line
// feed), in a dialect: a delimiter byte and whether double quotes quote.
// With quoting on, a field that begins with a double quote runs to the next
// lone double quote (two in a row stand for one) and only the delimiter or
// the record's end may follow it; a double quote anywhere else is invalid.
// With quoting off a double quote is an ordinary byte. A record never holds
// CR or LF. Fields are never unquoted: their bytes stay as they stand.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vex {

struct DelimitedDialect {
  char delimiter = ',';
  bool quoting = true;
};

// The field count of `text` as one record, or nullopt when it is not one
// valid record (an empty text included).
std::optional<size_t> scanDelimitedRecord(std::string_view text, DelimitedDialect dialect);

// The same, storing the end offset of each field in `fieldEnds` (a field
// starts one byte past the previous field's end); nullopt as well for a
// record of more than `capacity` fields, whose scan stops there.
std::optional<size_t> splitDelimitedRecord(std::string_view text, DelimitedDialect dialect, size_t* fieldEnds,
                                           size_t capacity);

}  // namespace vex
