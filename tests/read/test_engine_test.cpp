// The test engine on hand-made archives: the parallel verifier's verdicts,
// its sizing and its failures, and the sequential road for other chunk forms.
#include "read/test_engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "container/manifest_tree.h"
#include "core/cancel.h"
#include "core/worker_thread.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::ChunkedArchiveMaker;
using testing::DeltaStream;
using testing::TempDir;

// One gibibyte (1073741824 bytes): the default memory limit of `run`, and both limits of every
// BudgetAllocator built outside the sizing test.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Passed as the last argument of every runArchiveTest call in this file, so no case here depends
// on reaching it.
constexpr uint64_t kEntryLimit = 1000000;

// Deterministic filler: the same length and seed always give the same bytes, so a chunk's content
// can be rebuilt from its id. The alphabet has seed % 5 + 2 letters. For seed 1 that is 3 letters,
// and the first step gives state 1103527590; 1103527590 >> 16 = 16838, and 16838 % 3 = 2, so the
// text opens with 'c'.
std::string pattern(size_t length, uint32_t seed) {
  std::string out(length, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    // A linear congruential step; uint32_t arithmetic wraps modulo 2^32.
    state = state * 1103515245 + 12345;
    // Only bits 16 and up pick the letter, since the low bits of this generator repeat with short
    // periods.
    out[i] = static_cast<char>('a' + (state >> 16) % (seed % 5 + 2));
  }
  return out;
}

// Chunks 0 to n - 1, RAW for even ids and ZSTD_FRAME for odd ones, in three
// files and a directory.
ChunkedArchiveMaker rawAndZstd(size_t count, size_t chunkBytes = 3000) {
  ChunkedArchiveMaker maker;
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < count; ++i) {
    // Chunk i is chunkBytes + 37 * i bytes long with seed i + 1, so no two chunks match. With the
    // defaults, chunk 0 has 3000 bytes and chunk 10 has 3370.
    const std::string bytes = pattern(chunkBytes + i * 37, static_cast<uint32_t>(i + 1));
    // The ids the maker returns are kept in insertion order, so `d/all` lists every chunk from 0
    // up.
    ids.push_back(i % 2 == 0 ? maker.addRaw(bytes) : maker.addZstd(bytes));
  }
  maker.addDir("d");
  maker.addFile("d/all", ids);
  maker.addFile("d/first", {0});
  // A file with no chunks, so every report also covers a zero-length file.
  maker.addFile("empty", {});
  return maker;
}

// Each case writes its archive to a private temporary path. `spoolDir`, which is not declared
// here, is where the engine's spool files must not remain.
class TestEngineTest : public testing::PrivateSpoolTest {
 protected:

  // Writes the maker's archive, then tests it with a fresh budget. Before returning either a
  // report or an error, it requires that all memory and spool were released and that the spool
  // directory is empty, so every failing case below also checks cleanup.
  Result<TestReport> run(const ChunkedArchiveMaker& maker, uint8_t workers, bool autoWorkers = false,
                         uint64_t memoryLimit = kGiB) {
    // Rewritten on each call, so a test can change the maker and run again against the changed
    // archive.
    maker.writeTo(path);
    // A new allocator per call keeps one run's usage and peak out of the next run's checks.
    BudgetAllocator budget(memoryLimit, kGiB);
    auto report = runArchiveTest(budget, io, path, workers, autoWorkers, kEntryLimit);
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_EQ(budget.spoolUsed(), 0u);
    EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
    return report;
  }

  SystemIo io = SystemIo::posix();
  TempDir dir;
  std::string path = dir / "archive.vex";
};

