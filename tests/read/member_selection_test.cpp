/*
 * Tests selectMembers and sortMembersByPath. selectMembers narrows a path-sorted MemberList in
 * place to the members named by a MemberSelection of exact paths, include and exclude patterns,
 * and an active flag. sortMembersByPath orders the list and refuses duplicate paths. The select
 * helper builds a sorted list of files, runs the selection and returns the error or the surviving
 * paths in order as one Outcome, so each check is a single comparison. The failure detail naming a
 * missing selector is global, so it is cleared after each test.
 */
#include "read/member_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure_detail.h"
#include "read/member_table.h"

namespace vex {
namespace {

// Every member is a file of size 1, and the list is sorted because each selection here is run on a
// sorted list.
MemberList sortedMembers(const std::vector<std::string>& paths) {
  MemberList list;
  for (const std::string& path : paths) EXPECT_TRUE(appendMemberEntry(list, path, 1, 0, 0, uint64_t{1}, std::nullopt).ok());
  EXPECT_TRUE(sortMembersByPath(list).ok());
  return list;
}

struct Outcome {
  ErrorCode error = ErrorCode::None;
  std::vector<std::string> selected;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << errorName(outcome.error) << " [";
  for (const std::string& path : outcome.selected) out << path << " ";
  return out << "]";
}

Outcome select(const std::vector<std::string>& paths, std::vector<std::string_view> exact,
               std::vector<std::string_view> include = {}, std::vector<std::string_view> exclude = {},
               bool active = true) {
  MemberList list = sortedMembers(paths);
  // The brace order is exact paths, then PatternSet{include, exclude}, then the active flag.
  MemberSelection selection{std::move(exact), PatternSet{std::move(include), std::move(exclude)}, active};
  Status status = selectMembers(list, selection);
  Outcome outcome;
  // On failure the paths stay empty, so failed(error) matches only an outcome with no selection.
  if (!status) {
    outcome.error = status.error();
    return outcome;
  }
  for (const MemberEntry& entry : list.entries()) outcome.selected.emplace_back(entry.path);
  return outcome;
}

Outcome selected(std::vector<std::string> paths) { return Outcome{ErrorCode::None, std::move(paths)}; }
Outcome failed(ErrorCode error) { return Outcome{error, {}}; }

class MemberSelectionTest : public ::testing::Test {
 protected:
  void TearDown() override { clearFailureDetailForTesting(); }
};

TEST_F(MemberSelectionTest, ExactPathsNameMembersAndWhatLiesBelow) {
  const std::vector<std::string> members = {"ab", "a/c", "a", "a/b"};
  // a names itself together with a/b and a/c, but not ab, which only shares the first byte.
  EXPECT_EQ(select(members, {"a"}), selected({"a", "a/b", "a/c"}));
  EXPECT_EQ(select(members, {"a/b"}), selected({"a/b"}));
  // Both count as found through a/b, and a/b is listed once.
  EXPECT_EQ(select(members, {"a/b", "a"}), selected({"a", "a/b", "a/c"}));
  // Siblings that sort between a name and its children are not below it.
  const std::vector<std::string> close = {"a", "a-b", "a.c", "a/b", "a/b/c", "a0", "b"};
  // a-b and a.c sort between a and a/b because '-' and '.' are below '/' in byte order, while a0
  // sorts after; none of them lies below a.
  EXPECT_EQ(select(close, {"a"}), selected({"a", "a/b", "a/b/c"}));
  EXPECT_EQ(select(close, {"a/b", "b"}), selected({"a/b", "a/b/c", "b"}));
  // A directory that is not itself a member still names its contents.
  EXPECT_EQ(select({"x/y", "x/z", "xy"}, {"x"}), selected({"x/y", "x/z"}));
}

TEST_F(MemberSelectionTest, UnnamedExactPathIsReportedWithItsDetail) {
  // Two exact paths are missing, and the detail names a/b/c, the first of them in the order given.
  EXPECT_EQ(select({"a", "a/b"}, {"a", "a/b/c", "zz"}), failed(ErrorCode::SelectorNotFound));
  EXPECT_EQ(failureDetailText(), "a/b/c");
  // The detail is global, so it is cleared before the next call checks its own.
  clearFailureDetailForTesting();
  EXPECT_EQ(select({}, {"a"}), failed(ErrorCode::SelectorNotFound));
  EXPECT_EQ(failureDetailText(), "a");
}

TEST_F(MemberSelectionTest, PatternsAndEmptySelections) {
  const std::vector<std::string> members = {"a", "a/b", "a/b/c", "d", "d/e.txt", "f.txt"};
  EXPECT_EQ(select(members, {}, {"a/b"}), selected({"a/b", "a/b/c"}));
  // A pattern accounts for the whole path, component by component.
  EXPECT_EQ(select(members, {}, {"*.txt"}), selected({"f.txt"}));
  EXPECT_EQ(select(members, {}, {"**/*.txt"}), selected({"d/e.txt", "f.txt"}));
  // Excluding a drops a and everything below it, the same reach an exact path has.
  EXPECT_EQ(select(members, {}, {}, {"a"}), selected({"d", "d/e.txt", "f.txt"}));
  // The exact path d selects d and d/e.txt, then the exclude pattern removes d/e.txt.
  EXPECT_EQ(select(members, {"d"}, {}, {"**/*.txt"}), selected({"d"}));
  // Found, then dropped by the pattern: nothing left, but no SelectorNotFound.
  EXPECT_EQ(select({"a", "a/b"}, {"a"}, {}, {"a"}), failed(ErrorCode::SelectionEmpty));
  EXPECT_EQ(select(members, {}, {"zzz"}), failed(ErrorCode::SelectionEmpty));
  // No members: an empty selection is fine.
  EXPECT_EQ(select({}, {}, {"zzz"}), selected({}));
  // Active without anything asked: everything.
  EXPECT_EQ(select({"a", "b"}, {}), selected({"a", "b"}));
}

TEST_F(MemberSelectionTest, SelectorsAreCheckedFirstInTheirOrder) {
  struct Case {
    std::vector<std::string_view> exact, include, exclude;
    ErrorCode error;
  } cases[] = {
      {{"a/"}, {}, {}, ErrorCode::UnsafePath},
      {{"a//b"}, {}, {}, ErrorCode::UnsafePath},
      {{"./a"}, {}, {}, ErrorCode::UnsafePath},
      {{"a/.."}, {}, {}, ErrorCode::UnsafePath},
      {{"/a"}, {}, {}, ErrorCode::UnsafePath},
      {{""}, {}, {}, ErrorCode::UnsafePath},
      {{"a\xff"}, {}, {}, ErrorCode::UnsafePath},
      {{}, {"a**"}, {}, ErrorCode::PatternInvalid},
      {{}, {}, {"/a"}, ErrorCode::PatternInvalid},
      {{"/a"}, {"a"}, {""}, ErrorCode::PatternInvalid},  // patterns before paths
  };
  // Each row runs against the single member a. An invalid UTF-8 exact path is reported as
  // UnsafePath here, and in the last row the empty exclude pattern is reported before the unsafe
  // exact path /a.
  for (const Case& c : cases) {
    EXPECT_EQ(select({"a"}, c.exact, c.include, c.exclude), failed(c.error)) << (c.exact.empty() ? "" : c.exact[0]);
  }
  // An inactive selection checks nothing and keeps everything.
  EXPECT_EQ(select({"a", "b"}, {"/a"}, {"**x"}, {}, false), selected({"a", "b"}));
}

TEST_F(MemberSelectionTest, SortingPutsProperPrefixesFirstAndRefusesDuplicates) {
  // "a/" "c" joins into one literal, a/c.
  MemberList list = sortedMembers({"b", "a/b", "a", "a0", "\xc3\xa9", "a/"  "c"});
  std::vector<std::string_view> order;
  for (const MemberEntry& entry : list.entries()) order.push_back(entry.path);
  // In byte order, a comes before a/b because a proper prefix sorts first, a/c comes before a0
  // because '/' is below '0', and the path starting with byte 0xc3 sorts after every ASCII path.
  EXPECT_EQ(order, (std::vector<std::string_view>{"a", "a/b", "a/c", "a0", "b", "\xc3\xa9"}));

  MemberList twice;
  // Appending accepts the repeated b; only sorting reports it as DuplicateOutputPath.
  for (const char* path : {"b", "a", "b"}) ASSERT_TRUE(appendMemberEntry(twice, path, 0, 0, 0, {}, {}).ok());
  EXPECT_EQ(sortMembersByPath(twice).error(), ErrorCode::DuplicateOutputPath);
}

}  // namespace
}  // namespace vex
