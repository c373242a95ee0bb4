// The JSON-lines shortcut search on collected trees: the in-memory road and
// the spool road (with limits small enough to cut kilobyte files) each give
// a spooled payload that decodes to the tree's entry stream; inputs that do
// not structure give nothing, and files that do not fit the memory budget
// together take the spool road.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/codec_compress.h"
#include "codec/codec_decode.h"
#include "container/archive_format.h"
#include "core/worker_thread.h"
#include "decode/structured_container.h"
#include "solid/jsonl_shortcut_search.h"
#include "solid/solid_stream_writer.h"
#include "collected_inputs.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::TempDir;
using testing::writeFile;

// Fields repeat with periods of 5 and 31 so the text has structure to find, and `seed` shifts n so
// two files differ. For n = 0 the line is {"ts":1700000000,"level":"warn","user":"u0","ms":0}.
// Lines run to about 55 bytes.
std::string jsonLines(size_t lines, size_t seed = 0) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    const size_t n = i + seed;
    text += "{\"ts\":" + std::to_string(1700000000 + n * 3) + ",\"level\":\"" + (n % 5 ? "info" : "warn") +
            "\",\"user\":\"u" + std::to_string(n % 31) + "\",\"ms\":" + std::to_string(n * 7 % 1000) + "}\n";
  }
  return text;
}

// The segment pair is small enough to cut kilobyte files. A 300-line file (about 16 KB) is over
// largestWholeFile, so it is cut rather than read whole. A line longer than 2048 bytes leaves a
// window with no line feed.
JsonlSpoolLimits smallLimits() {
  JsonlSpoolLimits limits;
  limits.largestWholeFile = 4096;
  limits.largestFile = 1 << 20;
  limits.segments = JsonlSegmentLimits{1024, 2048};
  return limits;
}

