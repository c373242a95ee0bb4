/*
 * Turns a list of ReportField values into either a JSON object or "key: value" text lines. Each
 * field carries a kind and a key, plus borrowed text, a number, members or callbacks.
 * writeValueJson and writeValueText switch on the kind, and objects and arrays recurse through
 * their members. In the text form, writeLines flattens nested objects into dotted keys, keeping
 * the enclosing keys on a fixed Parents stack, and an optional textOrder list picks and orders the
 * lines. Fields marked JsonOnly are skipped by the text form, and fields marked TextOnly by the
 * JSON form.
 */
#include "core/report_fields.h"

#include "core/terminal_text.h"

namespace vex {
namespace {

// Fields borrow the key and text views; the bytes behind them must outlive the field.
ReportField field(std::string_view key, FieldKind kind, std::string_view text = {}, uint64_t number = 0) {
  ReportField made;
  made.key = key;
  made.kind = kind;
  made.text = text;
  made.number = number;
  return made;
}

ReportField nested(std::string_view key, FieldKind kind, std::span<const ReportField> members,
                   const JsonLayout& layout) {
  ReportField made = field(key, kind);
  made.members = members;
  // Kept as a pointer, so the layout must outlive the field; the Object and Array writers
  // dereference it without a check.
  made.layout = &layout;
  return made;
}

Status writeValueJson(JsonWriter& json, const ReportField& field) {
  switch (field.kind) {
    case FieldKind::Text:
    // Both text kinds become JSON strings; they differ only in the text form.
    case FieldKind::QuotedText: return json.string(field.text);
    case FieldKind::Word: return json.word(field.text);
    case FieldKind::Number: return json.number(field.number);
    case FieldKind::QuotedNumber: return json.quotedNumber(field.number);
    case FieldKind::Flag: return json.boolean(field.number != 0);
    case FieldKind::Null: return json.null();
    case FieldKind::Hex:
      // The text bytes are written as hex digits inside quotes, through the raw byte writer.
      return json.value([&](ByteWriter& out) -> Status {
        VEX_TRY(out.writeByte('"'));
        VEX_TRY(out.writeHex(field.text));
        return out.writeByte('"');
      });
    case FieldKind::Object: return writeObjectJson(json, field.members, *field.layout);
    case FieldKind::Array:
      VEX_TRY(json.openArray(*field.layout));
      for (const ReportField& item : field.members) VEX_TRY(writeValueJson(json, item));
      return json.close();
    case FieldKind::Custom: return field.custom.json(json, field.custom.data);
  }
  // Only a kind outside the enum gets here, and then nothing is written.
  return {};
}

Status writeValueText(ByteWriter& out, const ReportField& field) {
  // A preset text value overrides the kind in the text form, and it also keeps an Object from
  // being spread into lines.
  if (field.textValue) return out.write(*field.textValue);
  switch (field.kind) {
    case FieldKind::Text: return writeTerminalText(out, field.text);
    case FieldKind::Word: return out.write(field.text);
    case FieldKind::Number:
    case FieldKind::QuotedNumber: return out.writeDecimal(field.number);
    case FieldKind::Flag: return out.write(field.number != 0 ? "true" : "false");
    case FieldKind::Null: return out.write("null");
    case FieldKind::QuotedText: return writeQuotedTerminalText(out, field.text);
    case FieldKind::Hex: return out.writeHex(field.text);
    case FieldKind::Object: return {};  // its members stand on lines of their own
    case FieldKind::Array:
      VEX_TRY(out.writeByte('['));
      for (size_t i = 0; i < field.members.size(); ++i) {
        // Items are joined by ", " inside brackets, each written by this same function, so nested
        // arrays recurse.
        if (i > 0) VEX_TRY(out.write(", "));
        VEX_TRY(writeValueText(out, field.members[i]));
      }
      return out.writeByte(']');
    case FieldKind::Custom: return field.custom.text(out, field.custom.data);
  }
  return {};
}

// The keys of the objects around a text line, outermost first. Reports nest
// a few levels at most; the text form allocates nothing.
struct Parents {
  // At this depth writeLines stops spreading objects and passes them to writeLine as single lines.
  static constexpr size_t kMaxDepth = 8;
  std::string_view keys[kMaxDepth];
  size_t depth = 0;
};

bool spreadsIntoLines(const ReportField& field) { return field.kind == FieldKind::Object && !field.textValue; }

// Whether the line's key, the text key or the parents' keys and its own
// joined by dots, is `wanted`.
bool lineKeyIs(const Parents& parents, const ReportField& field, std::string_view wanted) {
  // A text key replaces the whole dotted key, the parents' keys included.
  if (!field.textKey.empty()) return field.textKey == wanted;
  // Each parent must match as a prefix followed by a dot: with parents a and b and key c, "a.b.c"
  // loses "a." and then "b.", leaving "c", which matches.
  for (size_t i = 0; i < parents.depth; ++i) {
    std::string_view parent = parents.keys[i];
    if (wanted.substr(0, parent.size()) != parent || wanted.substr(parent.size(), 1) != ".") return false;
    wanted.remove_prefix(parent.size() + 1);
  }
  return wanted == field.key;
}

Status writeLine(ByteWriter& out, std::string_view indent, const Parents& parents, const ReportField& field) {
  VEX_TRY(out.write(indent));
  // A field with neither key prints its value alone, as the lines made by textLineField do.
  if (field.key.empty() && field.textKey.empty()) {
    VEX_TRY(writeValueText(out, field));
    return out.writeByte('\n');
  }
  if (field.textKey.empty()) {
    for (size_t i = 0; i < parents.depth; ++i) {
      VEX_TRY(out.write(parents.keys[i]));
      VEX_TRY(out.writeByte('.'));
    }
    VEX_TRY(out.write(field.key));
  } else {
    VEX_TRY(out.write(field.textKey));
  }
  VEX_TRY(out.write(": "));
  VEX_TRY(writeValueText(out, field));
  return out.writeByte('\n');
}

// Writes the lines of `fields` in their order, or only the one keyed
// `wanted` when it is given.
Status writeLines(ByteWriter& out, std::string_view indent, Parents& parents, std::span<const ReportField> fields,
                  std::optional<std::string_view> wanted) {
  for (const ReportField& field : fields) {
    if (field.forms == FieldForms::JsonOnly) continue;
    // An object spreads into its members' lines, with its key pushed as a parent; when looking for
    // `wanted`, the whole tree is walked and only the matching line is written.
    if (spreadsIntoLines(field) && parents.depth < Parents::kMaxDepth) {
      parents.keys[parents.depth++] = field.key;
      Status written = writeLines(out, indent, parents, field.members, wanted);
      // The depth is restored before the status is checked, so the shared stack stays balanced
      // even when a nested write fails.
      --parents.depth;
      VEX_TRY(written);
    } else if (!wanted || lineKeyIs(parents, field, *wanted)) {
      VEX_TRY(writeLine(out, indent, parents, field));
    }
  }
  return {};
}

// `data` must point at a std::vector<NamedCount>; the fields borrow its names.
std::vector<ReportField> countFields(const void* data) {
  std::vector<ReportField> fields;
  for (const NamedCount& count : *static_cast<const std::vector<NamedCount>*>(data)) {
    fields.push_back(numberField(count.name, count.count));
  }
  return fields;
}

Status writeCountsJson(JsonWriter& json, const void* data) {
  return writeObjectJson(json, countFields(data), kJsonSpaced);
}

// In text, the counts stay on one line as an inline object, with items separated by ", ".
Status writeCountsText(ByteWriter& out, const void* data) { return writeInlineObjectText(out, countFields(data), ", "); }

Status writeInlineValueText(ByteWriter& out, const ReportField& field) {
  switch (field.kind) {
    case FieldKind::Text:
    case FieldKind::Word:
    // Text-like kinds are quoted inline; numbers and the other kinds are written as they would be
    // on a line of their own.
    case FieldKind::QuotedText: return writeQuotedTerminalText(out, field.text);
    default: return writeValueText(out, field);
  }
}

}  // namespace

ReportField textField(std::string_view key, std::string_view bytes) { return field(key, FieldKind::Text, bytes); }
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
ReportField optionalQuotedNumberField(std::string_view key, std::optional<uint64_t> value) {
  return value ? quotedNumberField(key, *value) : nullField(key);
}
ReportField customField(std::string_view key, CustomValue value) {
  ReportField made = field(key, FieldKind::Custom);
  made.custom = value;
  return made;
}
ReportField quotedTextField(std::string_view key, std::string_view bytes) {
  return field(key, FieldKind::QuotedText, bytes);
}
ReportField hexField(std::string_view key, std::string_view bytes) { return field(key, FieldKind::Hex, bytes); }
ReportField objectField(std::string_view key, std::span<const ReportField> members, const JsonLayout& layout) {
  return nested(key, FieldKind::Object, members, layout);
}
ReportField arrayField(std::string_view key, std::span<const ReportField> items, const JsonLayout& layout) {
  return nested(key, FieldKind::Array, items, layout);
}
// The key is empty, so writeLine prints only what `text` writes; the JSON callback is null.
ReportField textLineField(Status (*text)(ByteWriter&, const void*), const void* data) {
  return customField({}, {nullptr, text, data}).textOnly();
}

std::array<ReportField, 3> commitStateFields(const CommitStates& states) {
  return {
      wordField("publication_state", publicationWord(states.publication)),
      wordField("cleanup_state", cleanupWord(states.cleanup)),
      wordField("durability_state", durabilityWord(states.durability)),
  };
}

// The vector is held by pointer, so it must outlive the field and every write of it.
ReportField countsField(std::string_view key, const std::vector<NamedCount>& counts) {
  return customField(key, {writeCountsJson, writeCountsText, &counts});
}

void appendPicked(std::vector<ReportField>& into, std::span<const ReportField> from,
                  std::span<const std::string_view> keys) {
  // The output follows the order of `keys`; a key matched by several fields adds each of them, and
  // a key with no match adds nothing.
  for (std::string_view key : keys) {
    for (const ReportField& field : from) {
      if (field.key == key) into.push_back(field);
    }
  }
}

Status writeInlineObjectText(ByteWriter& out, std::span<const ReportField> members, std::string_view comma) {
  VEX_TRY(out.writeByte('{'));
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) VEX_TRY(out.write(comma));
    // Keys are quoted like values, and no space follows the colon.
    VEX_TRY(writeQuotedTerminalText(out, members[i].key));
    VEX_TRY(out.writeByte(':'));
    VEX_TRY(writeInlineValueText(out, members[i]));
  }
  return out.writeByte('}');
}

