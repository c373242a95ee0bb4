#pragma once
#include <initializer_list>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

inline constexpr size_t kDiagnosticCapacity = 1024;

// Writes "vex: " and the parts and a line feed to standard error (cut at 1024
// bytes, then escaped for a terminal), records the message as it is as the
// failure detail, and returns the result of the write. Nothing is allocated.
Status reportArgumentError(ByteWriter& err, std::initializer_list<std::string_view> parts);

// A refusal: the diagnostic, then `error`, unless writing the diagnostic
// failed, in which case that write error.
ErrorCode refuse(ByteWriter& err, ErrorCode error, std::initializer_list<std::string_view> parts);

// Decimal text of a number, for diagnostics that name one.
struct DecimalText {
  char digits[20];
  size_t length;
  std::string_view view() const { return std::string_view(digits + sizeof(digits) - length, length); }
};
DecimalText decimalText(uint64_t value);

}  // namespace vex