// The copies outlive the ledger, which each run replaces.
std::vector<std::string> asStrings(std::span<const std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// The four candidates, in the order the ledger is expected to record them.
const std::vector<std::string> kEveryCandidate = {"structured.jsonl.zstd-3.v1", "structured.jsonl.zstd-9.v1",
                                                  "structured.jsonl.zstd-19.v1", "structured.jsonl.xz-9e.v1"};

class ShortcutSearchTest : public ::testing::Test, protected testing::CollectedInputs {
 protected:
  void SetUp() override {
    // The caller's VEX_SPOOL_DIR is kept for TearDown. Spool files then land in a directory the
    // test can check.
    if (const char* before = ::getenv("VEX_SPOOL_DIR")) spoolBefore_ = before;
    ASSERT_EQ(::setenv("VEX_SPOOL_DIR", spool_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    // By now every spool the search made, the winning payload's included, must have been removed.
    EXPECT_TRUE(testing::listDir(spool_.path()).empty());
    if (spoolBefore_) {
      ::setenv("VEX_SPOOL_DIR", spoolBefore_->c_str(), 1);
    } else {
      ::unsetenv("VEX_SPOOL_DIR");
    }
  }

  // An unbounded trace tied to ledger_ records each candidate the search evaluates, skips or
  // selects.
  Result<SpoolIncumbent> search(const JsonlSpoolLimits& limits, BudgetAllocator* budget) {
    SolidTrace trace(budget, Objective::Compact, &ledger_);
    trace.open(UINT64_MAX);
    return searchStructuredJsonlShortcutWith(budget, inputs_, trace, limits);
  }

  // The payload in the incumbent's spool, decoded and rebuilt: the tree's
  // entry stream.
  void expectEntryStream(const SpoolIncumbent& best, BudgetAllocator* budget) {
    ASSERT_TRUE(best.present);
    EXPECT_EQ(best.streamWord, "entries-v2");
    EXPECT_EQ(best.frameKind, "STRUCT_JSONL");
    std::string payload(best.payloadSize, '\0');
    auto got = io_.readAt(best.payload.fd(), payload.data(), payload.size(), 0);
    // The whole payload is read from offset 0, and fstat then confirms the spool holds nothing
    // past payloadSize.
    ASSERT_TRUE(got.ok() && *got == payload.size());
    auto size = io_.fstat(best.payload.fd());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->size, best.payloadSize);
    EXPECT_EQ(best.archiveSize, estimateArchiveSize(best.payloadSize, best.manifest.size()));

    // xz and zstd candidates can both win, so the stream's magic picks the decoder.
    const bool xz = payload.substr(0, 5) == "\xFD" "7zXZ";
    auto container = decodeByCodecName(budget, payload, xz ? "xz" : "zstd");
    ASSERT_TRUE(container.ok()) << errorName(container.error());
    // Decoding is capped at 64 MiB (1 << 26), far above these trees.
    auto decoded = decodeStructuredJsonlStream(budget, container->view(), StreamBound{uint64_t{1} << 26});
    ASSERT_TRUE(decoded.ok()) << errorName(decoded.error());
    BudgetBuffer expected(budget);
    BufferTextSink sink(expected);
    // Rewriting the collected entries into a buffer gives the stream the decoded container must
    // match byte for byte.
    ASSERT_TRUE(writeSolidStream(io_, budget, SolidStreamKind::Entries, inputs_.entries, inputs_.profile, sink).ok());
    EXPECT_TRUE(decoded->view() == expected.view());
  }

  CandidateLedger ledger_{nullptr};
  TempDir dir_;
  TempDir spool_;
  std::optional<std::string> spoolBefore_;
};

TEST_F(ShortcutSearchTest, BothRoadsGiveASpooledPayloadOfTheEntryStream) {
  testing::makeDirs(dir_ / "logs/old");
  writeFile(dir_ / "logs/a.jsonl", jsonLines(300));
  writeFile(dir_ / "logs/old/b.ndjson", jsonLines(50, 7000));
  // A file that is not JSON-lines is in the tree too, so the entry stream must cover it.
  writeFile(dir_ / "logs/notes.txt", "kept as it is\n");
  collect(dir_ / "logs");
  struct Road {
    const char* name;
    JsonlSpoolLimits limits;
  } roads[] = {{"in memory", JsonlSpoolLimits{}}, {"through spools", smallLimits()}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // The ledger is reset per road so each road's lists hold only its own candidates.
    ledger_ = CandidateLedger(nullptr);
    BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
    auto best = search(road.limits, &budget);
    ASSERT_TRUE(best.ok()) << errorName(best.error());
    EXPECT_EQ(asStrings(ledger_.evaluated()), kEveryCandidate);
    EXPECT_TRUE(ledger_.skipped().empty());
    expectEntryStream(*best, &budget);
  }
}

TEST_F(ShortcutSearchTest, InputsThatDoNotStructureGiveNothing) {
  struct Case {
    const char* name;
    JsonlSpoolLimits limits;
    void (*make)(const std::string& root);
  } cases[] = {
      {"a window without a line feed", smallLimits(),
       [](const std::string& root) {
         // Thirty ordinary lines are followed by one of over 3000 bytes, longer than the 2048-byte
         // window, so no cut can be placed.
         writeFile(root + "/a.jsonl", jsonLines(30) + "{\"long\":\"" + std::string(3000, 'x') + "\"}\n");
       }},
      {"a file over the largest", smallLimits(),
       [](const std::string& root) { writeFile(root + "/a.jsonl", jsonLines(30000)); }},
      {"nothing the transform shrinks, in memory", JsonlSpoolLimits{},
       [](const std::string& root) { writeFile(root + "/a.jsonl", "{\"a\":1}\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path());
    collect(dir.path());
    ledger_ = CandidateLedger(nullptr);
    BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
    auto best = search(c.limits, &budget);
    ASSERT_TRUE(best.ok()) << errorName(best.error());
    EXPECT_FALSE(best->present);
    // These inputs are turned away before any codec candidate is tried.
    EXPECT_TRUE(ledger_.evaluated().empty());
  }
}

TEST_F(ShortcutSearchTest, FilesThatDoNotFitTheBudgetTogetherTakeTheSpoolRoad) {
  JsonlSpoolLimits limits = smallLimits();
  // Each file is about 55 KB, so it can be read whole. Together the 20 files (about 1.1 MB) are
  // far over the 400000-byte budget, which forces the spool road.
  limits.largestWholeFile = 65536;
  for (int i = 0; i < 20; ++i) writeFile(dir_ / ("part" + std::to_string(i) + ".jsonl"), jsonLines(1000, i * 1000));
  collect(dir_.path());
  // Room for one file and its frame at a time, not for the container; the
  // spool candidates then find no room for their codecs and are skipped.
  BudgetAllocator budget(400000, uint64_t{1} << 30);
  auto best = search(limits, &budget);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_FALSE(best->present);
  // All four candidates are evaluated and all four skipped, so there is no incumbent.
  EXPECT_EQ(asStrings(ledger_.evaluated()), kEveryCandidate);
  EXPECT_EQ(asStrings(ledger_.skipped()), kEveryCandidate);
}

TEST_F(ShortcutSearchTest, TheSpoolRoadGivesTheSameIncumbentWhateverTheWorkersAndTheBudget) {
  writeFile(dir_ / "a.jsonl", jsonLines(300));
  writeFile(dir_ / "b.jsonl", jsonLines(40, 500));
  collect(dir_.path());
  const uint64_t xz = xzOneShotMemory(0);
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  auto run = [&](uint32_t cpus, uint64_t memoryLimit, uint64_t* peak) {
    // Only the worker count changes; the io ops and context stay those of io_.
    inputs_.io = SystemIo(&io_.ops(), io_.context(), cpus, io_.threadStackSize());
    ledger_ = CandidateLedger(nullptr);
    BudgetAllocator budget(memoryLimit, uint64_t{1} << 30);
    auto best = search(smallLimits(), &budget);
    testing::SearchOutcome outcome;
    EXPECT_TRUE(best.ok()) << errorName(best.error());
    // With no incumbent the outcome stays empty.
    if (!best.ok() || !best->present) return outcome;
    outcome.payload.resize(best->payloadSize);
    EXPECT_EQ(*io_.readAt(best->payload.fd(), outcome.payload.data(), outcome.payload.size(), 0),
              best->payloadSize);
    outcome.manifest = std::string(best->manifest.view());
    outcome.evaluated = asStrings(ledger_.evaluated());
    outcome.skipped = asStrings(ledger_.skipped());
    outcome.selected = asStrings(ledger_.selected());
    // The budget's peak must never pass the limit the run was given.
    EXPECT_LE(budget.memoryPeak(), memoryLimit);
    *peak = budget.memoryPeak();
    return outcome;
  };
  uint64_t peak = 0;
  const testing::SearchOutcome alone = testing::expectTheSameWhateverTheWorkersAndTheBudget(run, xz, peak);
  EXPECT_EQ(alone.evaluated, kEveryCandidate);
  EXPECT_TRUE(alone.skipped.empty());
  // The xz candidate and the zstd ones at once.
  EXPECT_GT(peak, xz + (64u << 20));
  // Every worker thread the searches started has been joined.
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
}

}  // namespace
}  // namespace vex