TEST_F(TestEngineTest, VerifiesRawAndZstdChunksInParallel) {
  const ChunkedArchiveMaker maker = rawAndZstd(40);
  // Counted before the run; finding the same count afterwards shows that every worker thread the
  // run started was joined before it returned.
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  auto report = run(maker, 4);
  ASSERT_TRUE(report.ok()) << errorName(report.error());
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(report->archive, path);
  EXPECT_EQ(report->storage, "chunked");
  EXPECT_EQ(report->manifestIntegrity, "sha256-prefix-16");
  EXPECT_EQ(report->chunks, 40u);
  EXPECT_EQ(report->fileBytes, maker.fileBytes());
  // Only RAW and ZSTD_FRAME chunks are present here, so the parallel verifier runs. Compare
  // OtherChunkFormsAreDecodedOneAfterAnother, where other forms turn it off.
  EXPECT_TRUE(report->parallel);
  EXPECT_EQ(report->workersSelected, 4);
  EXPECT_EQ(report->workersUnavailable, 0);

  // No "storage" means chunked; a legacy trailer is reported as unverified.
  ChunkedArchiveMaker bare = rawAndZstd(3);
  bare.setRootField("storage", std::nullopt);
  // Built by hand from the maker's payload and manifest so that the trailer can be the legacy one;
  // `run` would rewrite the archive with the maker's own trailer.
  testing::writeFile(path, testing::makeArchive(bare.payload(), bare.manifest(), testing::MadeTrailer::LegacyLong));
  // Called directly rather than through `run`, which would overwrite the hand-made file.
  BudgetAllocator budget(kGiB, kGiB);
  auto legacy = runArchiveTest(budget, io, path, 1, false, kEntryLimit);
  ASSERT_TRUE(legacy.ok()) << errorName(legacy.error());
  EXPECT_EQ(legacy->manifestIntegrity, "unverified-legacy-footer");
  EXPECT_EQ(legacy->storage, "chunked");

  ChunkedArchiveMaker empty;
  // With no chunks at all, the report still says parallel and still selects the 3 requested
  // workers.
  auto nothing = run(empty, 3);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->chunks, 0u);
  EXPECT_EQ(nothing->fileBytes, 0u);
  EXPECT_TRUE(nothing->parallel);
  EXPECT_EQ(nothing->workersSelected, 3);
}

TEST_F(TestEngineTest, VerdictIsTheFirstFailingChunkWhateverTheTiming) {
  ChunkedArchiveMaker maker = rawAndZstd(24);
  // Field values are raw JSON text, hence the quotes around the hex digest. The digest of "other"
  // cannot match chunk 3.
  maker.setChunkField(3, "raw_sha256", "\"" + testing::sha256Hex("other") + "\"");
  // Chunks 7 and 21 are odd and so ZSTD frames. Alone, chunk 7's change gives ChunkSizeMismatch
  // (see the cases below), so a digest error proves chunk 3, the lowest failing id, wins.
  maker.setChunkField(7, "raw_size", std::to_string(maker.rawBytes(7).size() + 1));
  maker.setChunkField(21, "raw_size", std::to_string(maker.rawBytes(21).size() - 1));
  // Ten rounds with 8 workers vary which worker finishes first, yet the verdict must stay the
  // same.
  for (int round = 0; round < 10; ++round) {
    auto report = run(maker, 8);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error(), ErrorCode::ChunkDigestMismatch);
  }
  struct Case {
    const char* name;
    std::function<void(ChunkedArchiveMaker&)> change;
    ErrorCode error;
  } cases[] = {
      {"frame shorter than raw size",
       [](auto& m) { m.setChunkField(7, "raw_size", std::to_string(m.rawBytes(7).size() + 1)); },
       ErrorCode::ChunkSizeMismatch},
      {"frame longer than raw size",
       [](auto& m) { m.setChunkField(7, "raw_size", std::to_string(m.rawBytes(7).size() - 1)); },
       ErrorCode::CodecFailed},
      {"raw stored size differs",
       [](auto& m) { m.setChunkField(2, "raw_size", std::to_string(m.rawBytes(2).size() + 1)); },
       ErrorCode::ChunkSizeMismatch},
  };
  for (const Case& c : cases) {
    // A fresh archive per case, so each case's error comes from its single change alone.
    ChunkedArchiveMaker changed = rawAndZstd(24);
    c.change(changed);
    auto report = run(changed, 8);
    ASSERT_FALSE(report.ok()) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name << ": " << errorName(report.error());
  }

  // A flipped byte in a raw chunk is found by its digest.
  ChunkedArchiveMaker flipped = rawAndZstd(24);
  std::string archive = flipped.archive();
  // Chunk 10 is even, so it is stored raw, and it is 3370 bytes long, so byte 100 lies inside it.
  // The flip leaves every size intact, leaving only the digest to catch it.
  archive[flipped.storedOffset(10) + 100] ^= 0x04;
  // Written directly, because `run` would rewrite the unflipped archive from the maker.
  testing::writeFile(path, archive);
  BudgetAllocator budget(kGiB, kGiB);
  auto report = runArchiveTest(budget, io, path, 8, false, kEntryLimit);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), ErrorCode::ChunkDigestMismatch);
}

