#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// The unpack reports' JSON form: "{", one member a line indented by two
// spaces, "," between members, "}" and a line feed. Every call returns the
// writer's error.
class JsonReportFields {
 public:
  explicit JsonReportFields(ByteWriter& out) : out_(out) {}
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
  Status number(std::string_view key, uint64_t value);
  Status flag(std::string_view key, bool value);
  Status text(std::string_view key, std::string_view bytes);

 private:
  ByteWriter& out_;
};

}  // namespace vex
