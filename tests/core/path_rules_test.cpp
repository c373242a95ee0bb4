/*
 * Tests the path helpers. checkRelativePath and validatePattern refuse empty, absolute,
 * trailing-slash, doubled-slash, dot and invalid UTF-8 forms. matchGlob matches per component,
 * with ** spanning zero or more components and ? taking one UTF-8 character. matchesSelection
 * applies include and exclude sets to a path and its ancestors.
 */
#include "core/path_rules.h"

#include <gtest/gtest.h>

#include <string>


namespace vex {
namespace {

// Joins count copies with slashes, so (a, 3) gives a/a/a and a count of 0 gives an empty string.
std::string repeatComponents(const std::string& component, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + component;
  return path;
}

TEST(CheckRelativePath, RefusesShapesAndInvalidUtf8ButNotLength) {
  EXPECT_TRUE(checkRelativePath(std::string(5000, 'a')).ok());
  // Length alone is never refused, since 5000 bytes pass, but each of these shapes is, with dot
  // components refused at either end.
  for (std::string bad : {"", "/a", "a/", "a//b", "./a", "a/..", "a\xff"}) {
    EXPECT_EQ(checkRelativePath(bad).error(), ErrorCode::UnsafePath) << bad;
  }
}

TEST(ValidatePattern, AcceptsWholeComponentDoubleStarOnly) {
  for (std::string good : {"**", "a/**", "**/b", "*.txt", "?", "[x]", "a\\b"}) {
    EXPECT_TRUE(validatePattern(good).ok()) << good;
  }
  for (std::string bad : {"", "/a", "a/", "a//b", ".", "a/../b", "a**", "**b", "***", "a\xc3"}) {
    EXPECT_EQ(validatePattern(bad).error(), ErrorCode::PatternInvalid) << bad;
  }
}

TEST(MatchGlob, ComponentsStarsAndCharacters) {
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  } cases[] = {
      {"*.txt", "a.txt", true},        {"*.txt", "d/a.txt", false},     {"**/*.txt", "a.txt", true},
      {"**/*.txt", "d/a.txt", true},   {"**/*.txt", "d/e/a.txt", true}, {"a/**", "a", true},
      {"a/**", "a/b", true},           {"a/**", "a/b/c", true},         {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},     {"a/**/b", "a/x/y/c", false},    {"**", "x/y/z", true},
      {"a*", "a", true},               {"?", "\xc3\xa9", true},         {"?", "ab", false},
      {"a?c", "a\xc3\xa9" "c", true},  {"*", "a/b", false},             {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},      {"d", "d/", true},               {"[x]", "[x]", true},
      {"**/x/**/y", "a/x/b/x/c/y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGlob(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
}

TEST(MatchGlob, ManyDoubleStarsAgainstDeepPathsFinish) {
  // A hostile pattern must not take exponential time.
  std::string pattern = repeatComponents("**/a", 40) + "/b";
  // Forty ** components against a thousand components must finish quickly; only a final b
  // component decides the answer.
  std::string path = repeatComponents("a", 1000);
  EXPECT_FALSE(matchGlob(pattern, path));
  EXPECT_TRUE(matchGlob(pattern, path + "/b"));
  std::vector<std::string_view> patterns = {pattern};
  // No prefix of the path ends in b, so no prefix matches either.
  EXPECT_FALSE(matchesAnyPrefix(patterns, path));
}

TEST(MatchesSelection, AncestorsCountAndExclusionWins) {
  // Includes come first and excludes second; a pattern matching a path or any ancestor counts, so
  // docs selects docs/a/b but not docsx.
  PatternSet include{{"docs"}, {}};
  EXPECT_TRUE(matchesSelection(include, "docs"));
  EXPECT_TRUE(matchesSelection(include, "docs/a"));
  EXPECT_TRUE(matchesSelection(include, "docs/a/b"));
  EXPECT_FALSE(matchesSelection(include, "docsx"));

  PatternSet exclude{{}, {"*.log"}};
  EXPECT_FALSE(matchesSelection(exclude, "x.log"));
  EXPECT_FALSE(matchesSelection(exclude, "x.log/inner"));
  // *.log stays within one component, so d/x.log is not excluded.
  EXPECT_TRUE(matchesSelection(exclude, "d/x.log"));

  PatternSet both{{"src"}, {"src/tmp"}};
  EXPECT_TRUE(matchesSelection(both, "src/a"));
  EXPECT_FALSE(matchesSelection(both, "src/tmp/x"));
  // An empty set selects every path.
  EXPECT_TRUE(matchesSelection(PatternSet{}, "anything/at/all"));
}

}  // namespace
}  // namespace vex
