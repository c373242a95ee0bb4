#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// The reports' JSON form: "{", one member a line indented by two spaces,
// "," between members, "}" and a line feed. Every call returns the writer's
// error.
class JsonReportFields {
 public:
  explicit JsonReportFields(ByteWriter& out) : out_(out) {}
  // A member whose value `writeValue` writes.
  template <class WriteValue>
  Status member(std::string_view name, WriteValue&& writeValue) {
    VEX_TRY(key(name));
    return writeValue(out_);
  }
  Status number(std::string_view key, uint64_t value);
  Status flag(std::string_view key, bool value);
  // Any bytes, escaped as a JSON string.
  Status string(std::string_view key, std::string_view bytes);
  // A fixed lower-case word, quoted without escaping.
  Status word(std::string_view key, std::string_view word);
  Status finish();

 private:
  Status key(std::string_view key);
  ByteWriter& out_;
  bool started_ = false;
};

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
