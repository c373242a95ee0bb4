// The in-memory solid-group search on collected trees: which candidates each
// objective tries and in what order, the smallest kept, candidates that
// cannot get their memory skipped, and sources that change or a signal that
// arrives ending it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/codec_compress.h"
#include "core/cancel.h"
#include "core/worker_thread.h"
#include "solid/materialized_search.h"
#include "collected_inputs.h"
#include "support/run_program.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using testing::TempDir;
using testing::writeFile;

// The ledger's ids are copied into owned strings so that they can be compared with whole vectors.
std::vector<std::string> asStrings(std::span<const std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The line text repeats every 97 lines, which keeps the text compressible and its size linear in
// lines.
std::string someText(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string(i % 97) + " of the text\n";
  return text;
}

// A collected tree and what the search is given of it.
class SearchFixture : public ::testing::Test, protected testing::CollectedInputs {
 protected:
  // The fixture's ledger is used unless the caller passes its own. The trace is opened with an
  // unlimited bound before the search, and the budget may be null.
  Result<SolidIncumbent> search(Objective objective, BudgetAllocator* budget = nullptr,
                                CandidateLedger* ledger = nullptr) {
    SolidTrace trace(budget, objective, ledger != nullptr ? ledger : &ledger_);
    trace.open(UINT64_MAX);
    return searchMaterialized(budget, inputs_, trace);
  }

  CandidateLedger ledger_{nullptr};
  TempDir dir_;
};

TEST_F(SearchFixture, CompactTriesEveryRecipeOfEveryPlainStreamInOrder) {
  testing::makeDirs(dir_ / "src");
  // Not a source text's name: only the plain streams apply.
  writeFile(dir_ / "src/notes.log", someText(400));
  collect(dir_ / "src");
  auto best = search(Objective::Compact);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  ASSERT_TRUE(best->present);
  // One directory with one file in it: the compact stream comes before the
  // entry stream.
  std::vector<std::string> expected;
  // 3 representations times 5 recipes gives 15 ids, with representations outermost, each in the
  // listed order.
  for (const char* representation : {"solid.data-v1", "solid.entries-v2-compact", "solid.entries-v2"}) {
    for (const char* recipe : {"zstd-3.v1", "zstd-9.v1", "zstd-19.v1", "xz-9e.v1", "br-11.v1"}) {
      expected.push_back(std::string(representation) + "." + recipe);
    }
  }
  EXPECT_EQ(asStrings(ledger_.evaluated()), expected);
  EXPECT_TRUE(ledger_.skipped().empty());
  ASSERT_FALSE(ledger_.selected().empty());
  // The first selected id is the first candidate tried.
  EXPECT_EQ(ledger_.selected()[0], "solid.data-v1.zstd-3.v1");
  EXPECT_FALSE(best->payload.empty());
  EXPECT_FALSE(best->manifest.empty());
  // The expected size is 8 bytes plus payload and manifest, plus 18 when the manifest is under 256
  // bytes and 22 otherwise. For example, a payload of 1000 and a manifest of 100 give 8 + 1000 +
  // 100 + 18 = 1126.
  EXPECT_EQ(best->archiveSize, 8 + best->payload.size() + best->manifest.size() + 18 * (best->manifest.size() < 256) +
                                   22 * (best->manifest.size() >= 256));
}

// Each representation is crossed with the five recipes in order, with br-11 dropped for
// structured.jsonl. For example, {"solid.data-v1", "structured.jsonl"} gives 5 + 4 = 9 ids.
std::vector<std::string> candidatesOf(std::initializer_list<const char*> representations) {
  std::vector<std::string> ids;
  for (std::string representation : representations) {
    const bool jsonl = representation == "structured.jsonl";
    for (const char* recipe : {"zstd-3.v1", "zstd-9.v1", "zstd-19.v1", "xz-9e.v1", "br-11.v1"}) {
      if (jsonl && std::string(recipe) == "br-11.v1") continue;  // no brotli for JSON lines
      ids.push_back(representation + "." + recipe);
    }
  }
  return ids;
}

// These lines are shorter than the spool test's and have no "ms" field.
std::string jsonLines(size_t lines) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    text += "{\"id\":" + std::to_string(i) + ",\"level\":\"info\",\"user\":\"u" + std::to_string(i % 31) + "\"}\n";
  }
  return text;
}

// There is one header row, then rows of id, a user cycling mod 31, and a score of i*7 mod 1000.
std::string csvTable(size_t rows) {
  std::string text = "id,name,score\n";
  for (size_t i = 0; i < rows; ++i) text += std::to_string(i) + ",u" + std::to_string(i % 31) + "," + std::to_string(i * 7 % 1000) + "\n";
  return text;
}

