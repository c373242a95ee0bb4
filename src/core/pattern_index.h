#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_array.h"
#include "core/path_rules.h"
#include "core/path_table.h"
#include "core/result.h"

namespace vex {

// A list of patterns made ready for matching many paths. It answers exactly
// as matchGlob over every pattern does, but a path costs one table lookup
// per component for all literal patterns together (no "*" or "?"), and only
// the wildcard patterns whose leading literal components equal the path's
// are tried on it. The patterns' bytes are borrowed and must outlive the
// index; they should have passed validatePattern (any other pattern is
// still answered exactly, by the plain matcher).
class PatternIndex {
 public:
  PatternIndex() : PatternIndex(nullptr) {}
  explicit PatternIndex(BudgetAllocator* budget);
  static Result<PatternIndex> build(std::span<const std::string_view> patterns, BudgetAllocator* budget);

  bool empty() const { return all_.empty(); }
  // Some pattern matches the path itself.
  bool matchesPath(std::string_view path) const;
  // Some pattern matches the path or one of its proper ancestors, as
  // matchesAnyPrefix decides.
  bool matchesPathOrAncestor(std::string_view path) const;
  // Some pattern may match a path strictly below this one. Never false when
  // one could; true also for paths the index does not take apart.
  bool mayMatchBelow(std::string_view path) const;

 private:
  // A pattern with a "*" or "?": the components from the first such one on,
  // tried below the literal components before them (its head).
  struct Wildcard {
    std::string_view tail;
    uint32_t bucket;          // its head's; 0 for none
    uint32_t tailComponents;  // what it takes when it holds no "**"
    bool doubleStar;
  };
  struct Range {
    uint32_t begin;
    uint32_t end;
  };
  struct Components;
  enum class Reach : uint8_t { Path, PathOrAncestor };

  Status add(std::string_view pattern);
  Status groupWildcards();
  Result<uint64_t*> markHead(std::string_view head, uint64_t flags);
  bool anyMatch(std::string_view path, Reach reach) const;
  bool wildcardMatches(const Range& range, std::string_view path, const Components& ends, uint32_t head,
                       Reach reach) const;

  BudgetArray<std::string_view> all_;
  BudgetArray<std::string_view> irregular_;  // not split into components: the plain matcher's
  BudgetArray<Wildcard> wildcards_;          // grouped by bucket once built
  BudgetArray<Range> buckets_;               // by bucket number; 0 is the patterns without a head
  uint32_t headCount_ = 0;
  // Literal patterns, wildcard heads and every proper ancestor of both.
  PathTable prefixes_;
};

// An include and an exclude list made ready: selects() answers as
// matchesSelection does.
struct PatternSelection {
  PatternIndex include;
  PatternIndex exclude;

  static Result<PatternSelection> build(const PatternSet& patterns, BudgetAllocator* budget);
  bool selects(std::string_view path) const {
    if (!include.empty() && !include.matchesPathOrAncestor(path)) return false;
    return !exclude.matchesPathOrAncestor(path);
  }
};

}  // namespace vex
