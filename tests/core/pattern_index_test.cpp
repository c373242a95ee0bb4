// The pattern index must give the plain matcher's answers for every pattern
// list and every path, whatever the bytes; and it must never rule out a
// subtree that some pattern could still reach.

#include "core/pattern_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vex {
namespace {

using Views = std::vector<std::string_view>;

Views viewsOf(const std::vector<std::string>& strings) { return Views(strings.begin(), strings.end()); }

bool plainMatchesPath(const Views& patterns, std::string_view path) {
  for (std::string_view pattern : patterns) {
    if (matchGlob(pattern, path)) return true;
  }
  return false;
}

// Compares the index with the plain matcher on one path.
void expectSameAnswers(const PatternIndex& index, const Views& patterns, const std::string& path) {
  EXPECT_EQ(index.matchesPath(path), plainMatchesPath(patterns, path)) << "path " << testing::PrintToString(path);
  EXPECT_EQ(index.matchesPathOrAncestor(path), matchesAnyPrefix(patterns, path))
      << "path " << testing::PrintToString(path);
}

// A descendant that some pattern matches means its ancestors may lead to a
// match. Only paths of non-empty components have descendants to walk.
void expectBelowIsSound(const PatternIndex& index, const Views& patterns, const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos) return;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string ancestor = path.substr(0, slash);
    if (plainMatchesPath(patterns, path)) {
      EXPECT_TRUE(index.mayMatchBelow(ancestor))
          << testing::PrintToString(ancestor) << " leads to " << testing::PrintToString(path);
    }
  }
}

const std::vector<std::string> kTrickyPatterns = {
    "a", "a/b", "a/b/c", "docs", "src/tmp", "*.log", "**", "a/**", "**/b", "a/**/b", "**/x/**/y", "a*", "*b",
    "?", "a?c", "a/?/c", "a/*/c", "M\xc3\xbc" "nchen", "M?nchen", "**/M?nchen/**", "[x]", "a\\b", "x.log/**",
    "a/b/**/c/*", "*/*", "**/**", "a/**/**/b", "\xe2\x82\xac?", "?/?",
};

const std::vector<std::string> kTrickyPaths = {
    "a", "a/b", "a/b/c", "a/b/c/d", "ab", "a/x/y/b", "a/x/b/x/c/y", "x/a/b", "docs", "docsx", "docs/a",
    "src/tmp", "src/tmp/x", "src/tmpx", "x.log", "x.log/inner", "d/x.log", "a\xc3\xa9" "c", "abc", "a/\xff/c",
    "a/\xc3/c", "M\xc3\xbc" "nchen", "M\xfcnchen", "Munchen", "M\xe2\x82\xacnchen/f", "t/M\xfcnchen/p.jpg",
    "[x]", "a\\b", "\xe2\x82\xac" "x", "\xe2\x82", "a/b/x/c/d", "a/b/c/d/e", "q/r",
    // Shapes no member has: the index hands them to the plain matcher.
    "", "/", "/a", "a/", "a//b", "a/b/", "//", "a//",
};

TEST(PatternIndex, AnswersAsThePlainMatcherOnTrickyCases) {
  // Each pattern alone, and all of them together.
  std::vector<Views> lists;
  for (const std::string& pattern : kTrickyPatterns) lists.push_back({pattern});
  lists.push_back(viewsOf(kTrickyPatterns));
  for (const Views& patterns : lists) {
    PatternIndex index = PatternIndex::build(patterns, nullptr).take();
    for (const std::string& path : kTrickyPaths) {
      SCOPED_TRACE(testing::PrintToString(patterns.size() == 1 ? std::string(patterns[0]) : "all"));
      expectSameAnswers(index, patterns, path);
      expectBelowIsSound(index, patterns, path);
    }
  }
}