TEST_F(TestEngineTest, RefusesBrokenTablesBeforeReadingChunks) {
  struct Case {
    const char* name;
    std::function<void(ChunkedArchiveMaker&)> change;
    ErrorCode error;
  } cases[] = {
      {"storage", [](auto& m) { m.setRootField("storage", "\"striped\""); }, ErrorCode::UnsupportedStorage},
      {"no chunks", [](auto& m) { m.setRootField("chunks", std::nullopt); }, ErrorCode::MissingChunks},
      {"chunks not an array", [](auto& m) { m.setRootField("chunks", "7"); }, ErrorCode::InvalidChunks},
      {"chunk not an object", [](auto& m) { m.setRootField("chunks", "[[]]"); }, ErrorCode::ExpectedObject},
      {"id missing", [](auto& m) { m.setChunkField(1, "id", std::nullopt); }, ErrorCode::ExpectedInteger},
      {"id out of order", [](auto& m) { m.setChunkField(1, "id", "2"); }, ErrorCode::NonContiguousChunkIds},
      {"mode not a string", [](auto& m) { m.setChunkField(1, "mode", "null"); }, ErrorCode::ExpectedString},
      {"raw size above 8 MiB", [](auto& m) { m.setChunkField(1, "raw_size", "8388609"); },
       ErrorCode::MemoryBudgetExceeded},
      {"offset missing", [](auto& m) { m.setChunkField(1, "offset", std::nullopt); }, ErrorCode::MissingPayloadOffset},
      {"offset in the header", [](auto& m) { m.setChunkField(1, "offset", "7"); }, ErrorCode::PayloadOutOfRange},
      {"stored past the payload", [](auto& m) { m.setChunkField(3, "stored_size", "1000000"); },
       ErrorCode::PayloadOutOfRange},
      {"digest not a string", [](auto& m) { m.setChunkField(2, "raw_sha256", "1"); }, ErrorCode::ExpectedString},
      {"file size", [](auto& m) { m.addFile("wrong", {0}); m.setRootField("files",
         "[{\"chunks\":[0],\"path\":\"x\",\"size\":1,\"type\":\"file\"}]"); }, ErrorCode::FileSizeMismatch},
      {"file chunk out of range", [](auto& m) { m.setRootField("files",
         "[{\"chunks\":[4],\"path\":\"x\",\"size\":0,\"type\":\"file\"}]"); }, ErrorCode::FileChunkOutOfRange},
      {"file chunk not a number", [](auto& m) { m.setRootField("files",
         "[{\"chunks\":[-1],\"path\":\"x\",\"size\":0,\"type\":\"file\"}]"); }, ErrorCode::ExpectedInteger},
      {"no files", [](auto& m) { m.setRootField("files", std::nullopt); }, ErrorCode::MissingFiles},
  };
  // Four chunks, so id 4 is out of range. 8388609 is 8 MiB plus one byte, refused as
  // MemoryBudgetExceeded although the run has 1 GiB. Offset 7 lies before the payload, which
  // starts at byte 8.
  for (const Case& c : cases) {
    ChunkedArchiveMaker maker = rawAndZstd(4);
    c.change(maker);
    auto report = run(maker, 2);
    ASSERT_FALSE(report.ok()) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name << ": " << errorName(report.error());
  }
  // An empty stored range needs no offset.
  ChunkedArchiveMaker empty = rawAndZstd(2);
  // Becomes chunk 2 with zero stored bytes. Dropping its offset is still accepted.
  empty.addRaw("");
  empty.setChunkField(2, "offset", std::nullopt);
  EXPECT_TRUE(run(empty, 2).ok());
}

