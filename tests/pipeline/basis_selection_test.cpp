// Basis features, the feature index and the ranking of similar chunks.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pipeline/basis_selection.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using testing::randomBytes;

// Returns the number of distinct features, and records a test failure if computing them fails.
size_t featureCount(const std::string& chunk) {
  BudgetArray<uint64_t> features;
  EXPECT_TRUE(computeBasisFeatures(chunk, features).ok());
  return features.size();
}

TEST(BasisFeatures, WindowHashOfTheFirst32ByteValues) {
  std::string window;
  for (int i = 0; i < 32; ++i) window.push_back(static_cast<char>(i));
  // The value is pinned so that any change to the window hash shows up here.
  EXPECT_EQ(basisWindowHash(window.data()), 0x926A6A31B8EA489Eull);
}

TEST(BasisFeatures, SamplingStepAndEdges) {
  // Input shorter than one 32-byte window yields no features.
  EXPECT_EQ(featureCount(randomBytes(31, 1)), 0u);
  EXPECT_EQ(featureCount(randomBytes(32, 1)), 1u) << "the three extra windows are the one window";
  // 1 KiB: windows at 0, 128, ..., 896, then the middle and the last.
  EXPECT_EQ(featureCount(randomBytes(1024, 2)), 8u + 2u);
  // 16,512 bytes sample every 129 bytes (128 windows), 16,511 every 128 (129).
  EXPECT_EQ(featureCount(randomBytes(16512, 3)), 128u + 2u);
  EXPECT_EQ(featureCount(randomBytes(16511, 3)), 129u + 2u);
  // Repeated content gives each distinct hash once.
  EXPECT_EQ(featureCount(std::string(4096, 'x')), 1u);
}

TEST(BasisFeatureIndex, KeepsTheFirst64ChunksOfAFeature) {
  BasisFeatureIndex index(nullptr);
  const uint64_t feature = 42;
  // Sixty-five ids are entered under the same feature, and the 65th is silently left out.
  for (uint64_t id = 0; id < 65; ++id) ASSERT_TRUE(index.enter(std::span<const uint64_t>(&feature, 1), id).ok());
  std::vector<uint64_t> ids;
  index.forEachId(feature, [&](uint64_t id) { ids.push_back(id); });
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 63u);
  // A feature that was never entered reports a count of zero.
  EXPECT_EQ(index.countOf(7), 0u);
}

// Chunks entered under chosen features, each with a raw copy of `length`.
struct Lists {
  BasisFeatureIndex index{nullptr};
  std::vector<BasisSpan> table;

  void add(std::vector<uint64_t> features, uint64_t length) {
    uint64_t id = table.size();
    // Offsets spaced 100000 apart keep the spans distinct, and the id is always the span's index
    // in the table.
    table.push_back(BasisSpan{id * 100000, length});
    ASSERT_TRUE(index.enter(features, id).ok());
  }
  std::vector<uint64_t> select(std::vector<uint64_t> features, uint64_t length) {
    auto choice = selectBasisCandidates(nullptr, features, length, table, index);
    EXPECT_TRUE(choice.ok());
    if (!choice.ok()) return {};
    // Only the first count entries of ids hold candidates.
    return std::vector<uint64_t>(choice->ids.begin(), choice->ids.begin() + choice->count);
  }
};

TEST(SelectBasisCandidates, RanksBySharedFeaturesThenByEarlierChunk) {
  Lists lists;
  for (uint64_t id = 0; id < 12; ++id) {
    // Chunks 2 and 9 share two features, chunk 5 three, the others one.
    std::vector<uint64_t> features{1};
    if (id == 2 || id == 9 || id == 5) features.push_back(2);
    if (id == 5) features.push_back(3);
    lists.add(features, 1000);
  }
  // Chunk 5 leads with three shared features, then 2 and 9 with two each in id order, then the
  // earliest of those sharing one, until the cap of eight is reached.
  EXPECT_EQ(lists.select({1, 2, 3}, 1000), (std::vector<uint64_t>{5, 2, 9, 0, 1, 3, 4, 6}))
      << "eight at most: chunks 7, 8, 10 and 11 are never chosen";
}

TEST(SelectBasisCandidates, LeavesOutFarLengthsAndChunksWithoutACopy) {
  Lists lists;
  lists.add({1}, 1000);
  lists.add({1}, 0);  // no raw copy kept
  // The larger length divided by the smaller must stay below 5. Here 4999 / 1000 gives 4, which
  // keeps chunk 0, while 5000 / 1000 gives 5 and drops it. Chunk 1 has length zero and is never
  // chosen.
  EXPECT_EQ(lists.select({1}, 4999), (std::vector<uint64_t>{0})) << "quotient 4";
  EXPECT_EQ(lists.select({1}, 5000), (std::vector<uint64_t>{})) << "quotient 5";
  EXPECT_EQ(lists.select({1}, 199), (std::vector<uint64_t>{})) << "1000 / 199 = 5";
  EXPECT_EQ(lists.select({1}, 201), (std::vector<uint64_t>{0})) << "1000 / 201 = 4";
  EXPECT_EQ(lists.select({9}, 1000), (std::vector<uint64_t>{}));
}

TEST(SelectBasisCandidates, AnIdOutsideTheTableIsRefused) {
  Lists lists;
  lists.add({1}, 1000);
  // The index still holds id 0, but the table is now empty. This makes the id out of range, so
  // selection fails instead of skipping it.
  lists.table.clear();
  std::vector<uint64_t> features{1};
  EXPECT_EQ(selectBasisCandidates(nullptr, features, 1000, lists.table, lists.index).error(),
            ErrorCode::InvalidBasisCandidate);
}

TEST(SelectBasisCandidates, FindsAnEditedCopyOfAnEarlierChunk) {
  std::string earlier = randomBytes(65536, 7);
  std::string edited = earlier;
  edited[30000] ^= 1;
  BasisFeatureIndex index(nullptr);
  BudgetArray<uint64_t> features;
  // Chunk 0 comes from unrelated random bytes and shares no feature with the edit, so only chunk 1
  // should be chosen.
  ASSERT_TRUE(computeBasisFeatures(randomBytes(65536, 8), features).ok());
  ASSERT_TRUE(index.enter(std::span<const uint64_t>(features.data(), features.size()), 0).ok());
  ASSERT_TRUE(computeBasisFeatures(earlier, features).ok());
  ASSERT_TRUE(index.enter(std::span<const uint64_t>(features.data(), features.size()), 1).ok());
  std::vector<BasisSpan> table{{0, 65536}, {65536, 65536}};
  // This overload computes the features of the edited bytes itself. A single flipped bit leaves
  // most sampled windows unchanged.
  auto choice = selectBasisCandidates(nullptr, edited, table, index);
  ASSERT_TRUE(choice.ok());
  ASSERT_EQ(choice->count, 1u);
  EXPECT_EQ(choice->ids[0], 1u);
}

}  // namespace
}  // namespace vex
