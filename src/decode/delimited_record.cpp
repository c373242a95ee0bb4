/*
 * One state machine backs both the counting and the splitting entry points. It walks the bytes
 * once, tracking whether the current field is at its start, unquoted, inside quotes or just past a
 * closing quote. It counts delimiters seen outside quotes and, when asked, records where each
 * field ends.
 */
#include "decode/delimited_record.h"

#include <cstdint>

namespace vex {
namespace {

enum class FieldState : uint8_t { Start, Unquoted, Quoted, AfterQuote };

std::optional<size_t> scan(std::string_view text, DelimitedDialect dialect, size_t* fieldEnds, size_t capacity) {
  if (text.empty()) return std::nullopt;
  const char delimiter = dialect.delimiter;
  const bool quoting = dialect.quoting;
  FieldState state = FieldState::Start;
  // A record has one field more than it has delimiters; for example, "a,,b" has 3.
  size_t fields = 1;
  const size_t length = text.size();
  for (size_t at = 0; at < length; ++at) {
    const char byte = text[at];
    // CR and LF are refused anywhere, even inside quotes.
    if (byte == '\r' || byte == '\n') return std::nullopt;
    if (state == FieldState::Quoted) {
      if (byte == '"') {
        // A doubled quote stands for one quote: both bytes are skipped and the field stays quoted,
        // as in "a""b".
        if (at + 1 < length && text[at + 1] == '"') {
          ++at;
        } else {
          state = FieldState::AfterQuote;
        }
      }
      continue;
    }
    if (byte == delimiter) {
      if (fieldEnds != nullptr) {
        // When `fields` has reached `capacity`, there is no slot for the field this delimiter
        // opens, so the scan stops.
        if (fields >= capacity) return std::nullopt;
        fieldEnds[fields - 1] = at;
      }
      ++fields;
      state = FieldState::Start;
    } else if (state == FieldState::AfterQuote) {
      return std::nullopt;
    } else if (quoting && byte == '"') {
      if (state != FieldState::Start) return std::nullopt;
      state = FieldState::Quoted;
    } else {
      state = FieldState::Unquoted;
    }
  }
  // A quote still open at the end makes the record invalid.
  if (state == FieldState::Quoted) return std::nullopt;
  if (fieldEnds != nullptr) {
    if (fields > capacity) return std::nullopt;
    fieldEnds[fields - 1] = length;
  }
  return fields;
}

}  // namespace

std::optional<size_t> scanDelimitedRecord(std::string_view text, DelimitedDialect dialect) {
  return scan(text, dialect, nullptr, 0);
}

std::optional<size_t> splitDelimitedRecord(std::string_view text, DelimitedDialect dialect, size_t* fieldEnds,
                                           size_t capacity) {
  return scan(text, dialect, fieldEnds, capacity);
}

}  // namespace vex
