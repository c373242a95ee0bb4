/*
 * Tests of member selection and link checking on hand-built entry lists. entriesOf turns spec
 * strings into a SourceEntryList, filtered runs filterSourceEntries over it and returns the kept
 * paths in order, and linkCheck runs checkSourceLinks over the whole list. The later link tests
 * build MemberView vectors directly and call checkMemberLinks. Each helper's string storage has to
 * outlive every use of the entries built from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/link_rules.h"
#include "pack/source_filter.h"
#include "source_fixture.h"

namespace vex {
namespace {

using Strings = std::vector<std::string>;

// A collected-looking list: names ending in "/" are directories, "name->target" links.
SourceEntryList entriesOf(const std::vector<std::string>& specs, std::vector<std::string>& storage) {
  // Each spec pushes at most two strings, so reserving two per spec means storage never
  // reallocates while entries are built from its elements.
  storage.clear();
  storage.reserve(specs.size() * 2);
  SourceEntryList list;
  for (const std::string& spec : specs) {
    SourceEntry entry;
    size_t arrow = spec.find("->");
    if (arrow != std::string::npos) {
      storage.push_back(spec.substr(0, arrow));
      entry.memberPath = storage.back();
      storage.push_back(spec.substr(arrow + 2));
      entry.linkTarget = storage.back();
      entry.kind = SourceKind::Symlink;
    } else if (spec.back() == '/') {
      storage.push_back(spec.substr(0, spec.size() - 1));
      entry.memberPath = storage.back();
      entry.kind = SourceKind::Directory;
    } else {
      storage.push_back(spec);
      entry.memberPath = storage.back();
    }
    // A failed push is reported but the list is still returned, so the case goes on and fails on
    // its result.
    EXPECT_TRUE(list.push(entry).ok());
  }
  return list;
}

// storage is local here and lives until memberPaths has copied the kept names out.
Result<Strings> filtered(const std::vector<std::string>& specs, PatternSet patterns) {
  std::vector<std::string> storage;
  // VEX_TRY passes a filter error straight back, so callers can check .error() for SelectionEmpty
  // or PatternInvalid.
  SourceEntryList kept = VEX_TRY(filterSourceEntries(entriesOf(specs, storage), patterns));
  return testing::memberPaths(kept);
}

// Directories end in "/"; proj/empty has no members, which shows whether an exclude-only selection
// keeps empty directories.
const std::vector<std::string> kProject = {"proj/", "proj/b.bin", "proj/build/", "proj/build/x", "proj/docs/",
                                           "proj/docs/a.txt", "proj/docs/deep/", "proj/docs/deep/c.txt",
                                           "proj/empty/"};

TEST(FilterSourceEntries, KeepsSelectedEntriesAndTheDirectoriesLeadingToThem) {
  struct Case {
    PatternSet patterns;
    Strings expected;
  } cases[] = {
      {{{"proj/docs"}, {}}, {"proj", "proj/docs", "proj/docs/a.txt", "proj/docs/deep", "proj/docs/deep/c.txt"}},
      {{{"**/*.txt"}, {}}, {"proj", "proj/docs", "proj/docs/a.txt", "proj/docs/deep", "proj/docs/deep/c.txt"}},
      {{{"proj/build/x", "proj/b.bin"}, {"proj/build"}}, {"proj", "proj/b.bin"}},
      {{{}, {"proj/docs", "*.bin"}}, {"proj", "proj/b.bin", "proj/build", "proj/build/x", "proj/empty"}},
      {{{}, {"**/deep"}}, {"proj", "proj/b.bin", "proj/build", "proj/build/x", "proj/docs", "proj/docs/a.txt",
                           "proj/empty"}},
  };
  for (const Case& c : cases) {
    auto kept = filtered(kProject, c.patterns);
    ASSERT_TRUE(kept.ok()) << errorName(kept.error());
    EXPECT_EQ(*kept, c.expected);
  }
}

