#include "core/report_fields.h"

#include "core/terminal_text.h"

namespace vex {
namespace {

ReportField field(std::string_view key, FieldKind kind, std::string_view text = {}, uint64_t number = 0) {
  ReportField made;
  made.key = key;
  made.kind = kind;
  made.text = text;
  made.number = number;
  return made;
}

Status writeValueJson(JsonWriter& json, const ReportField& field) {
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::TerminalText: return json.string(field.text);
    case FieldKind::Word: return json.word(field.text);
    case FieldKind::Number: return json.number(field.number);
    case FieldKind::QuotedNumber: return json.quotedNumber(field.number);
    case FieldKind::Flag: return json.boolean(field.number != 0);
    case FieldKind::Null: return json.null();
    case FieldKind::Custom: return field.custom.json(json, field.custom.data);
  }
  return {};
}

Status writeValueText(ByteWriter& out, const ReportField& field) {
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::Word: return out.write(field.text);
    case FieldKind::TerminalText: return writeTerminalText(out, field.text);
    case FieldKind::Number:
    case FieldKind::QuotedNumber: return out.writeDecimal(field.number);
    case FieldKind::Flag: return out.write(field.number != 0 ? "true" : "false");
    case FieldKind::Null: return out.write("null");
    case FieldKind::Custom: return field.custom.text(out, field.custom.data);
  }
  return {};
}

Status writeLine(ByteWriter& out, const ReportField& field) {
  VEX_TRY(out.write(field.key));
  VEX_TRY(out.write(": "));
  VEX_TRY(writeValueText(out, field));
  return out.writeByte('\n');
}

Status writeCountsJson(JsonWriter& json, const void* data) {
  VEX_TRY(json.openObject(kJsonSpaced));
  for (const NamedCount& count : *static_cast<const std::vector<NamedCount>*>(data)) {
    VEX_TRY(json.number(count.name, count.count));
  }
  return json.close();
}

Status writeCountsText(ByteWriter& out, const void* data) {
  const auto& counts = *static_cast<const std::vector<NamedCount>*>(data);
  VEX_TRY(out.writeByte('{'));
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) VEX_TRY(out.write(", "));
    VEX_TRY(out.writeByte('"'));
    VEX_TRY(writeTerminalText(out, counts[i].name));
    VEX_TRY(out.write("\":"));
    VEX_TRY(out.writeDecimal(counts[i].count));
  }
  return out.writeByte('}');
}

}  // namespace

ReportField textField(std::string_view key, std::string_view bytes) { return field(key, FieldKind::Text, bytes); }
ReportField terminalTextField(std::string_view key, std::string_view bytes) {
  return field(key, FieldKind::TerminalText, bytes);
}
ReportField wordField(std::string_view key, std::string_view word) { return field(key, FieldKind::Word, word); }
ReportField numberField(std::string_view key, uint64_t value) { return field(key, FieldKind::Number, {}, value); }
ReportField quotedNumberField(std::string_view key, uint64_t value) {
  return field(key, FieldKind::QuotedNumber, {}, value);
}
ReportField flagField(std::string_view key, bool value) { return field(key, FieldKind::Flag, {}, value ? 1 : 0); }
ReportField nullField(std::string_view key) { return field(key, FieldKind::Null); }
ReportField optionalNumberField(std::string_view key, std::optional<uint64_t> value) {
  return value ? numberField(key, *value) : nullField(key);
}
ReportField customField(std::string_view key, CustomValue value) {
  ReportField made = field(key, FieldKind::Custom);
  made.custom = value;
  return made;
}

ReportField countsField(std::string_view key, const std::vector<NamedCount>& counts) {
  return customField(key, {writeCountsJson, writeCountsText, &counts});
}

Status writeFieldsJson(JsonWriter& json, std::span<const ReportField> fields) {
  for (const ReportField& field : fields) {
    if (field.forms == FieldForms::TextOnly) continue;
    VEX_TRY(json.key(field.key));
    VEX_TRY(writeValueJson(json, field));
  }
  return {};
}

Status writeFieldsText(ByteWriter& out, std::span<const ReportField> fields,
                       std::span<const std::string_view> textOrder) {
  if (textOrder.empty()) {
    for (const ReportField& field : fields) {
      if (field.forms != FieldForms::JsonOnly) VEX_TRY(writeLine(out, field));
    }
    return {};
  }
  for (std::string_view key : textOrder) {
    for (const ReportField& field : fields) {
      if (field.key == key && field.forms != FieldForms::JsonOnly) VEX_TRY(writeLine(out, field));
    }
  }
  return {};
}

Status writeReport(ByteWriter& out, bool json, std::span<const ReportField> fields,
                   std::span<const std::string_view> textOrder) {
  if (!json) return writeFieldsText(out, fields, textOrder);
  JsonWriter writer(out);
  VEX_TRY(writer.openObject());
  VEX_TRY(writeFieldsJson(writer, fields));
  return writer.finish();
}

}  // namespace vex
