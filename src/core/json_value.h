#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/arena.h"
#include "core/result.h"

namespace vex {

enum class JsonKind : uint8_t { Null, Boolean, Integer, Float, NumberText, String, Array, Object };

struct JsonMember;

// One node of a parsed JSON tree (16 bytes). Strings, arrays and objects
// point into the arena of their JsonDocument; objects keep their members in
// the order of the text.
class JsonValue {
 public:
  JsonValue() : kind_(JsonKind::Null), boolean_(false), length_(0), integer_(0) {}

  JsonKind kind() const { return kind_; }
  bool isObject() const { return kind_ == JsonKind::Object; }
  bool isArray() const { return kind_ == JsonKind::Array; }
  bool isString() const { return kind_ == JsonKind::String; }

  // Each accessor is meaningful only for its kind.
  bool boolean() const { return boolean_; }
  int64_t integer() const { return integer_; }
  double number() const { return number_; }
  // The content of a String, or the literal of a NumberText (an integer
  // outside the signed 64-bit range, or a float that is not finite).
  std::string_view text() const { return std::string_view(chars_, length_); }
  std::span<const JsonValue> items() const { return std::span<const JsonValue>(items_, length_); }
  std::span<const JsonMember> members() const;

  // The member named `key` of an object; null when absent or not an object.
  const JsonValue* find(std::string_view key) const;

 private:
  friend class JsonParser;
  JsonKind kind_;
  bool boolean_;
  uint32_t length_;
  union {
    int64_t integer_;
    double number_;
    const char* chars_;
    const JsonValue* items_;
    const JsonMember* members_;
  };
};

// An object key, stored once per document however often it appears: its
// length, then its bytes.
struct JsonKey {
  uint32_t length;
  std::string_view text() const { return std::string_view(reinterpret_cast<const char*>(this + 1), length); }
};

// One member of an object (24 bytes).
struct JsonMember {
  const JsonKey* keyRecord;
  JsonValue value;
  std::string_view key() const { return keyRecord->text(); }
};

inline std::span<const JsonMember> JsonValue::members() const {
  return std::span<const JsonMember>(members_, length_);
}

// A parsed tree with the arena that owns all of it.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(Arena arena, JsonValue root) : arena_(std::move(arena)), root_(root) {}
  const JsonValue& root() const { return root_; }
  uint64_t arenaBytes() const { return arena_.reservedBytes(); }

 private:
  Arena arena_;
  JsonValue root_;
};

// The longest text parseJson takes.
inline constexpr uint64_t kJsonTextLimit = UINT32_MAX;

// What a reader that skips part of the text asks of parseJson.
struct JsonReadOptions {
  // The value of every member with this key, at any depth, is checked
  // exactly as any other value but kept hollow: it keeps its kind, with no
  // items, members or characters (numbers still have their value, except
  // those kept as text). For readers that never look at such members and
  // should not pay for them.
  std::optional<std::string_view> hollowKey;
  // About how many bytes the tree will take, when the caller can tell and
  // can afford them at once: the tree then starts in one block that large.
  size_t expectedTreeBytes = 0;
};

// Parses exactly one JSON value (RFC 8259; strings must be valid UTF-8 and
// keys unique within their object) followed by nothing but whitespace.
// Nesting is not limited beyond the text. Integers that fit in a signed
// 64-bit number become Integer, other integers keep their text; "-0" and
// literals with a fraction or exponent become Float, or keep their text when
// not finite.
// Result: the document; nullopt when the text is not such JSON; OutOfMemory
// when the source refuses memory; InputTooLong for texts longer than
// kJsonTextLimit.
Result<std::optional<JsonDocument>> parseJson(std::string_view text, BlockSource source = heapBlockSource(),
                                              const JsonReadOptions& options = {});

}  // namespace vex
