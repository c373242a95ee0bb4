#include "core/pattern_index.h"

#include <algorithm>

namespace vex {
namespace {

// What a key of the prefix table is to the patterns.
constexpr uint64_t kLiteral = 1;  // a literal pattern
constexpr uint64_t kBelow = 2;    // a pattern may match something strictly below it
constexpr unsigned kBucketShift = 32;

bool isWildcardComponent(std::string_view component) {
  return component.find_first_of("*?") != std::string_view::npos;
}

// Every component non-empty: no leading, trailing or doubled "/". Only such
// strings are split; the plain matcher answers for the others.
bool hasRegularComponents(std::string_view text) {
  return !text.empty() && text.front() != '/' && text.back() != '/' && text.find("//") == std::string_view::npos;
}

// Could the pattern match some path that continues `rest` by one or more
// components? So it can when some leading part of it matches `rest` and
// leaves a component over, or ends in a "**" that takes more.
bool continuesBelow(std::string_view pattern, std::string_view rest) {
  size_t start = 0;
  for (;;) {
    size_t slash = pattern.find('/', start);
    size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    bool last = end == pattern.size();
    if ((!last || pattern.substr(start, end - start) == "**") && matchGlob(pattern.substr(0, end), rest)) return true;
    if (last) return false;
    start = end + 1;
  }
}

bool anyMatchesWhole(std::span<const std::string_view> patterns, std::string_view path) {
  return std::ranges::any_of(patterns, [&](std::string_view pattern) { return matchGlob(pattern, path); });
}

}  // namespace

// Where each component of a path ends. Deeper paths than any archive may
// hold are left to the plain matcher.
struct PatternIndex::Components {
  static constexpr uint32_t kMax = 1024;
  uint32_t count = 0;
  uint32_t end[kMax];

  bool split(std::string_view path) {
    if (!hasRegularComponents(path) || path.size() > UINT32_MAX) return false;
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (count == kMax - 1) return false;
      end[count++] = static_cast<uint32_t>(slash);
    }
    end[count++] = static_cast<uint32_t>(path.size());
    return true;
  }
  std::string_view prefix(std::string_view path, uint32_t components) const {
    return path.substr(0, end[components - 1]);
  }
};

PatternIndex::PatternIndex(BudgetAllocator* budget)
    : all_(budget), irregular_(budget), wildcards_(budget), buckets_(budget), prefixes_(budget) {}

Result<PatternIndex> PatternIndex::build(std::span<const std::string_view> patterns, BudgetAllocator* budget) {
  PatternIndex index(budget);
  VEX_TRY(index.all_.reserve(patterns.size()));
  for (std::string_view pattern : patterns) VEX_TRY(index.add(pattern));
  VEX_TRY(index.groupWildcards());
  return index;
}

// Marks the key and its proper ancestors, which lead to it; the result is
// the key's value, valid until the table next grows.
Result<uint64_t*> PatternIndex::markHead(std::string_view head, uint64_t flags) {
  bool inserted;
  for (size_t slash = head.find('/'); slash != std::string_view::npos; slash = head.find('/', slash + 1)) {
    *VEX_TRY(prefixes_.insert(head.substr(0, slash), 0, inserted)) |= kBelow;
  }
  uint64_t* value = VEX_TRY(prefixes_.insert(head, 0, inserted));
  *value |= flags;
  return value;
}

Status PatternIndex::add(std::string_view pattern) {
  VEX_TRY(all_.push(pattern));
  if (!hasRegularComponents(pattern)) return irregular_.push(pattern);
  size_t start = 0;
  while (start < pattern.size()) {
    size_t slash = pattern.find('/', start);
    size_t end = slash == std::string_view::npos ? pattern.size() : slash;
    if (isWildcardComponent(pattern.substr(start, end - start))) break;
    start = end + 1;
  }
  if (start >= pattern.size()) {
    VEX_TRY(markHead(pattern, kLiteral));
    return {};
  }

  Wildcard wildcard{pattern.substr(start), 0, 1, false};
  for (size_t at = 0; at < wildcard.tail.size();) {
    size_t slash = wildcard.tail.find('/', at);
    size_t end = slash == std::string_view::npos ? wildcard.tail.size() : slash;
    if (wildcard.tail.substr(at, end - at) == "**") wildcard.doubleStar = true;
    if (slash != std::string_view::npos) ++wildcard.tailComponents;
    at = end + 1;
  }
  if (start != 0) {
    uint64_t* value = VEX_TRY(markHead(pattern.substr(0, start - 1), kBelow));
    if ((*value >> kBucketShift) == 0) *value |= static_cast<uint64_t>(++headCount_) << kBucketShift;
    wildcard.bucket = static_cast<uint32_t>(*value >> kBucketShift);
  }
  return wildcards_.push(wildcard);
}

