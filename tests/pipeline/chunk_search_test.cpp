// The per-chunk candidate search: its policy rules, shortcuts, references
// and what it hands the ledger.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "container/chunk_records.h"
#include "core/cancel.h"
#include "pipeline/chunk_search.h"
#include "support/run_program.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using testing::randomBytes;

using List = CandidateLedger::List;

// Deterministic, highly repetitive text built from six words by a seeded mt19937 and cut to
// exactly `length` bytes. It is the compressible counterpart of randomBytes.
std::string text(size_t length, uint32_t seed) {
  static const char* kWords[] = {"chunk ", "member ", "payload ", "stage ", "digest\n", "basis "};
  std::mt19937 generator(seed);
  std::string out;
  while (out.size() < length) out += kWords[generator() % 6];
  out.resize(length);
  return out;
}

// Keeps the order in which ids were noted on the chosen list, so tests can compare whole
// sequences.
std::vector<std::string_view> idsIn(const CandidateLog& log, List list) {
  std::vector<std::string_view> ids;
  for (const CandidateLog::Item& item : log.items()) {
    if (item.list == list) ids.push_back(item.id);
  }
  return ids;
}

bool holds(const std::vector<std::string_view>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A raw chunk spool holding the given bases one after another, and a plan
// that tries them in that order.
class SearchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own empty spool file in a private directory; O_TRUNC clears anything left
    // from before.
    fd_ = open((dir_ / "raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    // The received signal is cleared after every test, so ASignalCancelsAtTheNextCandidate cannot
    // cancel the tests that follow it.
    resetReceivedSignalForTesting();
  }

  // Bases are written back to back; each gets its position as its id along with its span. For
  // example, two 4096-byte bases get spans {0, 4096} and {4096, 4096}.
  ChunkSearchPlan planWithBases(const std::vector<std::string>& bases) {
    ChunkSearchPlan plan;
    plan.references = true;
    uint64_t offset = 0;
    for (const std::string& basis : bases) {
      EXPECT_EQ(pwrite(fd_, basis.data(), basis.size(), offset), static_cast<ssize_t>(basis.size()));
      plan.bases[plan.baseCount] = ChosenBasis{plan.baseCount, BasisSpan{offset, basis.size()}};
      ++plan.baseCount;
      offset += basis.size();
    }
    return plan;
  }

  // The log is cleared first, so each call's assertions see only the items from that search.
  Result<ChunkEncoding> search(const std::string& chunk, const ChunkSearchPlan& plan,
                               BudgetAllocator* budget = nullptr, std::string_view policy = "maximum") {
    ChunkSearchContext context(io_);
    context.budget = budget;
    context.rawSpoolFd = fd_;
    context.policy = policy;
    log_.clear();
    return searchChunkEncoding(context, chunk, plan, log_);
  }

  testing::TempDir dir_;
  SystemIo io_ = SystemIo::posix();
  int fd_ = -1;
  CandidateLog log_;
};

TEST(ChunkSearchPolicy, LevelsReferencesAndSolidEligibility) {
  auto levels = [](std::string_view policy) {
    auto list = policyZstdLevels(policy);
    return std::vector<uint8_t>(list.begin(), list.end());
  };
  // The reference level read from each list is 9 for maximum and 3 for fast.
  EXPECT_EQ(levels("fast"), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(levels("streaming"), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(levels("low-metadata"), (std::vector<uint8_t>{3}));
  EXPECT_EQ(levels("maximum"), (std::vector<uint8_t>{3, 9, 19}));
  EXPECT_EQ(levels("dedup"), (std::vector<uint8_t>{3, 9}));
  EXPECT_EQ(referenceLevel(policyZstdLevels("maximum")), 9);
  EXPECT_EQ(referenceLevel(policyZstdLevels("fast")), 3);
  EXPECT_TRUE(policyUsesReferences("maximum"));
  EXPECT_TRUE(policyUsesReferences("dedup"));
  EXPECT_FALSE(policyUsesReferences("fast"));

  const uint64_t k64MiB = 67108864;
  // Under maximum, 2 with exactly 64 MiB and 4 with UINT64_MAX qualify, while 3 with one byte over
  // 64 MiB does not. Fast qualifies only when the first flag is set, and the second flag rules out
  // even maximum.
  EXPECT_TRUE(wantsSolidCandidates(false, false, "maximum", 2, k64MiB));
  EXPECT_FALSE(wantsSolidCandidates(false, false, "maximum", 3, k64MiB + 1));
  EXPECT_TRUE(wantsSolidCandidates(false, false, "maximum", 4, UINT64_MAX));
  EXPECT_FALSE(wantsSolidCandidates(false, false, "fast", 4, 1));
  EXPECT_TRUE(wantsSolidCandidates(true, false, "fast", 4, 1));
  EXPECT_FALSE(wantsSolidCandidates(false, true, "maximum", 4, 1));
}

TEST(ChunkSearchShortcuts, IncompressibleSampleAndReferenceSaving) {
  std::string noise = randomBytes(1048576, 1);
  // The cost given here is the raw cost of size + 40; one byte less means the first level beats
  // it.
  EXPECT_TRUE(looksIncompressible(noise, noise.size() + 40));
  EXPECT_FALSE(looksIncompressible(noise, noise.size() + 39)) << "the first level beat RAW";
  EXPECT_FALSE(looksIncompressible(noise.substr(0, 4095), 4095 + 40)) << "the sample needs 4096 bytes";
  EXPECT_TRUE(looksIncompressible(noise.substr(0, 4096), 4096 + 40));
  EXPECT_FALSE(looksIncompressible(text(1048576, 2), 1048576 + 40));

  // A reference counts only when the saving exceeds both 1025 bytes and 1 % of the first cost. For
  // 12000 against 10000, 2000 exceeds 1025 and 120; for 200000 against 198000, 2000 is not more
  // than 2000.
  EXPECT_TRUE(referenceShortcut(12000, 10000)) << "2000 saved, more than 120";
  EXPECT_FALSE(referenceShortcut(11000, 10000)) << "1000 saved, below 1025";
  EXPECT_FALSE(referenceShortcut(10000, 10000));
  EXPECT_FALSE(referenceShortcut(200000, 198000)) << "2000 is not more than 1 %";
}

TEST_F(SearchFixture, DuplicateEndsTheSearch) {
  CandidateLog log;
  // A duplicate costs a flat 80, stores nothing and points at the earlier chunk's id. It is the
  // only candidate logged.
  ChunkEncoding duplicate = duplicateEncoding(3, log);
  EXPECT_EQ(duplicate.mode, kModeCdcDup);
  EXPECT_EQ(duplicate.cost, 80u);
  EXPECT_TRUE(duplicate.hasBasis);
  EXPECT_EQ(duplicate.basisId, 3u);
  EXPECT_TRUE(duplicate.stored.empty());
  EXPECT_EQ(idsIn(log, List::Evaluated), (std::vector<std::string_view>{"chunk.duplicate.digest-v1"}));
  EXPECT_EQ(idsIn(log, List::Selected), (std::vector<std::string_view>{"chunk.duplicate.digest-v1"}));
}

TEST_F(SearchFixture, RandomChunkStaysRawAndSkipsTheSlowLevels) {
  std::string noise = randomBytes(1048576, 3);
  auto encoding = search(noise, ChunkSearchPlan());
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->mode, kModeRaw);
  EXPECT_EQ(encoding->cost, noise.size() + 40);
  EXPECT_EQ(encoding->stored.data(), noise.data()) << "RAW points at the caller's bytes";
  // Once the first level failed to beat RAW, the slower levels 9 and 19 are logged as skipped
  // rather than tried.
  EXPECT_EQ(idsIn(log_, List::Skipped),
            (std::vector<std::string_view>{"chunk.zstd.level-9.v1", "chunk.zstd.level-19.v1"}));
  EXPECT_EQ(idsIn(log_, List::Selected), (std::vector<std::string_view>{"chunk.raw.v1"}));
}

TEST_F(SearchFixture, TextTakesTheBestZstdLevel) {
  std::string chunk = text(200000, 4);
  auto encoding = search(chunk, ChunkSearchPlan(), nullptr, "fast");
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->mode, kModeZstdFrame);
  // A zstd frame costs its stored size plus 64. Under the fast policy only levels 1 and 3 are
  // evaluated, after duplicate and raw.
  EXPECT_EQ(encoding->cost, encoding->stored.size() + 64);
  EXPECT_EQ(idsIn(log_, List::Evaluated),
            (std::vector<std::string_view>{"chunk.duplicate.digest-v1", "chunk.raw.v1", "chunk.zstd.level-1.v1",
                                           "chunk.zstd.level-3.v1"}));
}

TEST_F(SearchFixture, SmallPatchIsConclusiveAndSkipsTheDelta) {
  std::string chunk = randomBytes(4096, 5);
  for (auto [changed, conclusive] : {std::pair{245, true}, std::pair{246, false}}) {
    // One run of `changed` differing bytes: a stream of 11 + changed bytes,
    // 256 for 245 (4096 / 16) and 257 for 246.
    std::string basis = chunk;
    for (int i = 0; i < changed; ++i) basis[i] = static_cast<char>(~basis[i]);
    // Two equal bases, so that a rank-1 patch candidate exists to be evaluated when the rank-0
    // patch is not conclusive.
    ChunkSearchPlan plan = planWithBases({basis, basis});
    auto encoding = search(chunk, plan);
    ASSERT_TRUE(encoding.ok());
    EXPECT_EQ(encoding->mode, kModeRefPatchBasic);
    EXPECT_EQ(encoding->basisId, 0u);
    EXPECT_EQ(holds(idsIn(log_, List::Skipped), "chunk.ref-delta.rank-0.zstd-9.v1"), conclusive) << changed;
    EXPECT_EQ(holds(idsIn(log_, List::Evaluated), "chunk.ref-patch.rank-1.zstd-9.v1"), !conclusive) << changed;
  }
}

TEST_F(SearchFixture, DeltaAgainstALongerBasis) {
  std::string basis = randomBytes(65536, 6);
  // The chunk is two long runs copied from the basis with 100 new bytes between them, so a delta
  // against the basis stays far smaller than the chunk.
  std::string chunk = basis.substr(1000, 30000) + randomBytes(100, 7) + basis.substr(40000, 20000);
  auto encoding = search(chunk, planWithBases({basis}));
  ASSERT_TRUE(encoding.ok());
  EXPECT_EQ(encoding->mode, kModeRefDeltaBasic);
  EXPECT_LT(encoding->stored.size(), 1000u);
  // A reference delta costs its stored size plus 96.
  EXPECT_EQ(encoding->cost, encoding->stored.size() + 96);
  EXPECT_TRUE(holds(idsIn(log_, List::Selected), "chunk.ref-delta.rank-0.zstd-9.v1"));
  EXPECT_TRUE(holds(idsIn(log_, List::Evaluated), "basis.top8.features-v1"));
}

TEST_F(SearchFixture, ShortChunksAndDisallowedReferencesTryNoBasis) {
  std::string chunk = randomBytes(63, 8);
  ChunkSearchPlan plan;  // the driver plans no references for such chunks
  auto encoding = search(chunk, plan);
  ASSERT_TRUE(encoding.ok());
  EXPECT_FALSE(holds(idsIn(log_, List::Evaluated), "basis.top8.features-v1"));
}

TEST_F(SearchFixture, LevelsWhoseMemoryIsRefusedAreSkipped) {
  std::string chunk = text(1048576, 9);
  // The 8 MiB limit admits level 3 but refuses 9 and 19, which are then logged as skipped rather
  // than failing the search.
  BudgetAllocator budget(8 << 20, 0);  // room for level 3, not for 9 or 19
  auto encoding = search(chunk, ChunkSearchPlan(), &budget);
  ASSERT_TRUE(encoding.ok()) << errorName(encoding.error());
  EXPECT_EQ(encoding->mode, kModeZstdFrame);
  EXPECT_EQ(idsIn(log_, List::Skipped),
            (std::vector<std::string_view>{"chunk.zstd.level-9.v1", "chunk.zstd.level-19.v1"}));

  BudgetAllocator tiny(4096, 0);
  auto raw = search(chunk, ChunkSearchPlan(), &tiny);
  // Even a 4096-byte budget still yields RAW, since raw stores the caller's bytes.
  ASSERT_TRUE(raw.ok()) << "RAW always stands";
  EXPECT_EQ(raw->mode, kModeRaw);
}

TEST_F(SearchFixture, ASignalCancelsAtTheNextCandidate) {
  ReceivedSignal.store(SIGINT);
  EXPECT_EQ(search(text(10000, 10), ChunkSearchPlan()).error(), ErrorCode::Cancelled);
}

TEST_F(SearchFixture, AShortRawSpoolIsAChangedSpool) {
  ChunkSearchPlan plan = planWithBases({randomBytes(5000, 11)});
  // The span claims 1000 bytes more than were written; reading past the end of the spool is
  // reported as PayloadSpoolChanged.
  plan.bases[0].span.length = 6000;
  EXPECT_EQ(search(randomBytes(5000, 12), plan).error(), ErrorCode::PayloadSpoolChanged);
}

TEST(CandidateLedger, KeepsEachIdOnceInFirstOrder) {
  CandidateLedger ledger(nullptr);
  CandidateLog first;
  first.note(List::Evaluated, "chunk.raw.v1");
  first.note(List::Selected, "chunk.raw.v1");
  CandidateLog second;
  second.note(List::Evaluated, "chunk.zstd.level-3.v1");
  second.note(List::Evaluated, "chunk.raw.v1");
  second.note(List::Selected, "chunk.raw.v1");
  ASSERT_TRUE(first.replayInto(ledger).ok());
  ASSERT_TRUE(second.replayInto(ledger).ok());
  // raw.v1 appears once even though both logs evaluated it, and it keeps its first position ahead
  // of level 3.
  EXPECT_EQ(std::vector<std::string_view>(ledger.evaluated().begin(), ledger.evaluated().end()),
            (std::vector<std::string_view>{"chunk.raw.v1", "chunk.zstd.level-3.v1"}));
  EXPECT_EQ(ledger.selected().size(), 1u);
  EXPECT_TRUE(ledger.skipped().empty());
}

}  // namespace
}  // namespace vex
