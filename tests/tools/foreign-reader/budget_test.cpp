// Every limit of the budget stops the run with its code.
#include <gtest/gtest.h>

#include "rar_fixtures.h"
#include "reader_harness.h"

namespace foreign_test {
namespace {

using vex::testing::TempDir;

std::string budgetArgument(uint64_t decodedBytes, uint64_t items) {
  return "--vex-budget-v1=1000000:" + std::to_string(decodedBytes) + ":0:" + std::to_string(items) + ":64:0";
}

RarEntry member(const std::string& name, size_t size, bool sizeDeclared = true) {
  RarEntry e;
  e.name = name;
  e.data = std::string(size, 'z');
  e.sizeUnknown = !sizeDeclared;
  return e;
}

// Runs the reader on a rar5 archive of `members`; the B record is dropped.
std::vector<Piece> readWithBudget(const std::vector<RarEntry>& members, uint64_t decodedBytes, uint64_t items,
                                  const std::string& operation = "decode") {
  TempDir dir;
  vex::testing::writeFile(dir / "a.rar", buildRar5(members));
  const std::string budget = budgetArgument(decodedBytes, items);
  auto pieces = parseOutput(runReader({budget, kPlugin, "rar5", "concat", operation, dir / "a.rar"}).out);
  EXPECT_FALSE(pieces.empty());
  if (!pieces.empty()) {
    EXPECT_EQ(pieces.front().kind, 'B');
    EXPECT_EQ(pieces.front().body, "{\"budget\":\"" + budget.substr(budget.find('=') + 1) + "\"}");
    pieces.erase(pieces.begin());
  }
  return pieces;
}

TEST(ForeignReaderBudget, DeclaredSizes) {
  struct Case {
    std::vector<RarEntry> members;
    uint64_t limit;
    const char* code;
  };
  const Case cases[] = {
      {{member("a", 10)}, 10, ""},
      {{member("a", 10)}, 9, "resource_limit"},                  // one size above the limit
      {{member("a", 6), member("b", 5)}, 11, ""},
      {{member("a", 6), member("b", 5)}, 10, "resource_limit"},  // the sum above it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.members.size()) + " members, limit " + std::to_string(c.limit));
    const auto pieces = readWithBudget(c.members, c.limit, 10);
    if (*c.code) {
      EXPECT_EQ(shape(pieces), "R");
      EXPECT_EQ(lastResult(pieces), earlyFailure("rar5", c.code));
    } else {
      EXPECT_EQ(lastResult(pieces), success("rar5", c.members.size(), c.limit));
    }
  }
}

// Bytes of a member without a declared size are counted as they arrive, in
// both operations.
TEST(ForeignReaderBudget, DecodedBytesWithoutDeclaredSize) {
  const std::vector<RarEntry> members = {member("a", 3), member("streamed", 20, false)};
  for (const std::string operation : {"list", "decode"}) {
    SCOPED_TRACE(operation);
    const bool decode = operation == "decode";
    const auto within = readWithBudget(members, 23, 10, operation);
    EXPECT_EQ(lastResult(within), success("rar5", 2, 23));
    const auto beyond = readWithBudget(members, 22, 10, operation);
    EXPECT_EQ(shape(beyond), decode ? "HDEHR" : "HEHR");
    EXPECT_EQ(lastResult(beyond), result("rar5", "resource_limit", 1, 3));
  }
}

TEST(ForeignReaderBudget, ItemCount) {
  EXPECT_EQ(lastResult(readWithBudget({member("a", 1), member("b", 1)}, 100, 2)), success("rar5", 2, 2));
  EXPECT_EQ(lastResult(readWithBudget({member("a", 1), member("b", 1), member("c", 1)}, 100, 2)),
            earlyFailure("rar5", "resource_limit"));
  // A limit of 0 admits only an archive without items.
  EXPECT_EQ(lastResult(readWithBudget({}, 100, 0)), success("rar5", 0, 0));
  EXPECT_EQ(lastResult(readWithBudget({member("a", 1)}, 100, 0)), earlyFailure("rar5", "resource_limit"));
}

}  // namespace
}  // namespace foreign_test