TEST_F(TestEngineTest, OtherChunkFormsAreDecodedOneAfterAnother) {
  ChunkedArchiveMaker maker = rawAndZstd(6);
  // Chunk 1 is odd, so it is stored as a ZSTD frame, and it is 3037 bytes long.
  const std::string& basis = maker.rawBytes(1);
  // 500 bytes of the basis from offset 10, then 40 dashes: 540 bytes, matching the delta stream's
  // copy and run steps.
  const std::string rebuilt = basis.substr(10, 500) + std::string(40, '-');
  // Chunk 6 is rebuilt from basis chunk 1. Chunk 7 duplicates chunk 0. Chunk 8 patches chunk 2,
  // changing byte 5.
  maker.addDelta(1, DeltaStream().copy(10, 500).run('-', 40).end().bytes(), rebuilt);
  maker.addDuplicate(0);
  std::string patched = maker.rawBytes(2);
  patched[5] = '!';
  maker.addPatch(2, patched);
  maker.addFile("refs", {6, 7, 8});
  auto report = run(maker, 4);
  ASSERT_TRUE(report.ok()) << errorName(report.error());
  // Any such chunk sends the whole archive down the sequential path, even with 4 workers
  // requested.
  EXPECT_FALSE(report->parallel);
  // The 6 RAW/ZSTD chunks plus the delta, the duplicate and the patch.
  EXPECT_EQ(report->chunks, 9u);
  EXPECT_EQ(report->fileBytes, maker.fileBytes());

  // Points chunk 7 at chunk 8, which comes after it in the sequence.
  maker.setChunkField(7, "basis_chunk_id", "8");
  auto missingBasis = run(maker, 4);
  ASSERT_FALSE(missingBasis.ok());
  EXPECT_EQ(missingBasis.error(), ErrorCode::BasisChunkUnavailable);
}

TEST_F(TestEngineTest, WorkerCountFitsTheMemoryRoom) {
  // 1 MiB chunks: every further worker needs about 4 MiB more.
  const ChunkedArchiveMaker maker = rawAndZstd(12, 1 << 20);
  maker.writeTo(path);
  BudgetAllocator probe(kGiB, kGiB);
  // A one-worker probe whose peak gives the memory held apart from the workers.
  ASSERT_TRUE(runArchiveTest(probe, io, path, 1, false, kEntryLimit).ok());
  // Chunk 11 is the largest (1 MiB + 407 bytes), and there are 12 chunks.
  VerifySizing sizing{maker.rawBytes(11).size(), maker.rawBytes(11).size(), 12};
  const uint64_t needOne = *verifyMemoryNeed(1, sizing);
  // What the manifest and the job table hold while the workers are sized.
  const uint64_t held = probe.memoryPeak() - needOne;
  // Halfway between the need for 3 workers and the need for 4, on top of what is held, so 3 fit
  // and 4 do not.
  const uint64_t limit = held + (*verifyMemoryNeed(3, sizing) + *verifyMemoryNeed(4, sizing)) / 2;

  // With automatic sizing, 8 requested workers shrink to 3, the most that fit the limit.
  auto automatic = run(maker, 8, true, limit);
  ASSERT_TRUE(automatic.ok()) << errorName(automatic.error());
  EXPECT_EQ(automatic->workersSelected, 3);
  // The same limit with an explicit count is refused rather than reduced.
  auto explicitCount = run(maker, 8, false, limit);
  ASSERT_FALSE(explicitCount.ok());
  EXPECT_EQ(explicitCount.error(), ErrorCode::MemoryBudgetExceeded);
  // Room for only half of one worker: automatic sizing fails instead of going below one worker.
  auto tooSmall = run(maker, 8, true, held + needOne / 2);
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_EQ(tooSmall.error(), ErrorCode::MemoryBudgetExceeded);
}

// Platform operations that fail on cue.
struct FaultPlan {
  // Set by runFaulty to the calling thread, whose opens always succeed.
  std::thread::id mainThread{};
  bool refuseOtherThreads = false;  // opens from worker threads fail
  uint64_t failReadAt = UINT64_MAX;  // reads starting here fail
  uint64_t endOfFileAt = UINT64_MAX;  // the file seems to end here
};
// A global, because the plain function pointers installed in `ops` have no other way to reach the
// plan. Worker threads only read it while a run is in progress.
FaultPlan faults;

// When refuseOtherThreads is set, an open from any thread but mainThread fails with AccessDenied.
// Otherwise the open is forwarded to the POSIX operation.
Result<int> faultyOpen(void* context, int dir, const char* path, const OpenOptions& options) {
  if (faults.refuseOtherThreads && std::this_thread::get_id() != faults.mainThread) return ErrorCode::AccessDenied;
  return posixSystemIoOps().openAt(context, dir, path, options);
}

