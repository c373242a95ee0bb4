// One list of fields gives both forms of a report: every kind of value in
// each form, members shown in one form only, and a text order of its own.
#include <gtest/gtest.h>

#include <array>

#include "core/report_fields.h"

namespace vex {
namespace {

// A key holding a quote shows that count keys are escaped in both forms.
const std::vector<NamedCount> kCounts = {{"acl", 2}, {"x\"y", 1}};

// One field of each kind; schema is JSON-only, so the text form omits it.
std::vector<ReportField> sampleFields() {
  return {
      textField("path", "a\"b\x01"),
      textField("name", "n\\\x1b"),
      wordField("state", "committed"),
      numberField("size", 12),
      quotedNumberField("total", 3),
      flagField("ok", true),
      optionalNumberField("links", std::nullopt),
      countsField("modes", kCounts),
      wordField("schema", "s.v1").jsonOnly(),
  };
}

TEST(ReportFields, OneDescriptionGivesBothForms) {
  StringWriter json;
  ASSERT_TRUE(writeReport(json, true, sampleFields()).ok());
  EXPECT_EQ(json.text(),
            "{\n"
            "  \"path\": \"a\\\"b\\u0001\",\n"
            "  \"name\": \"n\\\\\\u001b\",\n"
            "  \"state\": \"committed\",\n"
            "  \"size\": 12,\n"
            "  \"total\": \"3\",\n"
            "  \"ok\": true,\n"
            "  \"links\": null,\n"
            "  \"modes\": {\"acl\": 2, \"x\\\"y\": 1},\n"
            "  \"schema\": \"s.v1\"\n"
            "}\n");

  StringWriter text;
  ASSERT_TRUE(writeReport(text, false, sampleFields()).ok());
  // Text form: values are unquoted, with control bytes as \xNN and backslashes doubled. The quoted
  // number loses its quotes, and counts keep a JSON-like form with no space after each colon.
  EXPECT_EQ(text.text(),
            "path: a\"b\\x01\n"
            "name: n\\\\\\x1b\n"
            "state: committed\n"
            "size: 12\n"
            "total: 3\n"
            "ok: true\n"
            "links: null\n"
            "modes: {\"acl\":2, \"x\\\"y\":1}\n");
}

TEST(ReportFields, TheTextFormFollowsItsOwnOrderAndSkipsAbsentKeys) {
  // Keys are written in this order; absent keys and the JSON-only schema are skipped, and unlisted
  // fields are left out.
  const std::string_view order[] = {"ok", "absent", "schema", "size", "path"};
  StringWriter text;
  ASSERT_TRUE(writeReport(text, false, sampleFields(), order).ok());
  EXPECT_EQ(text.text(), "ok: true\nsize: 12\npath: a\"b\\x01\n");
}

TEST(ReportFields, PickedFieldsFollowTheKeysAndSkipAbsentOnes) {
  // Picked fields are appended after the existing ones in key order; a repeated key adds its field
  // twice, and an absent key adds nothing.
  const std::string_view keys[] = {"ok", "absent", "size", "ok"};
  std::vector<ReportField> picked = {wordField("first", "f")};
  appendPicked(picked, sampleFields(), keys);
  StringWriter text;
  ASSERT_TRUE(writeReport(text, false, picked).ok());
  EXPECT_EQ(text.text(), "first: f\nok: true\nsize: 12\nok: true\n");
}

// Text-line writer that gets the data pointer given to textLineField and writes tail followed by
// the pointed-to string view.
Status writeTail(ByteWriter& out, const void* data) {
  VEX_TRY(out.write("tail "));
  return out.write(*static_cast<const std::string_view*>(data));
}

// Objects spread into dotted lines in the text form unless they carry a
// text value; arrays stay on their line; keys and values of the text form
// may differ from the JSON ones.
TEST(ReportFields, NestedObjectsAndArraysInBothForms) {
  // Array elements carry empty keys.
  const std::array<ReportField, 2> items = {numberField({}, 1), wordField({}, "b")};
  const ReportField small[] = {numberField("min", 1), flagField("even", true)};
  const std::string_view tail = "end";
  // In the text form, range prints 1..2 instead of dotted members, schema appears under a
  // different key, and hidden appears in JSON only.
  const ReportField inner[] = {
      arrayField("list", items),
      objectField("range", small, kJsonSpaced).withTextValue("1..2"),
      wordField("schema", "x.v1").withTextKey("other.schema"),
      nullField("hidden").jsonOnly(),
  };
  const ReportField fields[] = {
      objectField("outer", inner),
      quotedTextField("path", "a\"b\n"),
      hexField("raw", "\xff\x01"),
      textLineField(writeTail, &tail),
  };
  StringWriter json;
  ASSERT_TRUE(writeJsonReport(json, fields).ok());
  // The text line adds nothing to JSON, and kJsonSpaced keeps range on one line with a space after
  // each colon and comma.
  EXPECT_EQ(json.text(),
            "{\n"
            "  \"outer\": {\n"
            "    \"list\": [1, \"b\"],\n"
            "    \"range\": {\"min\": 1, \"even\": true},\n"
            "    \"schema\": \"x.v1\",\n"
            "    \"hidden\": null\n"
            "  },\n"
            "  \"path\": \"a\\\"b\\n\",\n"
            "  \"raw\": \"ff01\"\n"
            "}\n");
  StringWriter compact;
  // kJsonCompact on the fields and on the report drops every space and newline except the final
  // one.
  const ReportField flat[] = {objectField("o", small, kJsonCompact), arrayField("a", items, kJsonCompact)};
  ASSERT_TRUE(writeJsonReport(compact, flat, kJsonCompact).ok());
  EXPECT_EQ(compact.text(), "{\"o\":{\"min\":1,\"even\":true},\"a\":[1,\"b\"]}\n");

  StringWriter text;
  // The text form flattens outer into dotted keys and quotes quotedTextField with \x0a for the
  // newline. It writes hexField as lower-case hex and puts the prefix before every line, the text
  // line included.
  ASSERT_TRUE(writeFieldsText(text, fields, {}, "  ").ok());
  EXPECT_EQ(text.text(),
            "  outer.list: [1, b]\n"
            "  outer.range: 1..2\n"
            "  other.schema: x.v1\n"
            "  path: \"a\\\"b\\x0a\"\n"
            "  raw: ff01\n"
            "  tail end\n");
  // The order is matched against text keys, so other.schema and outer.list are found, and lines
  // follow this order.
  const std::string_view order[] = {"raw", "other.schema", "outer.list"};
  StringWriter ordered;
  ASSERT_TRUE(writeFieldsText(ordered, fields, order).ok());
  EXPECT_EQ(ordered.text(), "raw: ff01\nother.schema: x.v1\nouter.list: [1, b]\n");
}

}  // namespace
}  // namespace vex