// "docs" matches nothing because patterns are matched against whole member paths such as
// proj/docs. Excluding "proj" removes every entry. A pattern containing ".." and "a**" are both
// refused.
TEST(FilterSourceEntries, RefusalsAndTheEmptyCases) {
  EXPECT_EQ(filtered(kProject, {{"docs"}, {}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(filtered(kProject, {{}, {"proj"}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(filtered(kProject, {{"proj"}, {"a/../b"}}).error(), ErrorCode::PatternInvalid);
  EXPECT_EQ(filtered(kProject, {{"a**"}, {}}).error(), ErrorCode::PatternInvalid);
  // An empty list stays empty without error, even with patterns.
  auto none = filtered({}, {{"x"}, {}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// With no patterns the same buffer comes back, shown by the unchanged data() pointer, and the
// order is kept (z before a), not sorted.
TEST(FilterSourceEntries, WithoutPatternsTheListComesBackUntouched) {
  std::vector<std::string> storage;
  SourceEntryList list = entriesOf({"z", "a"}, storage);
  const SourceEntry* data = list.data();
  auto same = filterSourceEntries(std::move(list), {});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->data(), data);
  EXPECT_EQ(testing::memberPaths(*same), (Strings{"z", "a"}));
}

ErrorCode linkCheck(const std::vector<std::string>& specs) {
  std::vector<std::string> storage;
  SourceEntryList list = entriesOf(specs, storage);
  return checkSourceLinks(nullptr, std::span<const SourceEntry>(list.data(), list.size())).error();
}

// Relative targets resolve from the link's own directory: d/l->../x lands at the top level and is
// accepted, while ../../x climbs above it. The cases show a 4096-byte target is accepted and one
// more byte is refused. Empty and absolute targets, an embedded NUL and a 0xff byte are refused,
// but a two-link loop and a self-referring target are not.
TEST(CheckMemberLinks, ParentAndTargetRules) {
  std::string longTarget;
  while (longTarget.size() < 4096) longTarget += "a/";
  struct Case {
    std::vector<std::string> members;
    ErrorCode expected;
  } cases[] = {
      {{"a", "b/"}, ErrorCode::None},
      {{"l->x", "l/x"}, ErrorCode::LinkAsParent},
      {{"l->/abs", "l/x"}, ErrorCode::LinkAsParent},  // the parent rule runs before any target
      {{"d/", "d/l->../x"}, ErrorCode::None},
      {{"d/", "d/l->../../x"}, ErrorCode::UnsafeLinkTarget},
      {{"l->."}, ErrorCode::None},
      {{"l->sub/../../x"}, ErrorCode::UnsafeLinkTarget},
      {{"a/", "a/l1->l2", "a/l2->../../x"}, ErrorCode::UnsafeLinkTarget},
      {{"a/", "a/l1->l2", "a/l2->../x"}, ErrorCode::None},
      {{"a->b", "b->a"}, ErrorCode::None},
      // A link used twice in one target is followed both times, not taken for a loop.
      {{"a->.", "l->a/a/.."}, ErrorCode::UnsafeLinkTarget},
      {{"d/", "a->d", "l->a/../a/../.."}, ErrorCode::UnsafeLinkTarget},
      {{"d/", "a->d", "l->a/../a/x"}, ErrorCode::None},
      {{"d/", "d/l->l/x"}, ErrorCode::None},
      {{"l->" + longTarget.substr(0, 4096)}, ErrorCode::None},
      {{"l->" + longTarget.substr(0, 4096) + "b"}, ErrorCode::UnsafeLinkTarget},
      {{"l->"}, ErrorCode::UnsafeLinkTarget},
      {{"l->/etc"}, ErrorCode::UnsafeLinkTarget},
      {{std::string("l->a\0b", 6)}, ErrorCode::UnsafeLinkTarget},
      {{"l->\xff"}, ErrorCode::UnsafeLinkTarget},
  };
  for (const Case& c : cases) EXPECT_EQ(linkCheck(c.members), c.expected) << c.members.back().substr(0, 40);
}

// The 4098 links end at a missing l4098 and are refused only for the hop count. The first 100 also
// dangle at l100, which is accepted.
TEST(CheckMemberLinks, LongChainsEndByTheHopLimit) {
  // l0 -> l1 -> ... -> l4097: every hop stays inside, but there are too many.
  std::vector<std::string> chain;
  for (int i = 0; i <= 4097; ++i) chain.push_back("l" + std::to_string(i) + "->l" + std::to_string(i + 1));
  EXPECT_EQ(linkCheck(chain), ErrorCode::UnsafeLinkTarget);
  chain.resize(100);
  EXPECT_EQ(linkCheck(chain), ErrorCode::None);
}

// views[0] is the directory p, so that p/i's "../c0" resolves to c0. This puts c3999 at
// views[kChain]. Aiming it at c3998 closes a loop, which passes; aiming it at ../x escapes.
TEST(CheckMemberLinks, ManyLinksIntoALongChainAreJudgedOnce) {
  // c0 -> c1 -> ... -> c3999 -> end, and 200,000 links to c0: every link
  // takes 4,000 hops, which must not be walked again for each of them.
  constexpr int kChain = 4000;
  std::vector<std::string> paths, targets;
  for (int i = 0; i < kChain; ++i) {
    paths.push_back("c" + std::to_string(i));
    targets.push_back("c" + std::to_string(i + 1));
  }
  for (int i = 0; i < 200000; ++i) {
    paths.push_back("p/" + std::to_string(i));
    targets.push_back("../c0");
  }
  std::vector<MemberView> views;
  views.push_back({"p", "", kMemberKindDirectory});
  for (size_t i = 0; i < paths.size(); ++i) views.push_back({paths[i], targets[i], kMemberKindSymlink});
  EXPECT_TRUE(checkMemberLinks(views).ok());
  views[kChain].linkTarget = "c3998";  // the chain ends in a loop
  EXPECT_TRUE(checkMemberLinks(views).ok());
  views[kChain].linkTarget = "../x";  // the chain ends outside
  EXPECT_EQ(checkMemberLinks(views).error(), ErrorCode::UnsafeLinkTarget);
}

// Of two views for x, the later one counts. With the view that has target t last, x is taken as a
// link and x/y trips the parent rule.
TEST(CheckMemberLinks, LaterViewStandsForARepeatedPath) {
  std::vector<MemberView> views = {{"x", "", 3}, {"x", "", 0}, {"x/y", "", 1}};
  views[0].linkTarget = "t";
  EXPECT_TRUE(checkMemberLinks(views).ok());
  std::swap(views[0], views[1]);
  EXPECT_EQ(checkMemberLinks(views).error(), ErrorCode::LinkAsParent);
}

}  // namespace
}  // namespace vex
