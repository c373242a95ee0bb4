// The file-parent rule over member sets admitted one member at a time.
#include "container/member_parents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/budget_allocator.h"
#include "core/budget_array.h"

namespace vex {
namespace {

struct Member {
  std::string path;
  bool file;
};

// The first refusal while the members are admitted in order, a repeated
// path taken as DuplicateOutputPath, or None.
ErrorCode firstRefusal(const std::vector<Member>& members, BlockSource source = heapBlockSource()) {
  MemberParents parents(source);
  for (const Member& member : members) {
    Result<bool> first = parents.admitPath(member.path);
    if (!first) return first.error();
    if (!*first) return ErrorCode::DuplicateOutputPath;
    if (member.file) {
      Status file = parents.markFile();
      if (!file) return file.error();
    }
  }
  return ErrorCode::None;
}

TEST(MemberParents, AMemberBelowAFileIsRefusedWhicheverComesFirst) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    ErrorCode error;
  } cases[] = {
      {"file, then below it", {{"a", true}, {"a/b", true}}, ErrorCode::OutputPathConflict},
      {"below it, then the file", {{"a/b", true}, {"a", true}}, ErrorCode::OutputPathConflict},
      {"a directory below the file", {{"a", true}, {"a/d", false}}, ErrorCode::OutputPathConflict},
      {"deep below, then the file", {{"x/a/b/c/d", true}, {"x/a", true}}, ErrorCode::OutputPathConflict},
      {"the file, then deep below", {{"x/y", false}, {"x/a", true}, {"x/a/b/c", false}}, ErrorCode::OutputPathConflict},
      {"a directory beside the file", {{"a", true}, {"b", false}, {"b/c", true}}, ErrorCode::None},
      {"directories and files beside each other",
       {{"a", false}, {"a/b", true}, {"a/c", false}, {"a/c/d", true}, {"ab", true}, {"a!/x", true}, {"a.b", true}},
       ErrorCode::None},
      {"names that begin with a file's name", {{"a", true}, {"ab/c", true}, {"a b/c", true}}, ErrorCode::None},
      // A link is no file: what lies below one is for the link rules.
      {"below a link", {{"l", false}, {"l/x", true}}, ErrorCode::None},
      {"a path repeated", {{"a", false}, {"a/b", true}, {"a", false}}, ErrorCode::DuplicateOutputPath},
      {"a path that was a directory above a member", {{"a/b", true}, {"a", false}}, ErrorCode::None},
  };
  for (const Case& c : cases) EXPECT_EQ(firstRefusal(c.members), c.error) << c.name;
}

// A chain a thousand deep with a directory at every level, then many
// members that each bring new directories, the table growing all along; a
// file anywhere in it is found.
TEST(MemberParents, DeepAndWideSets) {
  std::vector<Member> chain;
  std::string deep = "d";
  for (int level = 0; level < 1000; ++level) {
    chain.push_back({deep, false});
    deep += "/d";
  }
  chain.push_back({deep, true});
  EXPECT_EQ(firstRefusal(chain), ErrorCode::None);
  std::vector<Member> fileInside = chain;
  fileInside[500].file = true;
  EXPECT_EQ(firstRefusal(fileInside), ErrorCode::OutputPathConflict);

  std::vector<Member> wide;
  for (int i = 0; i < 20000; ++i) wide.push_back({"w/" + std::to_string(i % 100) + "/" + std::to_string(i), true});
  EXPECT_EQ(firstRefusal(wide), ErrorCode::None);
  wide.push_back({"w/42", true});
  EXPECT_EQ(firstRefusal(wide), ErrorCode::OutputPathConflict);
}

TEST(MemberParents, TheTableIsChargedToTheBudget) {
  std::vector<Member> wide;
  for (int i = 0; i < 1000; ++i) wide.push_back({"m/" + std::to_string(i), true});
  BudgetAllocator budget = *BudgetAllocator::create(4096, 1, heapAllocator());
  EXPECT_EQ(firstRefusal(wide, budgetBlockSource(&budget)), ErrorCode::OutOfMemory);
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(budget.memoryUsed(), 0u);
}

}  // namespace
}  // namespace vex
