#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// How an object or array lays out its items: on one line with `comma`
// between them, or one item a line indented two spaces a level. `colon`
// stands between a key and its value.
struct JsonLayout {
  std::string_view comma;
  std::string_view colon;
  bool lines = false;
};

// The reports' documents: one member a line.
inline constexpr JsonLayout kJsonLines{",", ": ", true};
// An object or array inside a line: {"a": 1, "b": 2}.
inline constexpr JsonLayout kJsonSpaced{", ", ": ", false};
// One-line documents without spaces: {"a":1,"b":2}.
inline constexpr JsonLayout kJsonCompact{",", ":", false};

// The one way reports write JSON: objects and arrays nest, each with its
// layout; a value is written after a key inside an object, or as the next
// item of an array. Strings go through writeJsonString, so any bytes give
// valid JSON. Every call returns the writer's error.
class JsonWriter {
 public:
  explicit JsonWriter(ByteWriter& out) : out_(out) {}

  Status openObject(const JsonLayout& layout = kJsonLines) { return open('{', layout); }
  Status openArray(const JsonLayout& layout = kJsonLines) { return open('[', layout); }
  // Closes the innermost object or array.
  Status close();
  // Closes the outermost one and ends the document with a line feed.
  Status finish();

  // The next member's key; its value follows.
  Status key(std::string_view name);

  Status number(uint64_t value);
  // A count written as a string: "42".
  Status quotedNumber(uint64_t value);
  Status boolean(bool value);
  Status null();
  // Any bytes, escaped as a JSON string.
  Status string(std::string_view bytes);
  // A program's own word (a state, a mode name), quoted as it is.
  Status word(std::string_view word);
  // A value `writeValue(ByteWriter&)` writes itself, already in JSON form.
  template <class WriteValue>
  Status value(WriteValue&& writeValue) {
    VEX_TRY(startValue());
    return writeValue(out_);
  }

  // A key and its value in one call.
  Status number(std::string_view name, uint64_t value) { return keyThen(name, &JsonWriter::number, value); }
  Status optionalNumber(std::string_view name, std::optional<uint64_t> value) {
    VEX_TRY(key(name));
    return value ? number(*value) : null();
  }
  Status quotedNumber(std::string_view name, uint64_t value) { return keyThen(name, &JsonWriter::quotedNumber, value); }
  Status boolean(std::string_view name, bool value) { return keyThen(name, &JsonWriter::boolean, value); }
  Status string(std::string_view name, std::string_view bytes) { return keyThen(name, &JsonWriter::string, bytes); }
  Status word(std::string_view name, std::string_view text) { return keyThen(name, &JsonWriter::word, text); }
  template <class WriteValue>
  Status member(std::string_view name, WriteValue&& writeValue) {
    VEX_TRY(key(name));
    return value(writeValue);
  }

 private:
  static constexpr size_t kMaxDepth = 8;
  struct Level {
    JsonLayout layout;
    char closer;
    uint32_t items;
  };

  Status open(char opener, const JsonLayout& layout);
  // Separates and indents the next item of the innermost container.
  Status startItem();
  // Before a value: an array's next item, or the value after a key.
  Status startValue();
  Status indent(size_t levels);
  template <class Value>
  Status keyThen(std::string_view name, Status (JsonWriter::*write)(Value), Value value) {
    VEX_TRY(key(name));
    return (this->*write)(value);
  }

  ByteWriter& out_;
  Level levels_[kMaxDepth];
  size_t depth_ = 0;
  bool afterKey_ = false;
};

}  // namespace vex