TEST(PatternIndex, RulesOutOnlyWhatNoPatternReaches) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool mayMatchBelow;
  } cases[] = {
      {{"proj/docs"}, "proj", true},        {{"proj/docs"}, "proj/docs", false}, {{"proj/docs"}, "proj/src", false},
      {{"docs"}, "proj", false},            {{"**/*.txt"}, "a/b", true},         {{"a/*/c"}, "a/b", true},
      {{"a/*/c"}, "a/b/c", false},          {{"a/*/c"}, "x", false},             {{"a/*/c"}, "a", true},
      {{"a/**"}, "a", true},                {{"a/**"}, "a/b/c", true},           {{"a/**"}, "b", false},
      {{"a/b/*"}, "a/b/x", false},          {{"*/b"}, "x", true},                {{"*/b"}, "x/b", false},
      {{"x/**/y"}, "x/q/y", true},          {{}, "a", false},
  };
  for (const Case& c : cases) {
    Views patterns = viewsOf(c.patterns);
    PatternIndex index = PatternIndex::build(patterns, nullptr).take();
    EXPECT_EQ(index.mayMatchBelow(c.path), c.mayMatchBelow)
        << (c.patterns.empty() ? "" : c.patterns[0]) << " below " << c.path;
  }
}

// Random patterns and paths over a small alphabet, so that they often meet:
// ASCII, two- and three-byte characters, bytes that are not UTF-8 (paths
// only: patterns are valid UTF-8), "*", "?" and "**" anywhere a pattern may
// hold them.
class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  std::string pattern() {
    std::string text;
    size_t components = 1 + pick(4);
    for (size_t i = 0; i < components; ++i) {
      if (i) text += '/';
      if (pick(6) == 0) {
        text += "**";
        continue;
      }
      std::string component;
      size_t length = 1 + pick(3);
      for (size_t k = 0; k < length; ++k) {
        static const char* const kPieces[] = {"a", "b", "*", "?", "\xc3\xa9", "\xe2\x82\xac", "."};
        std::string_view piece = kPieces[pick(7)];
        if (piece == "*" && component.ends_with('*')) piece = "a";
        component += piece;
      }
      if (component == "." || component == "..") component += "a";
      text += component;
    }
    return text;
  }

  std::string path() {
    std::string text;
    size_t components = 1 + pick(5);
    for (size_t i = 0; i < components; ++i) {
      if (i) text += '/';
      size_t length = 1 + pick(3);
      for (size_t k = 0; k < length; ++k) {
        static const char* const kPieces[] = {"a", "b", "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3", "\x80", "*"};
        text += kPieces[pick(8)];
      }
    }
    switch (pick(20)) {
      case 0: return "/" + text;
      case 1: return text + "/";
      case 2: return text + "//a";
      default: return text;
    }
  }

  // Sometimes the path of a literal pattern, with more below it.
  std::string pathNear(const Views& patterns) {
    if (patterns.empty() || pick(3) != 0) return path();
    std::string text(patterns[pick(patterns.size())]);
    return pick(2) ? text + "/" + path() : text;
  }

  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

 private:
  std::mt19937 random_;
};

TEST(PatternIndex, AnswersAsThePlainMatcherOnGeneratedCases) {
  Generator generate(20261214);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> strings;
    size_t count = generate.pick(40);
    for (size_t i = 0; i < count; ++i) {
      std::string pattern = generate.pattern();
      ASSERT_TRUE(validatePattern(pattern).ok()) << testing::PrintToString(pattern);
      // Half of them literal, as a recipe's are.
      if (generate.pick(2) == 0) {
        for (char& byte : pattern) {
          if (byte == '*' || byte == '?') byte = 'a';
        }
      }
      strings.push_back(pattern);
    }
    Views patterns = viewsOf(strings);
    PatternIndex index = PatternIndex::build(patterns, nullptr).take();
    auto split = patterns.begin() + static_cast<ptrdiff_t>(count / 3);
    PatternSet set{Views(patterns.begin(), split), Views(split, patterns.end())};
    PatternSelection selection = PatternSelection::build(set, nullptr).take();
    for (int i = 0; i < 50; ++i) {
      std::string path = generate.pathNear(patterns);
      expectSameAnswers(index, patterns, path);
      expectBelowIsSound(index, patterns, path);
      ASSERT_EQ(selection.selects(path), matchesSelection(set, path)) << testing::PrintToString(path);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vex
