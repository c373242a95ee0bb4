#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace vex {

// The text form: "key: value" lines, values written raw.
class TextReportLines {
 public:
  explicit TextReportLines(ByteWriter& out) : out_(out) {}
  // A line whose value `writeValue` writes.
  template <class WriteValue>
  Status line(std::string_view key, WriteValue&& writeValue) {
    VEX_TRY(out_.write(key));
    VEX_TRY(out_.write(": "));
    VEX_TRY(writeValue(out_));
    return out_.writeByte('\n');
  }
  Status number(std::string_view key, uint64_t value);
  Status flag(std::string_view key, bool value);
  Status text(std::string_view key, std::string_view bytes);

 private:
  ByteWriter& out_;
};

}  // namespace vex