Status writeObjectJson(JsonWriter& json, std::span<const ReportField> members, const JsonLayout& layout) {
  VEX_TRY(json.openObject(layout));
  VEX_TRY(writeFieldsJson(json, members));
  return json.close();
}

// Writes key and value pairs only; the caller must already have opened the object they go into.
Status writeFieldsJson(JsonWriter& json, std::span<const ReportField> fields) {
  for (const ReportField& field : fields) {
    if (field.forms == FieldForms::TextOnly) continue;
    VEX_TRY(json.key(field.key));
    VEX_TRY(writeValueJson(json, field));
  }
  return {};
}

// Without textOrder, every line comes out in field order. With it, each key gets one pass over the
// whole tree, so lines follow textOrder and fields it does not name are left out.
Status writeFieldsText(ByteWriter& out, std::span<const ReportField> fields,
                       std::span<const std::string_view> textOrder, std::string_view indent) {
  Parents parents;
  if (textOrder.empty()) return writeLines(out, indent, parents, fields, std::nullopt);
  for (std::string_view key : textOrder) VEX_TRY(writeLines(out, indent, parents, fields, key));
  return {};
}

// Unlike writeObjectJson, no close() follows the fields; the result is that of writer.finish().
Status writeJsonReport(ByteWriter& out, std::span<const ReportField> fields, const JsonLayout& layout) {
  JsonWriter writer(out);
  VEX_TRY(writer.openObject(layout));
  VEX_TRY(writeFieldsJson(writer, fields));
  return writer.finish();
}

Status writeReport(ByteWriter& out, bool json, std::span<const ReportField> fields,
                   std::span<const std::string_view> textOrder) {
  // The remaining arguments of the JSON and text writers come from their defaults.
  return json ? writeJsonReport(out, fields) : writeFieldsText(out, fields, textOrder);
}

}  // namespace vex