// A short C++ text, written as main.cpp, so that the source-text representation applies beside
// JSON lines.
const std::string kSource = "int compute(int first, int second) {\n  return first * second + 42;\n}\n";

TEST_F(SearchFixture, CompactTriesTheStructuredRepresentationsThatApplyInOrder) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
    std::vector<std::string> expected;
  } cases[] = {
      {"JSON lines beside a source file",
       [](const std::string& root) {
         writeFile(root + "/events.jsonl", jsonLines(300));
         writeFile(root + "/main.cpp", kSource);
       },
       candidatesOf({"solid.data-v1", "structured.jsonl", "structured.text-source", "solid.entries-v2"})},
      {"one table in its directory", [](const std::string& root) { writeFile(root + "/t.csv", csvTable(300)); },
       candidatesOf({"solid.data-v1", "structured.delimited", "solid.entries-v2-compact", "solid.entries-v2"})},
      {"a table beside a file that is not one",
       [](const std::string& root) {
         writeFile(root + "/t.csv", csvTable(300));
         writeFile(root + "/u.bin", csvTable(10));
       },
       candidatesOf({"solid.data-v1", "solid.entries-v2"})},
      {"a table beside a link: no structured representation",
       [](const std::string& root) {
         writeFile(root + "/t.csv", csvTable(300));
         writeFile(root + "/events.jsonl", jsonLines(300));
         ASSERT_EQ(symlink("t.csv", (root + "/link").c_str()), 0);
       },
       candidatesOf({"solid.data-v1", "solid.entries-v2"})},
  };
  // Each case has its own directory and ledger, so the candidates of one case never show in
  // another.
  for (const Case& c : cases) {
    TempDir dir;
    testing::makeDirs(dir / "src");
    c.make(dir / "src");
    collect(dir / "src");
    CandidateLedger ledger(nullptr);
    auto best = search(Objective::Compact, nullptr, &ledger);
    ASSERT_TRUE(best.ok()) << c.name << ": " << errorName(best.error());
    EXPECT_TRUE(best->present) << c.name;
    EXPECT_EQ(asStrings(ledger.evaluated()), c.expected) << c.name;
    EXPECT_TRUE(ledger.skipped().empty()) << c.name;
  }
}

using testing::SearchOutcome;

TEST_F(SearchFixture, TheArchiveIsTheSameWhateverTheWorkersAndTheBudget) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/events.jsonl", jsonLines(600));
  writeFile(dir_ / "src/main.cpp", kSource + someText(300));
  writeFile(dir_ / "src/notes.txt", someText(900));
  collect(dir_ / "src");
  const uint64_t xz = xzOneShotMemory(0);
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  // Only the CPU count and the memory limit vary between runs. The payload, manifest and ledger
  // lists of each run are returned for comparison.
  auto run = [&](uint32_t cpus, uint64_t memoryLimit, uint64_t* peak) {
    inputs_.io = SystemIo(&io_.ops(), io_.context(), cpus, io_.threadStackSize());
    BudgetAllocator budget(memoryLimit, 1 << 20);
    CandidateLedger ledger(nullptr);
    auto best = search(Objective::Compact, &budget, &ledger);
    EXPECT_TRUE(best.ok()) << errorName(best.error());
    SearchOutcome outcome;
    if (!best.ok()) return outcome;
    EXPECT_TRUE(best->present);
    outcome = {std::string(best->payload.view()), std::string(best->manifest.view()), asStrings(ledger.evaluated()),
               asStrings(ledger.skipped()), asStrings(ledger.selected())};
    // Only the winner is left on the budget: every reservation was given back.
    EXPECT_EQ(budget.memoryUsed(), best->payload.capacity() + best->manifest.capacity());
    // The peak must never pass the limit given to the budget.
    EXPECT_LE(budget.memoryPeak(), memoryLimit);
    *peak = budget.memoryPeak();
    return outcome;
  };
  uint64_t peak = 0;
  const SearchOutcome alone = testing::expectTheSameWhateverTheWorkersAndTheBudget(run, xz, peak);
  EXPECT_EQ(alone.evaluated, candidatesOf({"solid.data-v1", "structured.jsonl", "structured.text-source",
                                           "solid.entries-v2"}));
  EXPECT_TRUE(alone.skipped.empty());
  // The memory decides what runs together, not the number of CPUs: an xz
  // candidate, the brotli one and the zstd ones of a representation at once.
  EXPECT_GT(peak, xz + brotliOneShotMemory(0));
  // Every worker started by the search has been joined by the time it returns.
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
}