Status PatternIndex::groupWildcards() {
  std::sort(wildcards_.begin(), wildcards_.end(),
            [](const Wildcard& a, const Wildcard& b) { return a.bucket < b.bucket; });
  VEX_TRY(buckets_.reserve(headCount_ + 1));
  for (uint32_t bucket = 0; bucket <= headCount_; ++bucket) VEX_TRY(buckets_.push(Range{0, 0}));
  for (uint32_t i = 0; i < wildcards_.size(); ++i) {
    Range& range = buckets_[wildcards_[i].bucket];
    if (range.begin == range.end) range.begin = i;
    range.end = i + 1;
  }
  return {};
}

bool PatternIndex::matchesPath(std::string_view path) const { return anyMatch(path, Reach::Path); }

bool PatternIndex::matchesPathOrAncestor(std::string_view path) const {
  return anyMatch(path, Reach::PathOrAncestor);
}

bool PatternIndex::anyMatch(std::string_view path, Reach reach) const {
  if (all_.empty()) return false;
  auto plain = [&](std::span<const std::string_view> patterns) {
    return reach == Reach::Path ? anyMatchesWhole(patterns, path) : matchesAnyPrefix(patterns, path);
  };
  Components ends;
  if (!ends.split(path)) return plain(all_);
  if (!irregular_.empty() && plain(irregular_)) return true;
  if (wildcardMatches(buckets_[0], path, ends, 0, reach)) return true;
  if (prefixes_.size() == 0) return false;
  for (uint32_t k = 1; k <= ends.count; ++k) {
    const uint64_t* found = prefixes_.find(ends.prefix(path, k));
    if (found == nullptr) continue;
    if ((*found & kLiteral) != 0 && (reach == Reach::PathOrAncestor || k == ends.count)) return true;
    uint32_t bucket = static_cast<uint32_t>(*found >> kBucketShift);
    if (bucket != 0 && wildcardMatches(buckets_[bucket], path, ends, k, reach)) return true;
  }
  return false;
}

// The wildcard patterns whose head is the path's first `head` components:
// their tails against the components after it. A tail without "**" takes
// exactly as many components as it has, so only one length is tried.
bool PatternIndex::wildcardMatches(const Range& range, std::string_view path, const Components& ends, uint32_t head,
                                   Reach reach) const {
  if (range.begin == range.end) return false;
  size_t restStart = head == 0 ? 0 : ends.end[head - 1] + 1;
  auto rest = [&](uint32_t through) {
    return through == head ? std::string_view() : path.substr(restStart, ends.end[through - 1] - restStart);
  };
  for (uint32_t i = range.begin; i < range.end; ++i) {
    const Wildcard& wildcard = wildcards_[i];
    if (!wildcard.doubleStar) {
      uint32_t through = head + wildcard.tailComponents;
      if (through > ends.count || (reach == Reach::Path && through != ends.count)) continue;
      if (matchGlob(wildcard.tail, rest(through))) return true;
      continue;
    }
    uint32_t first = reach == Reach::Path ? ends.count : std::max(head, 1u);
    for (uint32_t through = first; through <= ends.count; ++through) {
      if (matchGlob(wildcard.tail, rest(through))) return true;
    }
  }
  return false;
}

bool PatternIndex::mayMatchBelow(std::string_view path) const {
  if (all_.empty()) return false;
  Components ends;
  if (!ends.split(path) || !irregular_.empty()) return true;
  const uint64_t* self = prefixes_.find(path);
  if (self != nullptr && (*self & kBelow) != 0) return true;
  auto anyContinues = [&](const Range& range, std::string_view rest) {
    for (uint32_t i = range.begin; i < range.end; ++i) {
      if (continuesBelow(wildcards_[i].tail, rest)) return true;
    }
    return false;
  };
  if (anyContinues(buckets_[0], path)) return true;
  if (headCount_ == 0) return false;
  for (uint32_t k = 1; k < ends.count; ++k) {
    const uint64_t* found = prefixes_.find(ends.prefix(path, k));
    if (found == nullptr || (*found >> kBucketShift) == 0) continue;
    if (anyContinues(buckets_[*found >> kBucketShift], path.substr(ends.end[k - 1] + 1))) return true;
  }
  return false;
}

Result<PatternSelection> PatternSelection::build(const PatternSet& patterns, BudgetAllocator* budget) {
  PatternIndex include = VEX_TRY(PatternIndex::build(patterns.include, budget));
  PatternIndex exclude = VEX_TRY(PatternIndex::build(patterns.exclude, budget));
  return PatternSelection{std::move(include), std::move(exclude)};
}

}  // namespace vex
