// The generic spool search on small collected trees (it does not check the
// 64 MiB floor itself): the candidates each objective tries and in what
// order, payloads that decode to their stream, no spool left but the
// incumbent's, the same result whatever the workers and the budget,
// shortages skipped, and sources, spools, failures and signals that end it.
#include <lzma.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "codec/codec_compress.h"
#include "codec/zstd_api.h"
#include "codec/zstd_spool.h"
#include "container/archive_format.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/worker_thread.h"
#include "collected_inputs.h"
#include "solid/generic_spool_search.h"
#include "support/fault_injector.h"
#include "support/private_spool_test.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using testing::writeFile;

// Runs the generic spool search over small trees that the fixture collects from disk, and checks
// both its choices and what it leaves behind. search() opens a SolidTrace that records into
// ledger_, so each test can read which candidate ids were evaluated, skipped and selected.
// plainStream() writes the same stream in memory, and decodePayload() turns a spooled payload back
// into it for comparison. Several tests replace inputs_.io with operations that fail writes,
// shrink a spool or hold mappings back. Afterwards they count open descriptors, worker threads,
// budget memory and spool directory entries to show that the search released everything.
std::string someText(size_t lines, size_t salt = 0) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) text += "line " + std::to_string((i + salt) % 97) + " of the text\n";
  return text;
}

// Counts the entries of /proc/self/fd; the count is taken before and after a search to show that
// no descriptor stays open.
size_t openDescriptors() { return testing::listDir("/proc/self/fd").size(); }

// Reads length bytes from offset 0 of the spool and expects the read to return all of them.
std::string spoolContents(const SystemIo& io, const SpoolFile& file, uint64_t length) {
  std::string bytes(length, '\0');
  EXPECT_EQ(*io.readAt(file.fd(), bytes.data(), bytes.size(), 0), length);
  return bytes;
}

// Any frame kind other than the zstd one is decoded as an xz stream with no memory limit; the
// output is cut to the bytes the decoder produced.
std::string decodePayload(std::string_view frameKind, const std::string& payload, size_t rawSize) {
  std::string out(rawSize, '\0');
  if (frameKind == "SOLID_ZSTD_FRAME") {
    EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), payload.data(), payload.size()), rawSize);
    return out;
  }
  uint64_t limit = UINT64_MAX;
  size_t inPos = 0, outPos = 0;
  EXPECT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const uint8_t*>(payload.data()), &inPos,
                                      payload.size(), reinterpret_cast<uint8_t*>(out.data()), &outPos, out.size()),
            LZMA_OK);
  out.resize(outPos);
  return out;
}

class GenericSpoolSearch : public testing::PrivateSpoolTest, protected testing::CollectedInputs {
 protected:
  // A directory with two files and a link to one of them.
  void collectSmallTree() {
    testing::makeDirs(dir_ / "src/sub");
    writeFile(dir_ / "src/a.txt", someText(300));
    writeFile(dir_ / "src/sub/b.txt", someText(200, 5));
    ASSERT_EQ(::symlink("a.txt", (dir_ / "src/link").c_str()), 0);
    collect(dir_ / "src");
  }

  Result<SpoolIncumbent> search(Objective objective, BudgetAllocator* budget = nullptr) {
    SolidTrace trace(budget, objective, &ledger_);
    trace.open(UINT64_MAX);
    return searchGenericSpool(budget, inputs_, trace);
  }

  // The plain stream of `kind` as the in-memory writer makes it.
  std::string plainStream(SolidStreamKind kind) {
    // The buffer draws on no budget, so this reference stream takes nothing from the budgets under
    // test.
    BudgetBuffer bytes(nullptr);
    BufferTextSink sink(bytes);
    EXPECT_TRUE(writeSolidStream(io_, nullptr, kind, inputs_.entries, inputs_.profile, sink).ok());
    return std::string(bytes.view());
  }

  CandidateLedger ledger_{nullptr};
  testing::TempDir dir_;
};