TEST_F(SearchFixture, FastTriesOnlyTheXzCandidateOfJsonLines) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/a.jsonl", jsonLines(400));
  writeFile(dir_ / "src/b.csv", csvTable(400));
  collect(dir_ / "src");
  auto best = search(Objective::Fast);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  // Under Fast only xz-9e is tried for data and JSON lines, and xz-9e and br-11 for entries.
  // Delimited and source-text candidates are not tried at all.
  EXPECT_EQ(asStrings(ledger_.evaluated()),
            (std::vector<std::string>{"solid.data-v1.xz-9e.v1", "structured.jsonl.xz-9e.v1",
                                      "solid.entries-v2.xz-9e.v1", "solid.entries-v2.br-11.v1"}));
  const std::vector<std::string> skipped = asStrings(ledger_.skipped());
  for (const char* id : {"structured.jsonl.zstd-3.v1", "structured.jsonl.zstd-9.v1", "structured.jsonl.zstd-19.v1"}) {
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), id), skipped.end()) << id;
  }
  // Delimited and source-text ids are not even listed as skipped, unlike the JSON-lines zstd ones.
  for (const std::string& id : skipped) {
    EXPECT_EQ(id.find("structured.delimited"), std::string::npos) << id;
    EXPECT_EQ(id.find("structured.text-source"), std::string::npos) << id;
  }
}

TEST_F(SearchFixture, FastCompressesOnlyTheAllowlistAndSkipsTheRest) {
  testing::makeDirs(dir_ / "src/sub");
  writeFile(dir_ / "src/sub/a.txt", someText(300));
  writeFile(dir_ / "src/b.txt", someText(200));
  ASSERT_EQ(symlink("b.txt", (dir_ / "src/link").c_str()), 0);
  collect(dir_ / "src");
  auto best = search(Objective::Fast);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_TRUE(best->present);
  EXPECT_EQ(asStrings(ledger_.evaluated()),
            (std::vector<std::string>{"solid.data-v1.xz-9e.v1", "solid.entries-v2.xz-9e.v1",
                                      "solid.entries-v2.br-11.v1"}));
  // Skipped ids keep the same representation-then-recipe order as evaluated ones.
  EXPECT_EQ(asStrings(ledger_.skipped()),
            (std::vector<std::string>{"solid.data-v1.zstd-3.v1", "solid.data-v1.zstd-9.v1", "solid.data-v1.zstd-19.v1",
                                      "solid.data-v1.br-11.v1", "solid.entries-v2.zstd-3.v1",
                                      "solid.entries-v2.zstd-9.v1", "solid.entries-v2.zstd-19.v1"}));
  EXPECT_NE(best->frameKind, "SOLID_ZSTD_FRAME");
}

TEST_F(SearchFixture, CandidatesWithoutMemoryAreSkippedAndTheSearchSucceeds) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/a.txt", someText(20000));
  collect(dir_ / "src");
  // Room for the streams, not for a single codec.
  BudgetAllocator budget(inputs_.contentBytes * 2 + 65536, 1 << 20);
  auto best = search(Objective::Compact, &budget);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_FALSE(best->present);
  // The plain streams' 15 candidates start and fail for want of memory; the
  // source-text container cannot be held, so its 5 are skipped unstarted.
  EXPECT_EQ(ledger_.evaluated().size(), 15u);
  // 20 is the 15 candidates that failed plus the 5 that never started, so a candidate that fails
  // for memory is listed both as evaluated and as skipped.
  EXPECT_EQ(ledger_.skipped().size(), 20u);
  EXPECT_TRUE(ledger_.selected().empty());

  // Not even room for a stream: every candidate is skipped without a start.
  CandidateLedger tight(nullptr);
  // 4096 bytes holds no stream of this tree.
  BudgetAllocator tiny(4096, 1 << 20);
  SolidTrace trace(&tiny, Objective::Compact, &tight);
  auto none = searchMaterialized(&tiny, inputs_, trace);
  ASSERT_TRUE(none.ok()) << errorName(none.error());
  EXPECT_FALSE(none->present);
  // JSON lines' 4 are among them: without reading the file there is no
  // telling that the representation would not apply.
  EXPECT_TRUE(tight.evaluated().empty());
  // 24 is the 15 plain candidates, the 5 source-text ones and the 4 JSON-lines ones.
  EXPECT_EQ(tight.skipped().size(), 24u);
}

