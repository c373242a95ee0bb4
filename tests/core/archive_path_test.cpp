/*
 * Checks checkArchivePath on path shapes and length limits, turning its status into an error code.
 * Empty paths, leading or trailing slashes, doubled slashes, dot and dot-dot components, and an
 * embedded NUL are UnsafePath. Dots inside a name and bytes outside UTF-8 pass. A component may
 * hold 255 bytes, a path 1024 components and 4096 bytes. A path over a limit leaves a failure
 * detail of its first 256 bytes, marked truncated.
 */
#include "core/archive_path.h"

#include <gtest/gtest.h>

#include "core/failure_detail.h"

namespace vex {
namespace {

ErrorCode check(const std::string& path) {
  Status status = checkArchivePath(path);
  return status.ok() ? ErrorCode::None : status.error();
}

std::string components(size_t count) {
  std::string path = "a";
  for (size_t i = 1; i < count; ++i) path += "/a";
  return path;
}

TEST(ArchivePath, Shapes) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, which a plain char pointer would cut off.
  for (std::string path : {""s, "/a"s, "a/"s, "a//b"s, "./a"s, "a/."s, "a/../b"s, ".."s, "nul\0byte"s}) {
    EXPECT_EQ(check(path), ErrorCode::UnsafePath) << path;
  }
  for (std::string path : {".a"s, "..a"s, "a."s, "..."s, "a/b/c"s, "bad\xff"s}) {
    EXPECT_EQ(check(path), ErrorCode::None) << path;
  }
}

TEST(ArchivePath, Limits) {
  clearFailureDetailForTesting();
  EXPECT_EQ(check(std::string(255, 'x')), ErrorCode::None);
  EXPECT_EQ(check("d/" + std::string(256, 'x')), ErrorCode::PathTooLong);
  EXPECT_EQ(check(components(1024)), ErrorCode::None);
  EXPECT_EQ(check(components(1025)), ErrorCode::PathTooLong);
  std::string longest(240, 'x');
  for (int i = 1; i < 17; ++i) longest += "/" + std::string(240, 'x');
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_EQ(check(longest), ErrorCode::None);
  clearFailureDetailForTesting();
  EXPECT_EQ(check(longest + "z"), ErrorCode::PathTooLong);
  EXPECT_EQ(failureDetailText(), longest.substr(0, 256));
  EXPECT_TRUE(failureDetail().truncated);
  // The first bad component decides.
  EXPECT_EQ(check("./" + std::string(300, 'x')), ErrorCode::UnsafePath);
  // Here the over-long component comes first, so length is reported instead of the dot-dot.
  EXPECT_EQ(check(std::string(300, 'x') + "/.."), ErrorCode::PathTooLong);
  clearFailureDetailForTesting();
}

}  // namespace
}  // namespace vex
