#include "core/json_string.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

// Fails the test if the write fails, then returns the quoted text.
std::string json(std::string_view bytes) {
  StringWriter out;
  EXPECT_TRUE(writeJsonString(out, bytes).ok());
  return out.text();
}

TEST(WriteJsonString, EscapesControlQuotesAndInvalidUtf8) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", "\"\""},
      {"a\xC3\xA9", "\"a\xC3\xA9\""},
      {"a\xE9", "\"a\\udce9\""},
      {"\xC0\xAF", "\"\\udcc0\\udcaf\""},
      {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x82", "\"\\udce2\\udc82\""},
      {"\x7F !", "\"\x7F !\""},
      {"\x1F", "\"\\u001f\""},
      {"\x08\x0C", "\"\\u0008\\u000c\""},
      {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vex
