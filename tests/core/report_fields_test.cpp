// One list of fields gives both forms of a report: every kind of value in
// each form, members shown in one form only, and a text order of its own.
#include <gtest/gtest.h>

#include "core/report_fields.h"

namespace vex {
namespace {

const std::vector<NamedCount> kCounts = {{"acl", 2}, {"x\"y", 1}};

std::vector<ReportField> sampleFields() {
  return {
      textField("path", "a\"b\x01"),
      terminalTextField("name", "n\x1b"),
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
            "  \"name\": \"n\\u001b\",\n"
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
  EXPECT_EQ(text.text(),
            "path: a\"b\x01\n"
            "name: n\\x1b\n"
            "state: committed\n"
            "size: 12\n"
            "total: 3\n"
            "ok: true\n"
            "links: null\n"
            "modes: {\"acl\":2, \"x\"y\":1}\n");
}

TEST(ReportFields, TheTextFormFollowsItsOwnOrderAndSkipsAbsentKeys) {
  const std::string_view order[] = {"ok", "absent", "schema", "size", "path"};
  StringWriter text;
  ASSERT_TRUE(writeReport(text, false, sampleFields(), order).ok());
  EXPECT_EQ(text.text(), "ok: true\nsize: 12\npath: a\"b\x01\n");
}

}  // namespace
}  // namespace vex