// Only a read that starts exactly at failReadAt fails. A read starting at or past endOfFileAt
// returns 0 bytes, as at end of file. Every other read goes to the real file.
Result<size_t> faultyRead(void* context, int fd, void* buffer, size_t length, uint64_t offset) {
  if (offset == faults.failReadAt) return ErrorCode::InputOutput;
  if (offset >= faults.endOfFileAt) return size_t{0};
  return posixSystemIoOps().pread(context, fd, buffer, length, offset);
}

TEST_F(TestEngineTest, WorkerFailures) {
  SystemIoOps ops = posixSystemIoOps();
  ops.openAt = faultyOpen;
  ops.pread = faultyRead;
  const SystemIo faulty(&ops, nullptr, 8, 16u << 20);
  ChunkedArchiveMaker maker = rawAndZstd(30);
  maker.writeTo(path);
  // Takes the plan by value, stamps the calling thread, and resets `faults` afterwards so later
  // runs get pass-through behaviour.
  auto runFaulty = [&](FaultPlan plan) {
    plan.mainThread = std::this_thread::get_id();
    faults = plan;
    BudgetAllocator budget(kGiB, kGiB);
    auto report = runArchiveTest(budget, faulty, path, 6, false, kEntryLimit);
    faults = FaultPlan{};
    return report;
  };

  // Workers that cannot open the archive leave their share to the others.
  auto alone = runFaulty({.refuseOtherThreads = true});
  ASSERT_TRUE(alone.ok()) << errorName(alone.error());
  EXPECT_EQ(alone->workersSelected, 6);
  EXPECT_EQ(alone->workersUnavailable, 5);

  // A read failure in one worker becomes the run's error.
  auto readError = runFaulty({.failReadAt = maker.storedOffset(17)});
  ASSERT_FALSE(readError.ok());
  EXPECT_EQ(readError.error(), ErrorCode::InputOutput);

  // The archive seems to end inside chunk 21: the first chunk past it decides.
  auto truncated = runFaulty({.endOfFileAt = maker.storedOffset(21) + 10});
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), ErrorCode::TruncatedArchive);
}

TEST_F(TestEngineTest, CancelledRunJoinsEveryWorker) {
  const ChunkedArchiveMaker maker = rawAndZstd(30);
  const uint64_t threadsBefore = unjoinedWorkerThreads();
  // Called before the run, this makes the run end with Cancelled. The thread count then shows the
  // workers were still joined.
  onTerminationSignal(SIGINT);
  auto report = run(maker, 8);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error(), ErrorCode::Cancelled);
  EXPECT_EQ(unjoinedWorkerThreads(), threadsBefore);
}

TEST_F(TestEngineTest, SolidArchivesAndProfileFlags) {
  ChunkedArchiveMaker solid;
  solid.addRaw("x");  // the one stored byte the descriptor names
  solid.setRootField("storage", "\"solid\"");
  // Offset 8 is where the payload begins, and stored_size 1 covers the single "x".
  solid.setRootField("solid", "{\"mode\":\"SOLID_LZ4_FRAME\",\"offset\":8,\"stored_size\":1}");
  solid.setRootField("entry_representation", "3");
  // A global. It is preset here so the checks below can tell whether the refused run changed it.
  ManifestProfileFlags = ManifestProfile{false, true, true};
  auto refused = run(solid, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ErrorCode::UnsupportedSolidMode);
  // Still false although the manifest declares entry_representation 3, and the two preset true
  // values remain.
  EXPECT_FALSE(ManifestProfileFlags.entryRepresentation3);
  EXPECT_TRUE(ManifestProfileFlags.metadataProfileContent);
  EXPECT_TRUE(ManifestProfileFlags.posixModesNotRecorded);
  // Restored so that later tests start from the default flags.
  ManifestProfileFlags = ManifestProfile{};

  // Storage is still "solid", but with no descriptor the run is refused with a different error.
  solid.setRootField("solid", std::nullopt);
  EXPECT_EQ(run(solid, 2).error(), ErrorCode::MissingSolidDescriptor);
}

}  // namespace
}  // namespace vex
