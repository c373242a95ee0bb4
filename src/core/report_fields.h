#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace vex {

// A report is a list of fields, each with its key, its value and how that
// value is written in the two forms: the JSON document (one member a line,
// through JsonWriter) and the text form ("key: value" lines). The fields
// stand in the JSON order; a report whose text form orders them otherwise
// names its text order by key.

enum class FieldKind : uint8_t {
  Text,          // JSON string (escaped); text as it is
  TerminalText,  // JSON string (escaped); text with terminal controls escaped
  Word,          // a program's own word: quoted in JSON, as it is in text
  Number,        // a decimal
  QuotedNumber,  // a decimal, quoted in JSON
  Flag,          // true or false
  Null,          // null in both forms
  Custom,        // written by the field's own writers
};

// Which forms show a field.
enum class FieldForms : uint8_t { Both, JsonOnly, TextOnly };

// A value that writes itself: `json` after the member's key, `text` after
// "key: " (the line feed follows).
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

  // The same field, shown only in one form.
  ReportField jsonOnly() const {
    ReportField field = *this;
    field.forms = FieldForms::JsonOnly;
    return field;
  }
};

ReportField textField(std::string_view key, std::string_view bytes);
ReportField terminalTextField(std::string_view key, std::string_view bytes);
ReportField wordField(std::string_view key, std::string_view word);
ReportField numberField(std::string_view key, uint64_t value);
ReportField quotedNumberField(std::string_view key, uint64_t value);
ReportField flagField(std::string_view key, bool value);
ReportField nullField(std::string_view key);
// A number, or null when absent.
ReportField optionalNumberField(std::string_view key, std::optional<uint64_t> value);
ReportField customField(std::string_view key, CustomValue value);

// A name with its count, listed in a report as an object: {"name": 1} in
// JSON, {"name":1} in text.
struct NamedCount {
  std::string name;
  uint64_t count = 0;
};
ReportField countsField(std::string_view key, const std::vector<NamedCount>& counts);

// The fields' members (JSON order) into an open object of `json`.
Status writeFieldsJson(JsonWriter& json, std::span<const ReportField> fields);
// The fields' lines, in `textOrder` when one is given (keys missing from
// `fields` are skipped), else in the fields' order.
Status writeFieldsText(ByteWriter& out, std::span<const ReportField> fields,
                       std::span<const std::string_view> textOrder = {});

// A whole report: the JSON document with `json`, else the text lines.
Status writeReport(ByteWriter& out, bool json, std::span<const ReportField> fields,
                   std::span<const std::string_view> textOrder = {});

}  // namespace vex
