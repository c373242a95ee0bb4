#include "container/manifest_json.h"

#include <gtest/gtest.h>

#include "core/failure_detail.h"

namespace vex {
namespace {

TEST(ManifestJsonFragments, StringsAreEscapedOrRefused) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"a\t\"\x01", R"("a\t\"\u0001")"},
      {"\n\r\\/\x1f\x7f", "\"\\n\\r\\\\/\\u001f\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    BudgetBuffer out;
    ASSERT_TRUE(appendJsonString(out, c.input).ok()) << c.input;
    EXPECT_EQ(out.view(), c.expected);
  }
  clearFailureDetailForTesting();
  BudgetBuffer out;
  ASSERT_TRUE(out.append("{").ok());
  EXPECT_EQ(appendJsonString(out, "bad\xff").error(), ErrorCode::InvalidUtf8Path);
  EXPECT_EQ(out.view(), "{");
  EXPECT_EQ(failureDetailText(), "bad\xff");
  clearFailureDetailForTesting();
}

TEST(ManifestJsonFragments, NumberFragments) {
  BudgetBuffer out;
  ASSERT_TRUE(appendDecimal(out, 0).ok());
  ASSERT_TRUE(appendModeJson(out, 0600).ok());
  ASSERT_TRUE(appendMtimeJson(out, UINT64_MAX).ok());
  ASSERT_TRUE(appendFileSizeJson(out, 12).ok());
  ASSERT_TRUE(out.append("]").ok());
  // The solid counts fragment writes its first number bare and ends on an open "mode": key for the
  // caller to finish.
  ASSERT_TRUE(appendSolidCountsJson(out, 7, 1, 2).ok());
  EXPECT_EQ(out.view(),
            R"(0,"mode":384,"mtime_ns":18446744073709551615,"size":12,"chunks":[]7,"dir_count":1,"file_count":2,"mode":)");
  // Hex strings come out quoted and in lower case.
  EXPECT_EQ(TextPiece().add("x").addDecimal(42).addHexString("\x01\xab").view(), "x42\"01ab\"");
}

}  // namespace
}  // namespace vex
