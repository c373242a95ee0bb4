#include "read/member_selection.h"

#include <algorithm>
#include <cstring>

#include "core/budget_array.h"
#include "core/failure_detail.h"
#include "core/pattern_index.h"

namespace vex {
namespace {

// Byte order of `path` against `prefix` followed by the byte `next`:
// negative, zero or positive as with memcmp.
int compareWithNext(std::string_view path, std::string_view prefix, unsigned char next) {
  size_t common = std::min(path.size(), prefix.size());
  if (int order = std::memcmp(path.data(), prefix.data(), common); order != 0) return order;
  if (path.size() <= prefix.size()) return -1;
  unsigned char byte = static_cast<unsigned char>(path[prefix.size()]);
  if (byte != next) return byte < next ? -1 : 1;
  return path.size() > prefix.size() + 1 ? 1 : 0;
}

// First member not ordered before `prefix` + `next`.
size_t lowerBoundWithNext(std::span<const MemberEntry> members, std::string_view prefix, unsigned char next) {
  auto it = std::partition_point(members.begin(), members.end(), [&](const MemberEntry& member) {
    return compareWithNext(member.path, prefix, next) < 0;
  });
  return static_cast<size_t>(it - members.begin());
}

// The members an exact path names form two runs of the sorted table: the
// member equal to it, and the members below it ("path/" up to "path0", as
// '0' follows '/'). Marks them in a difference array over the member
// indexes; true when the path named any member.
bool markNamedMembers(std::span<const MemberEntry> members, std::string_view exact, BudgetArray<int64_t>& cover) {
  bool named = false;
  auto equal = std::partition_point(members.begin(), members.end(),
                                    [&](const MemberEntry& member) { return member.path < exact; });
  if (equal != members.end() && equal->path == exact) {
    size_t index = static_cast<size_t>(equal - members.begin());
    ++cover[index];
    --cover[index + 1];
    named = true;
  }
  size_t below = lowerBoundWithNext(members, exact, '/');
  size_t beyond = lowerBoundWithNext(members, exact, '/' + 1);
  if (below < beyond) {
    ++cover[below];
    --cover[beyond];
    named = true;
  }
  return named;
}

Status checkSelection(const MemberSelection& selection) {
  VEX_TRY(validatePatterns(selection.patterns.include, selection.patterns.exclude));
  for (std::string_view path : selection.exactPaths) VEX_TRY(checkRelativePath(path));
  return {};
}

}  // namespace

MemberSelection memberSelectionFrom(const ReadOptions& options) {
  MemberSelection selection;
  selection.exactPaths = options.members;
  selection.patterns.include = options.includePatterns;
  selection.patterns.exclude = options.excludePatterns;
  selection.active = options.selectionApplied;
  return selection;
}

Status selectMembers(MemberList& members, const MemberSelection& selection) {
  if (!selection.active) return {};
  VEX_TRY(checkSelection(selection));
  std::span<MemberEntry> entries = members.entries();
  bool byPath = !selection.exactPaths.empty();
  BudgetArray<int64_t> cover(members.budget());
  size_t firstUnnamed = selection.exactPaths.size();
  if (byPath) {
    VEX_TRY(cover.reserve(entries.size() + 1));
    for (size_t i = 0; i <= entries.size(); ++i) VEX_TRY(cover.push(0));
    for (size_t i = 0; i < selection.exactPaths.size(); ++i) {
      bool named = markNamedMembers(entries, selection.exactPaths[i], cover);
      if (!named && firstUnnamed == selection.exactPaths.size()) firstUnnamed = i;
    }
  }
  PatternSelection patterns = VEX_TRY(PatternSelection::build(selection.patterns, members.budget()));
  size_t kept = 0;
  int64_t depth = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (byPath) {
      depth += cover[i];
      if (depth == 0) continue;
    }
    if (!patterns.selects(entries[i].path)) continue;
    entries[kept++] = entries[i];
  }
  if (firstUnnamed != selection.exactPaths.size()) {
    recordFailureDetail(selection.exactPaths[firstUnnamed]);
    return ErrorCode::SelectorNotFound;
  }
  if (!entries.empty() && kept == 0) return ErrorCode::SelectionEmpty;
  members.truncate(kept);
  return {};
}

}  // namespace vex
