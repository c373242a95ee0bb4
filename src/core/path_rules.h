#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "core/archive_path.h"
#include "core/result.h"

namespace vex {

// Include and exclude patterns, in command-line order.
struct PatternSet {
  std::vector<std::string_view> include;
  std::vector<std::string_view> exclude;
};

// The looser rule for selectors: relative, valid UTF-8, no empty, "." or ".."
// component; no length limits.
Status checkRelativePath(std::string_view path);

// Patterns: "/"-separated components, "*", "?" and a whole-component "**".
Status validatePattern(std::string_view pattern);
// Every include pattern, then every exclude pattern: the first PatternInvalid.
Status validatePatterns(const std::vector<std::string_view>& include, const std::vector<std::string_view>& exclude);

// Does the whole pattern account for the whole path? Linear in the number of
// components times the component work, however many "**" the pattern holds.
bool matchGlob(std::string_view pattern, std::string_view path);

// True when some pattern matches the path or one of its proper ancestors.
bool matchesAnyPrefix(std::span<const std::string_view> patterns, std::string_view path);

// Selected: included (or no includes) and not excluded, ancestors counting.
bool matchesSelection(const PatternSet& patterns, std::string_view path);

}  // namespace vex