TEST_F(SearchFixture, ASourceThatChangedEndsTheSearch) {
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
  } cases[] = {
      {"grown", [](const std::string& path) { writeFile(path, someText(401)); }},
      {"a FIFO in its place",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       }},
      {"a link in its place",
       [](const std::string& path) {
         writeFile(path + ".other", someText(400));
         ASSERT_EQ(rename((path + ".other").c_str(), (path + ".keep").c_str()), 0);
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink((path + ".keep").c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::makeDirs(dir / "src");
    writeFile(dir / "src/a.txt", someText(400));
    collect(dir / "src");
    // The change falls after collection and before the search, so the search is the first to see
    // it.
    c.change(dir / "src/a.txt");
    auto best = search(Objective::Compact);
    // Success is mapped to None so that a missed refusal shows in the message.
    EXPECT_EQ(best.ok() ? ErrorCode::None : best.error(), ErrorCode::SourceChangedDuringPack) << c.what;
  }
}

// A parent that raises SIGINT's flag when the first block of 32 MiB or more
// is asked for: xz's dictionary, inside its compression.
struct SignallingParent {
  // Storing 2, SIGINT's number on POSIX, sets the flag as a received SIGINT would. The block is
  // still allocated from the heap, so the compression goes on until it checks the flag.
  static void* allocate(void*, size_t length, size_t alignment) {
    if (length >= (size_t{32} << 20)) ReceivedSignal.store(2);
    return heapAllocator().allocate(length, alignment);
  }
  // Resize, remap and release pass straight to the heap allocator, so that only allocate differs.
  static bool resize(void*, void* block, size_t length, size_t alignment, size_t newLength) {
    return heapAllocator().resize(block, length, alignment, newLength);
  }
  static void* remap(void*, void* block, size_t length, size_t alignment, size_t newLength) {
    return heapAllocator().remap(block, length, alignment, newLength);
  }
  static void release(void*, void* block, size_t length, size_t alignment) {
    heapAllocator().free(block, length, alignment);
  }
  static constexpr AllocatorOps kOps{allocate, resize, remap, release, false};
};

TEST_F(SearchFixture, ASignalDuringXzEndsTheSearch) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/a.txt", someText(2000));
  collect(dir_ / "src");
  // The flag is cleared both before and after, so that it neither comes from nor leaks into
  // another test.
  resetReceivedSignalForTesting();
  BudgetAllocator budget(4ull << 30, 1 << 20, AllocatorInterface{&SignallingParent::kOps, nullptr});
  auto best = search(Objective::Fast, &budget);
  resetReceivedSignalForTesting();
  EXPECT_EQ(best.ok() ? ErrorCode::None : best.error(), ErrorCode::Cancelled);
  // xz-9e of data is the first candidate under Fast, so the signal arrives during it and nothing
  // after it is tried.
  EXPECT_EQ(asStrings(ledger_.evaluated()), std::vector<std::string>{"solid.data-v1.xz-9e.v1"});
}

TEST_F(SearchFixture, ASignalEndsEveryRunningCandidateAndJoinsTheWorkers) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/a.txt", someText(20000));
  writeFile(dir_ / "src/events.jsonl", jsonLines(2000));
  collect(dir_ / "src");
  // Eight CPUs let several candidates run at once when the signal arrives.
  inputs_.io = SystemIo(&io_.ops(), io_.context(), 8, io_.threadStackSize());
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  resetReceivedSignalForTesting();
  BudgetAllocator budget(8ull << 30, 1 << 20, AllocatorInterface{&SignallingParent::kOps, nullptr});
  auto best = search(Objective::Compact, &budget);
  resetReceivedSignalForTesting();
  EXPECT_EQ(best.ok() ? ErrorCode::None : best.error(), ErrorCode::Cancelled);
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
  // With no winner kept, every reservation has been returned to the budget.
  EXPECT_EQ(budget.memoryUsed(), 0u);
  // The zstd candidates started beside xz end there too: none is decided
  // after the one the signal came in.
  EXPECT_LE(ledger_.evaluated().size(), 4u);
}

TEST(SolidZstdLevels, OneToFourDistinctLevelsFromOneTo22) {
  struct Case {
    std::vector<uint8_t> levels;
    bool valid;
  } cases[] = {
      {{3, 9, 19}, true}, {{}, true},      {{1, 22}, true},          {{3, 3}, false},
      {{0}, false},       {{23}, false},   {{1, 2, 3, 4, 5}, false}, {{1, 2, 3, 4}, true},
  };
  // A valid list has one to four distinct levels, each from 1 to 22, and an empty list is also
  // accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(checkSolidZstdLevels(c.levels).ok(), c.valid) << c.levels.size();
  }
}

TEST(SolidSourceName, LastComponentAfterTrailingSlashes) {
  EXPECT_EQ(solidSourceName("a/b/tree"), "tree");
  EXPECT_EQ(solidSourceName("a/b/tree//"), "tree");
  EXPECT_EQ(solidSourceName("file"), "file");
  // A path made only of slashes has no last component, so the name is empty.
  EXPECT_EQ(solidSourceName("/"), "");
}

}  // namespace
}  // namespace vex
