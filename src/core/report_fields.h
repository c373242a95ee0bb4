#pragma once
#include <cstdint>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/commit_states.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace vex {

// A report is a list of fields, each with its key, its value and how that
// value is written in the two forms: the JSON document (through JsonWriter,
// one member a line unless the report asks for another layout) and the text
// form ("key: value" lines). The fields stand in the JSON order; a report
// whose text form orders them otherwise names its text order by key. Texts
// are escaped for a terminal in the text form (core/terminal_text.h), so a
// path or a name stays on its line and reads back one way.
//
// Objects and arrays nest: in JSON they are written in their own layout; in
// the text form an array is "[a, b]" on its field's line and an object's
// members become lines of their own keyed "object.member", unless the field
// carries a text value of its own.

enum class FieldKind : uint8_t {
  Text,          // JSON string (escaped); text escaped for a terminal
  Word,          // a program's own word: quoted in JSON, as it is in text
  Number,        // a decimal
  QuotedNumber,  // a decimal, quoted in JSON
  Flag,          // true or false
  Null,          // null in both forms
  QuotedText,    // JSON string (escaped); text quoted and escaped for a terminal
  Hex,           // the bytes in lower-case hexadecimal, quoted in JSON
  Object,        // the members
  Array,         // the items (their keys are not written)
  Custom,        // written by the field's own writers
};

// Which forms show a field.
enum class FieldForms : uint8_t { Both, JsonOnly, TextOnly };

// A value that writes itself: `json` after the member's key, `text` after
// "key: " (the line feed follows). A text line without a key is written
// whole by `text`.
struct CustomValue {
  Status (*json)(JsonWriter&, const void*) = nullptr;
  Status (*text)(ByteWriter&, const void*) = nullptr;
  const void* data = nullptr;
};

struct ReportField {
  std::string_view key;
  FieldKind kind = FieldKind::Null;
  std::string_view text;
  uint64_t number = 0;
  FieldForms forms = FieldForms::Both;
  CustomValue custom;
  std::span<const ReportField> members;  // an object's members, an array's items
  const JsonLayout* layout = nullptr;    // an object's or array's JSON layout
  std::string_view textKey;              // the text form's key, when it is not `key`
  std::optional<std::string_view> textValue;  // the text form's value, when it is not the JSON one

  // The same field, shown only in one form.
  ReportField jsonOnly() const { return shownIn(FieldForms::JsonOnly); }
  ReportField textOnly() const { return shownIn(FieldForms::TextOnly); }
  // The same field under another key in the text form.
  ReportField withTextKey(std::string_view name) const {
    ReportField field = *this;
    field.textKey = name;
    return field;
  }
  // The same field with another value in the text form.
  ReportField withTextValue(std::string_view value) const {
    ReportField field = *this;
    field.textValue = value;
    return field;
  }

 private:
  ReportField shownIn(FieldForms shown) const {
    ReportField field = *this;
    field.forms = shown;
    return field;
  }
};

ReportField textField(std::string_view key, std::string_view bytes);
ReportField wordField(std::string_view key, std::string_view word);
ReportField numberField(std::string_view key, uint64_t value);
ReportField quotedNumberField(std::string_view key, uint64_t value);
ReportField flagField(std::string_view key, bool value);
ReportField nullField(std::string_view key);
// A number, or null when absent.
ReportField optionalNumberField(std::string_view key, std::optional<uint64_t> value);
// A quoted number, or null when absent.
ReportField optionalQuotedNumberField(std::string_view key, std::optional<uint64_t> value);
ReportField customField(std::string_view key, CustomValue value);
ReportField quotedTextField(std::string_view key, std::string_view bytes);
ReportField hexField(std::string_view key, std::string_view bytes);
ReportField objectField(std::string_view key, std::span<const ReportField> members,
                        const JsonLayout& layout = kJsonLines);
ReportField arrayField(std::string_view key, std::span<const ReportField> items,
                       const JsonLayout& layout = kJsonSpaced);
// A text line of the text form only, written whole by `text`.
ReportField textLineField(Status (*text)(ByteWriter&, const void*), const void* data);

// The three commit states: publication_state, cleanup_state, durability_state.
std::array<ReportField, 3> commitStateFields(const CommitStates& states);

// A name with its count, listed in a report as an object: {"name": 1} in
// JSON, {"name":1} in text.
struct NamedCount {
  std::string name;
  uint64_t count = 0;
};
ReportField countsField(std::string_view key, const std::vector<NamedCount>& counts);

// The fields of `from` named by `keys`, in the order of `keys`, appended to
// `into`: a report that shows some fields of another report takes them
// from that report's description.
void appendPicked(std::vector<ReportField>& into, std::span<const ReportField> from,
                  std::span<const std::string_view> keys);

// An object inside a text line: {"key":value} with `comma` between members,
// texts quoted with terminal controls escaped.
Status writeInlineObjectText(ByteWriter& out, std::span<const ReportField> members, std::string_view comma);
// The same object as a JSON value in `layout`.
Status writeObjectJson(JsonWriter& json, std::span<const ReportField> members, const JsonLayout& layout);

// The fields' members (JSON order) into an open object of `json`.
Status writeFieldsJson(JsonWriter& json, std::span<const ReportField> fields);
// The fields' lines, in `textOrder` when one is given (keys missing from
// `fields` are skipped; an object's members are ordered by their dotted
// keys), else in the fields' order. `indent` stands before every line.
Status writeFieldsText(ByteWriter& out, std::span<const ReportField> fields,
                       std::span<const std::string_view> textOrder = {}, std::string_view indent = {});

// A whole JSON document of the fields, its outer object in `layout`.
Status writeJsonReport(ByteWriter& out, std::span<const ReportField> fields, const JsonLayout& layout = kJsonLines);

// A whole report: the JSON document with `json`, else the text lines.
Status writeReport(ByteWriter& out, bool json, std::span<const ReportField> fields,
                   std::span<const std::string_view> textOrder = {});

}  // namespace vex