std::vector<std::string> asStrings(std::span<const std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

TEST_F(GenericSpoolSearch, CompactTriesBothStreamsInOrderAndLeavesOnlyTheIncumbentsSpool) {
  collectSmallTree();
  const size_t descriptorsBefore = openDescriptors();
  auto best = search(Objective::Compact);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  ASSERT_TRUE(best->present);
  // The data stream comes before the entry stream, and within each stream zstd levels 3, 9 and 19
  // come before xz 9e.
  EXPECT_EQ(asStrings(ledger_.evaluated()),
            (std::vector<std::string>{"solid.data-v1.zstd-3.v1", "solid.data-v1.zstd-9.v1", "solid.data-v1.zstd-19.v1",
                                      "solid.data-v1.xz-9e.v1", "solid.entries-v2.zstd-3.v1",
                                      "solid.entries-v2.zstd-9.v1", "solid.entries-v2.zstd-19.v1",
                                      "solid.entries-v2.xz-9e.v1"}));
  EXPECT_TRUE(ledger_.skipped().empty());
  ASSERT_FALSE(ledger_.selected().empty());
  // On this tree, data at zstd level 3 is the first selected.
  EXPECT_EQ(ledger_.selected()[0], "solid.data-v1.zstd-3.v1");
  // The raw streams and every losing candidate are gone; the incumbent's
  // payload is the one spool left.
  EXPECT_EQ(openDescriptors(), descriptorsBefore + 1);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());

  // The reported archive size is the estimate for this payload and manifest size.
  EXPECT_EQ(best->archiveSize, estimateArchiveSize(best->payloadSize, best->manifest.size()));
  // The stream word tells which plain stream the payload must decode to.
  const SolidStreamKind kind = best->streamWord == "data-v1" ? SolidStreamKind::Data : SolidStreamKind::Entries;
  const std::string stream = plainStream(kind);
  EXPECT_EQ(decodePayload(best->frameKind, spoolContents(io_, best->payload, best->payloadSize), stream.size()),
            stream);
  // Discarding the record closes the incumbent's payload, which brings the descriptors back to
  // their count before the search.
  discardSpoolRecord(*best);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(GenericSpoolSearch, FastTriesOnlyTheXzCandidates) {
  collectSmallTree();
  auto best = search(Objective::Fast);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_TRUE(best->present);
  EXPECT_EQ(best->frameKind, "SOLID_XZ_FRAME");
  EXPECT_EQ(asStrings(ledger_.evaluated()),
            (std::vector<std::string>{"solid.data-v1.xz-9e.v1", "solid.entries-v2.xz-9e.v1"}));
  // The six zstd candidates are recorded as skipped rather than left out of the ledger.
  EXPECT_EQ(ledger_.skipped().size(), 6u);
}

TEST_F(GenericSpoolSearch, EveryCandidateProducesTheStreamItStandsFor) {
  collectSmallTree();
  const std::string streams[] = {plainStream(SolidStreamKind::Data), plainStream(SolidStreamKind::Entries)};
  // Each candidate alone, kept by a search whose incumbent it must beat.
  for (SolidStreamKind kind : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
    // The raw stream spool must equal the in-memory writer's stream before any candidate
    // compresses it.
    auto stream = writeSolidStreamSpool(nullptr, inputs_, kind, "test-stream");
    ASSERT_TRUE(stream.ok()) << errorName(stream.error());
    const std::string& expected = streams[kind == SolidStreamKind::Data ? 0 : 1];
    EXPECT_EQ(spoolContents(io_, stream->file, stream->length), expected);
    for (uint8_t level : {uint8_t{3}, uint8_t{19}}) {
      // A fresh incumbent is absent, so the single level run through the candidates makes it
      // alone.
      SpoolIncumbent incumbent;
      SolidTrace trace(nullptr, Objective::Compact, nullptr);
      trace.open(UINT64_MAX);
      const uint8_t levels[] = {level};
      ASSERT_TRUE(searchSolidSpoolCandidates(nullptr, inputs_, trace, incumbent, *stream, kind, levels).ok());
      ASSERT_TRUE(incumbent.present);
      EXPECT_EQ(decodePayload(incumbent.frameKind, spoolContents(io_, incumbent.payload, incumbent.payloadSize),
                              expected.size()),
                expected);
    }
  }
}

TEST_F(GenericSpoolSearch, LevelListsOutsideTheRulesAreRefusedBeforeAnyCandidate) {
  collectSmallTree();
  auto stream = writeSolidStreamSpool(nullptr, inputs_, SolidStreamKind::Data, "test-stream");
  ASSERT_TRUE(stream.ok());
  // A duplicated level, levels 0 and 23, and a list of five levels are each refused with
  // InvalidPrivateStrategy.
  const std::vector<std::vector<uint8_t>> refused = {{3, 3}, {0}, {23}, {1, 2, 3, 4, 5}};
  for (const std::vector<uint8_t>& levels : refused) {
    SpoolIncumbent incumbent;
    SolidTrace trace(nullptr, Objective::Compact, &ledger_);
    EXPECT_EQ(searchSolidSpoolCandidates(nullptr, inputs_, trace, incumbent, *stream, SolidStreamKind::Data, levels)
                  .error(),
              ErrorCode::InvalidPrivateStrategy);
    EXPECT_FALSE(incumbent.present);
  }
  // The refusal comes before any candidate, so the ledger has nothing evaluated.
  EXPECT_TRUE(ledger_.evaluated().empty());
}

TEST_F(GenericSpoolSearch, TheContentProfileGivesEntryStreamsWithoutModesOrTimes) {
  std::string digests[2];
  for (int tree = 0; tree < 2; ++tree) {
    // Both roots end in "tree", so the collected member paths match; only the modes and the file's
    // time differ between the two copies.
    const std::string root = dir_ / ("copy" + std::to_string(tree)) + "/tree";  // the same member paths
    testing::makeDirs(root + "/d");
    writeFile(root + "/d/f.txt", someText(50), tree == 0 ? 0644 : 0600);
    ASSERT_EQ(::symlink("d/f.txt", (root + "/l").c_str()), 0);
    ASSERT_EQ(::chmod((root + "/d").c_str(), tree == 0 ? 0755 : 0700), 0);
    testing::setModificationTime(root + "/d/f.txt", 1000000000ull * (tree + 1));
    collect(root, MetadataProfile::Content);
    auto stream = writeSolidStreamSpool(nullptr, inputs_, SolidStreamKind::Entries, "test-stream");
    ASSERT_TRUE(stream.ok()) << errorName(stream.error());
    // Keeps the SHA-256 digest of each entry stream; the two must be equal even though the modes
    // and times differ.
    digests[tree].assign(reinterpret_cast<const char*>(stream->digest), kSha256Bytes);
  }
  EXPECT_EQ(digests[0], digests[1]);
}

TEST_F(GenericSpoolSearch, CandidatesWithoutMemoryAreSkippedAndTheChunkedArchiveStands) {
  collectSmallTree();
  const size_t descriptorsBefore = openDescriptors();
  // Room for writing the streams, none for a compression context.
  BudgetAllocator budget(65536, UINT64_MAX);
  auto best = search(Objective::Compact, &budget);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_FALSE(best->present);
  // The search still succeeds, with no incumbent; the budget is marked exceeded, all eight
  // candidates are skipped and no memory stays on the budget.
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(ledger_.skipped().size(), 8u);
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// A full spool is a shortage the search steps past: every candidate is
// skipped and the chunked archive stands. Nothing is named, so that no name
// sticks to whatever the run fails with later.
TEST_F(GenericSpoolSearch, AFullSpoolIsSkippedAndNamesNothing) {
  collectSmallTree();
  testing::FaultInjector injector;
  // Every write, positional write and space allocation fails with ENOSPC, so no candidate can
  // spool its output.
  injector.setRule([](const testing::IoCall& call) -> std::optional<int> {
    const bool writes = call.op == testing::IoOp::Write || call.op == testing::IoOp::Pwrite ||
                        call.op == testing::IoOp::AllocateFileSpace;
    return writes ? std::optional<int>(ENOSPC) : std::nullopt;
  });
  inputs_.io = injector.io();
  // Cleared first, so an empty detail after the search shows that the search named nothing.
  clearFailureDetailForTesting();
  auto best = search(Objective::Compact);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  EXPECT_FALSE(best->present);
  EXPECT_EQ(ledger_.skipped().size(), 8u);
  EXPECT_GT(injector.failures(), 0u);
  EXPECT_EQ(failureDetailText(), "");
}

TEST_F(GenericSpoolSearch, ASourceThatChangesEndsTheSearchAndLeavesNothing) {
  collectSmallTree();
  const size_t descriptorsBefore = openDescriptors();
  // b.txt grows from 200 to 201 lines after it was collected; the search fails with
  // SourceChangedDuringPack and closes what it opened.
  writeFile(dir_ / "src/sub/b.txt", someText(201, 5));
  auto best = search(Objective::Compact);
  ASSERT_FALSE(best.ok());
  EXPECT_EQ(best.error(), ErrorCode::SourceChangedDuringPack);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// A platform whose spool shrinks after it was written and before it is
// read back: the file last written to loses its last byte on the first
// positional read.
struct ShrinkingSpool {
  // Descriptor of the most recent write, or -1 before any write.
  static inline int lastWritten = -1;
  static inline bool shrunk = false;
  static Result<size_t> write(void* context, int fd, const void* buffer, size_t length) {
    lastWritten = fd;
    return posixSystemIoOps().write(context, fd, buffer, length);
  }
  // Truncates by one byte only once, on the first read of the last file written; every later read
  // goes through unchanged.
  static Result<size_t> pread(void* context, int fd, void* buffer, size_t length, uint64_t offset) {
    if (fd == lastWritten && !shrunk) {
      shrunk = true;
      const FileStat stat = *posixSystemIoOps().fstat(context, fd);
      EXPECT_TRUE(posixSystemIoOps().ftruncate(context, fd, stat.size - 1).ok());
    }
    return posixSystemIoOps().pread(context, fd, buffer, length, offset);
  }
};

TEST_F(GenericSpoolSearch, ASpoolThatShrinksBeforeItIsHashedEndsTheSearch) {
  collectSmallTree();
  // Static so the operations outlive the SystemIo that is given their address; the shared state is
  // reset because an earlier run may have set it.
  static SystemIoOps ops = posixSystemIoOps();
  ops.write = ShrinkingSpool::write;
  ops.pread = ShrinkingSpool::pread;
  ShrinkingSpool::lastWritten = -1;
  ShrinkingSpool::shrunk = false;
  // The third argument is the CPU count, as in the worker test below, so this search runs on one
  // CPU.
  inputs_.io = SystemIo(&ops, nullptr, 1, 1 << 20);
  const size_t descriptorsBefore = openDescriptors();
  auto best = search(Objective::Compact);
  ASSERT_FALSE(best.ok());
  // The shrunk spool is caught when it is read back and ends the search with PayloadSpoolChanged.
  EXPECT_EQ(best.error(), ErrorCode::PayloadSpoolChanged);
  EXPECT_TRUE(ShrinkingSpool::shrunk);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(GenericSpoolSearch, ACandidateWithoutRoomAloneRunsAtItsTurnAndZstdTakesItsMeasuredRoadThere) {
  testing::makeDirs(dir_ / "src");
  writeFile(dir_ / "src/long.txt", someText(20000));
  collect(dir_ / "src");
  // Room for level 19's context, mapped stream and measured frame, not for
  // zstd's bound beside them; none for xz.
  uint64_t measured = 0;
  uint64_t direct = UINT64_MAX;
  for (SolidStreamKind kind : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
    const uint64_t length = plainStream(kind).size();
    // measured is the most either stream needs for level 19's one-shot reservation, the mapped
    // stream and 128 KiB; direct is the smaller of the two streams' spool frame memory.
    measured = std::max(measured, zstdOneShotReservation(19, length) + length + (128u << 10));
    direct = std::min(direct, *zstdSpoolFrameMemory(19, length));
  }
  // The budget fits the measured road for both streams but the direct road for neither, so each
  // zstd-19 candidate must take the measured road.
  ASSERT_LT(measured, direct);
  BudgetAllocator budget(measured, UINT64_MAX);
  auto best = search(Objective::Compact, &budget);
  ASSERT_TRUE(best.ok()) << errorName(best.error());
  ASSERT_TRUE(best->present);
  EXPECT_EQ(best->frameKind, "SOLID_ZSTD_FRAME");
  // All eight are recorded as evaluated, while only the two xz candidates, for which there is no
  // room, are named as skipped.
  EXPECT_EQ(ledger_.evaluated().size(), 8u);
  EXPECT_EQ(asStrings(ledger_.skipped()),
            (std::vector<std::string>{"solid.data-v1.xz-9e.v1", "solid.entries-v2.xz-9e.v1"}));
  // The peak stays within the budget.
  EXPECT_LE(budget.memoryPeak(), measured);
  const SolidStreamKind kind = best->streamWord == "data-v1" ? SolidStreamKind::Data : SolidStreamKind::Entries;
  const std::string stream = plainStream(kind);
  EXPECT_EQ(decodePayload(best->frameKind, spoolContents(io_, best->payload, best->payloadSize), stream.size()),
            stream);
}

using testing::SearchOutcome;

TEST_F(GenericSpoolSearch, TheIncumbentIsTheSameWhateverTheWorkersAndTheBudget) {
  collectSmallTree();
  const uint64_t xz = xzOneShotMemory(0);
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  // One search with the given CPU count and memory limit: it resets the ledger, records the
  // payload, manifest and ledger lists for comparison, stores the peak and discards the record.
  auto run = [&](uint32_t cpus, uint64_t memoryLimit, uint64_t* peak) {
    inputs_.io = SystemIo(&io_.ops(), io_.context(), cpus, io_.threadStackSize());
    ledger_ = CandidateLedger(nullptr);
    BudgetAllocator budget(memoryLimit, UINT64_MAX);
    auto best = search(Objective::Compact, &budget);
    EXPECT_TRUE(best.ok()) << errorName(best.error());
    SearchOutcome outcome;
    if (!best.ok()) return outcome;
    EXPECT_TRUE(best->present);
    outcome = {spoolContents(io_, best->payload, best->payloadSize), std::string(best->manifest.view()),
               asStrings(ledger_.evaluated()), asStrings(ledger_.skipped()), asStrings(ledger_.selected())};
    // Only the incumbent's manifest is left on the budget.
    EXPECT_EQ(budget.memoryUsed(), best->manifest.capacity());
    EXPECT_LE(budget.memoryPeak(), memoryLimit);
    *peak = budget.memoryPeak();
    discardSpoolRecord(*best);
    return outcome;
  };
  uint64_t peak = 0;
  const SearchOutcome alone = testing::expectTheSameWhateverTheWorkersAndTheBudget(run, xz, peak);
  EXPECT_EQ(alone.evaluated.size(), 8u);
  EXPECT_TRUE(alone.skipped.empty());
  // The memory decides what runs together, not the number of CPUs: both
  // streams' xz candidates at once.
  EXPECT_GT(peak, 2 * xz);
  // Every worker thread was joined before the search returned.
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
}

// A platform on which the zstd candidates of the data stream map it only
// once a candidate of the entry stream has mapped that one, so both
// streams' candidates run at once; then either stream's mappings may fail,
// or the entry stream's raise a termination signal.
struct MappingsInStep {
  // The two streams are told apart only by the length of their mapping, so the test requires the
  // two lengths to differ.
  static inline uint64_t dataLength = 0;
  static inline uint64_t entriesLength = 0;
  static inline ErrorCode dataError = ErrorCode::None;
  static inline ErrorCode entriesError = ErrorCode::None;
  static inline bool signalAtEntries = false;
  static inline std::mutex mutex;
  static inline std::condition_variable entriesMapped;
  static inline bool entriesSeen = false;

  // A mapping of the entries length marks entries as seen and wakes the waiters before it can fail
  // or raise signal 15. A mapping of the data length first waits for that, so the data candidates
  // cannot finish before an entries candidate has mapped.
  static Result<void*> mapRead(void* context, int fd, uint64_t offset, size_t length) {
    if (length == entriesLength) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        entriesSeen = true;
      }
      entriesMapped.notify_all();
      if (signalAtEntries) ReceivedSignal.store(15);
      if (entriesError != ErrorCode::None) return entriesError;
    } else if (length == dataLength) {
      std::unique_lock<std::mutex> lock(mutex);
      // A guard against a hang, not a wait for time to pass.
      EXPECT_TRUE(entriesMapped.wait_for(lock, std::chrono::minutes(2), [] { return entriesSeen; }));
      if (dataError != ErrorCode::None) return dataError;
    }
    return posixSystemIoOps().mapRead(context, fd, offset, length);
  }
};

TEST_F(GenericSpoolSearch, FailuresAndSignalsAmongConcurrentCandidatesEndItInTheOrderOfTheList) {
  collectSmallTree();
  struct Case {
    const char* what;
    ErrorCode dataError;
    ErrorCode entriesError;
    bool signal;
    ErrorCode expected;
  } cases[] = {
      // The entry stream's candidates fail first in time; the data stream's
      // zstd-3 comes first in the list.
      {"failures", ErrorCode::InputOutput, ErrorCode::PermissionDenied, false, ErrorCode::InputOutput},
      {"a signal", ErrorCode::None, ErrorCode::None, true, ErrorCode::Cancelled},
  };
  static SystemIoOps ops = posixSystemIoOps();
  ops.mapRead = MappingsInStep::mapRead;
  MappingsInStep::dataLength = plainStream(SolidStreamKind::Data).size();
  MappingsInStep::entriesLength = plainStream(SolidStreamKind::Entries).size();
  ASSERT_NE(MappingsInStep::dataLength, MappingsInStep::entriesLength);
  // Eight CPUs, so candidates of both streams can run together.
  inputs_.io = SystemIo(&ops, nullptr, 8, 1 << 20);
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  const size_t descriptorsBefore = openDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MappingsInStep::dataError = c.dataError;
    MappingsInStep::entriesError = c.entriesError;
    MappingsInStep::signalAtEntries = c.signal;
    // Reset for each case, so the data mapping waits again for an entries mapping.
    MappingsInStep::entriesSeen = false;
    ledger_ = CandidateLedger(nullptr);
    // Cleared before the search and again after it, so that no later code sees the raised signal.
    resetReceivedSignalForTesting();
    // 8 GiB gives every candidate its memory, so memory does not serialize them.
    BudgetAllocator budget(8ull << 30, UINT64_MAX);
    auto best = search(Objective::Compact, &budget);
    resetReceivedSignalForTesting();
    // The failures case reports the data zstd-3 candidate's InputOutput, not the entries' earlier
    // PermissionDenied; the signal case reports Cancelled.
    EXPECT_EQ(best.ok() ? ErrorCode::None : best.error(), c.expected);
    if (!c.signal) {
      // With failures, only the first candidate of the list is recorded as evaluated.
      EXPECT_EQ(asStrings(ledger_.evaluated()), std::vector<std::string>{"solid.data-v1.zstd-3.v1"});
    }
    // Whatever ended the search, no memory, thread, descriptor or spool name is left behind.
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
  }
}

}  // namespace
}  // namespace vex
