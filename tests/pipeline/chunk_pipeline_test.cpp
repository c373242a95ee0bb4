// The chunk worker pool, the in-order consumer and the per-chunk storage
// choice, driven directly with a staging file of their own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <tuple>
#include <cstring>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/sha256.h"
#include "pipeline/chunk_encoding.h"
#include "pipeline/chunk_pipeline.h"
#include "pipeline/worker_pool.h"
#include "support/run_program.h"

namespace vex {
namespace {

// Chunk size handed to every pool, and the largest unit SourceTree writes, so a file of n × kChunk
// + r bytes (with r > 0) becomes n + 1 chunks.
constexpr uint64_t kChunk = 65536;

std::string sampleUnit(size_t length, uint32_t seed) {
  std::string bytes(length, '\0');
  // Multiplying the seed spreads neighbouring seeds apart before the linear congruential steps;
  // the + 1 keeps seed 0 from starting the state at zero.
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    // Half of the units compress, half do not.
    bytes[i] = (seed % 2) ? static_cast<char>(state >> 16) : "abcab\n"[(state >> 16) % 6];
  }
  return bytes;
}

// An unlinked temporary file to store chunks in.
struct Sink {
  // std::tmpfile gives an already unlinked file. Duplicating its descriptor keeps the file alive
  // after fclose, so the test writes and reads through a raw fd with no stdio buffering; the
  // destructor's close is what finally frees it.
  Sink() {
    FILE* file = std::tmpfile();
    fd = dup(fileno(file));
    std::fclose(file);
  }
  ~Sink() { close(fd); }
  std::string contents() const {
    // The size comes from seeking to the end, and pread then reads from offset 0 without depending
    // on the current file offset, so the earlier seek does not get in the way.
    std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }
  int fd = -1;
};

// A collected regular file at `fsPath`, as collection would record it.
SourceEntry collectedFile(std::string_view memberPath, const std::string& fsPath) {
  // The stat snapshot is taken now. Rewriting or unlinking the file afterwards, as
  // ASourceChangedOrGoneFailsAtItsUnit does, leaves the entry describing a file that no longer
  // matches the disk.
  auto stat = SystemIo::posix().stat(fsPath);
  EXPECT_TRUE(stat.ok());
  SourceStat snapshot = sourceStatFromFileStat(*stat);
  SourceEntry entry;
  entry.memberPath = memberPath;
  entry.fsPath = fsPath;
  entry.kind = SourceKind::File;
  entry.size = snapshot.size;
  entry.mode = snapshot.mode;
  entry.modePresent = 1;
  entry.mtimeNs = static_cast<uint64_t>(snapshot.mtimeNs);
  entry.ctimeNs = static_cast<uint64_t>(snapshot.ctimeNs);
  entry.inode = snapshot.inode;
  entry.device = snapshot.device;
  return entry;
}

// A directory entry carries no fsPath or size. In StoredBytesAndOrderDoNotDependOnWorkersOrSlots
// the mode count equals the file chunks alone, so "d" contributes no chunk.
SourceEntry directoryEntry(std::string_view path) {
  SourceEntry entry;
  entry.memberPath = path;
  entry.kind = SourceKind::Directory;
  entry.mode = 0755;
  entry.modePresent = 1;
  return entry;
}

// Source files of the given sizes in a private directory, each made of
// sample units (half of them compress), collected after writing.
struct SourceTree {
  // The seed keeps counting across the units of every file, so no two units repeat, and odd and
  // even seeds alternate between the two kinds of content. The directory "d" goes in right after
  // the first file, giving the entry order f0, d, f1, and so on.
  explicit SourceTree(const std::vector<uint64_t>& sizes) {
    uint32_t seed = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      names.push_back("f" + std::to_string(i));
      std::string bytes;
      while (bytes.size() < sizes[i]) bytes += sampleUnit(std::min(kChunk, sizes[i] - bytes.size()), ++seed);
      testing::writeFile(dir / names[i], bytes);
      paths.push_back(dir / names[i]);
    }
    // Collection runs only after every file is written, so each snapshot matches the final bytes
    // on disk.
    for (size_t i = 0; i < sizes.size(); ++i) {
      entries.push_back(collectedFile(names[i], paths[i]));
      if (i == 0) entries.push_back(directoryEntry("d"));
    }
  }
  testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<SourceEntry> entries;
};

// The result of one pipeline run: its status, the raw bytes stored in the sink, the path and chunk
// ids of each packed entry, and the mode of each chunk in stored order.
struct PipelineRun {
  Status status;
  std::string stored;
  std::vector<std::string> paths;
  std::vector<std::string> modes;
  std::vector<std::vector<uint64_t>> chunkIds;
};

// Packs the tree's entries through a pool of `workers` threads (none
// started when `start` is false) and `slots` slots.
PipelineRun runPipeline(const SourceTree& tree, uint32_t workers, uint32_t slots, bool start) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  auto pool = WorkerPool::create(&budget, 1, workers, slots, kChunk);
  EXPECT_TRUE(pool.ok());
  // With start false no thread runs, yet the run still completes, because a unit that no worker
  // took is encoded by the consuming thread (see ConsumingAnUnsubmittedUnitBreaksTheInvariant).
  if (start) (*pool)->startWorkers();
  Sink sink;
  PayloadSink payloadSink(SystemIo::posix(), PayloadTarget{sink.fd, {}}, &budget);
  ChunkedPayload payload(&budget);
  ChunkPipeline pipeline(**pool, payloadSink, payload, &budget);

  PipelineRun run;
  for (const SourceEntry& entry : tree.entries) {
    run.status = submitEntry(pipeline, entry);
    if (run.status) run.status = consumeFinishedUnits(pipeline);
    if (!run.status) break;
  }
  if (run.status) run.status = drainPipeline(pipeline);
  (*pool)->stop(!run.status);
  if (!run.status) return run;
  // Flushing must come before reading the sink, or buffered chunk bytes would be missing from the
  // stored contents.
  EXPECT_TRUE(payloadSink.flush().ok());

  run.stored = sink.contents();
  for (const PackedEntry& entry : payload.entries) {
    run.paths.emplace_back(entry.path);
    // Chunk ids live in one flat array; each entry names its slice by a start index and a count.
    const uint64_t* ids = payload.chunkIds.data() + entry.chunkIdStart;
    run.chunkIds.emplace_back(ids, ids + entry.chunkIdCount);
  }
  // Offsets begin at 8 and each chunk starts where the previous one ended. For example, a first
  // chunk of 100 stored bytes puts the second at 108.
  uint64_t expectedOffset = 8;
  for (const ChunkRecord& chunk : payload.chunks) {
    run.modes.emplace_back(chunk.mode);
    EXPECT_EQ(chunk.offset, expectedOffset);
    expectedOffset += chunk.storedSize;
  }
  // Every unit the pool accepted must have been consumed, or a chunk would have gone missing from
  // the payload.
  EXPECT_EQ(pipeline.consumed, pipeline.pool.submitted());
  return run;
}

// Creation accepts 64 or fewer workers (65 is refused) and 1 to 128 slots (0 and 129 are refused).
TEST(WorkerPool, RefusesImpossiblePlans) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  EXPECT_EQ(WorkerPool::create(&budget, 1, 65, 8, kChunk).error(), ErrorCode::InvalidExecutionPlan);
  EXPECT_EQ(WorkerPool::create(&budget, 1, 2, 0, kChunk).error(), ErrorCode::InvalidQueueDepth);
  EXPECT_EQ(WorkerPool::create(&budget, 1, 2, 129, kChunk).error(), ErrorCode::InvalidQueueDepth);
  EXPECT_TRUE(WorkerPool::create(&budget, 1, 2, 1, kChunk).ok());
  EXPECT_TRUE(WorkerPool::create(&budget, 1, 2, 128, kChunk).ok());
  // Each created pool is a temporary destroyed at the end of its statement, so zero use here shows
  // that all their reservations were returned.
  EXPECT_EQ(budget.memoryUsed(), 0u) << "everything given back";
  BudgetAllocator tight(kChunk, 1);
  // Under a budget whose first limit is only kChunk, the buffers for 8 slots of kChunk cannot be
  // reserved.
  EXPECT_EQ(WorkerPool::create(&tight, 1, 2, 8, kChunk).error(), ErrorCode::OutOfMemory);
}

TEST(WorkerPool, StoredBytesAndOrderDoNotDependOnWorkersOrSlots) {
  // The sizes cover the edges: 3 × kChunk + 5 gives 4 chunks (ids 0 to 3), an empty file gives
  // none, exactly kChunk gives one (id 4), and kChunk + 1 gives two (5 and 6). Then 17 bytes gives
  // id 7, 6 × kChunk gives ids 8 to 13, and the final 1-byte file gives id 14.
  SourceTree tree({3 * kChunk + 5, 0, kChunk, kChunk + 1, 17, 6 * kChunk, 0, 1});
  PipelineRun reference = runPipeline(tree, 1, 1, true);
  ASSERT_TRUE(reference.status.ok());
  EXPECT_EQ(reference.paths, (std::vector<std::string>{"f0", "d", "f1", "f2", "f3", "f4", "f5", "f6", "f7"}));
  EXPECT_EQ(reference.modes.size(), 4u + 0 + 1 + 2 + 1 + 6 + 0 + 1);
  EXPECT_EQ(reference.chunkIds[2], std::vector<uint64_t>{}) << "an empty file names no chunk";
  EXPECT_EQ(reference.chunkIds[3], std::vector<uint64_t>{4});
  EXPECT_EQ(reference.chunkIds.back(), std::vector<uint64_t>{14});
  // The variants include many slots and a pool that never starts its threads; each must produce
  // byte-identical output, entry order, modes and ids.
  for (auto [workers, slots, start] : {std::tuple{2u, 3u, true}, std::tuple{8u, 8u, true}, std::tuple{8u, 128u, true},
                                       std::tuple{4u, 2u, false}}) {
    PipelineRun run = runPipeline(tree, workers, slots, start);
    ASSERT_TRUE(run.status.ok());
    EXPECT_EQ(run.stored, reference.stored) << workers << " workers, " << slots << " slots";
    EXPECT_EQ(run.paths, reference.paths);
    EXPECT_EQ(run.modes, reference.modes);
    EXPECT_EQ(run.chunkIds, reference.chunkIds);
  }
}

// The workers read the sources: a file that changed since collection, or
// that is gone, fails the run at its unit, whichever worker read it.
TEST(WorkerPool, ASourceChangedOrGoneFailsAtItsUnit) {
  for (bool removed : {false, true}) {
    SourceTree tree({kChunk + 3, 10, 2 * kChunk, 0});
    // Index 2 of paths is f2, because paths holds files only. Rewriting it with one extra byte
    // makes its size disagree with the collected snapshot.
    if (removed) ASSERT_EQ(unlink(tree.paths[2].c_str()), 0);
    else testing::writeFile(tree.paths[2], std::string(2 * kChunk + 1, 'x'));
    for (auto [workers, slots, start] : {std::tuple{1u, 1u, true}, std::tuple{8u, 8u, true}, std::tuple{2u, 2u, false}}) {
      PipelineRun run = runPipeline(tree, workers, slots, start);
      ASSERT_FALSE(run.status.ok());
      EXPECT_EQ(run.status.error(), removed ? ErrorCode::FileNotFound : ErrorCode::SourceChangedDuringPack)
          << workers << " workers";
    }
  }
}

// Units far smaller than the chunk size share the window: many more than
// the slot count are in flight at once, their buffers never overlap, and an
// empty window always takes a unit of the full chunk size.
TEST(WorkerPool, TheWindowIsBoundedByBytes) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  // Only 2 slots, so any count above 4 in flight can only come from small units sharing the
  // window.
  auto created = WorkerPool::create(&budget, 1, 2, 2, kChunk);
  ASSERT_TRUE(created.ok());
  WorkerPool& pool = **created;
  std::vector<EncodeJob*> inFlight;
  // Each job's buffers are treated as one span, from its input to the end of its output. The check
  // reports when the new job's span intersects the span of any job still in flight.
  auto overlaps = [&](const EncodeJob& job) {
    for (const EncodeJob* other : inFlight) {
      if (job.input < other->output + other->outputCapacity && other->input < job.output + job.outputCapacity) {
        return true;
      }
    }
    return false;
  };
  uint32_t state = 7;
  size_t mostInFlight = 0;
  for (int round = 0; round < 2000; ++round) {
    state = state * 1103515245u + 12345u;
    // One round in five asks for a full chunk; the rest ask for 0 to 699 bytes, so zero-length
    // units occur too.
    uint64_t length = (state >> 16) % 5 == 0 ? kChunk : (state >> 16) % 700;
    auto job = pool.reserve(length);
    ASSERT_TRUE(job.ok());
    // A null job is not an error; it means the window has no room for this length right now. The
    // oldest unit is then completed and released, in submission order, before trying again.
    if (*job == nullptr) {
      ASSERT_FALSE(inFlight.empty()) << "an empty window refused " << length << " bytes";
      auto done = pool.awaitDone(inFlight.front()->sequence);
      ASSERT_TRUE(done.ok());
      pool.release(**done);
      inFlight.erase(inFlight.begin());
      continue;
    }
    ASSERT_FALSE(overlaps(**job)) << "round " << round;
    std::memset((*job)->input, 'a', length);
    pool.submit(**job, nullptr, 0);
    inFlight.push_back(*job);
    mostInFlight = std::max(mostInFlight, inFlight.size());
  }
  EXPECT_GT(mostInFlight, 2u * pool.queueSlots());
  // A request larger than the chunk size is refused as an invariant break, rather than answered
  // with a null job.
  EXPECT_EQ(pool.reserve(kChunk + 1).error(), ErrorCode::RedlinePipelineInvariant);
}

TEST(WorkerPool, StopWithDiscardLeavesReadyJobsUnencoded) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  auto pool = WorkerPool::create(&budget, 1, 2, 4, kChunk);
  ASSERT_TRUE(pool.ok());
  WorkerPool& workers = **pool;
  // The limit is set before the threads start, so no worker can take a job before stop is called.
  workers.setActiveLimit(0);  // no worker may take work
  workers.startWorkers();
  std::vector<EncodeJob*> jobs;
  for (int unit = 0; unit < 3; ++unit) {
    auto job = workers.reserve(10);
    ASSERT_TRUE(job.ok() && *job != nullptr);
    workers.submit(**job, nullptr, 0);
    jobs.push_back(*job);
  }
  EXPECT_FALSE(workers.isDone(0));
  workers.stop(true);
  for (const EncodeJob* job : jobs) EXPECT_EQ(job->state, JobState::Ready);
}

TEST(WorkerPool, ConsumingAnUnsubmittedUnitBreaksTheInvariant) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  auto pool = WorkerPool::create(&budget, 1, 2, 4, kChunk);
  ASSERT_TRUE(pool.ok());
  // Sequence 0 is refused before anything has been submitted; after one submit, sequence 1 is
  // still refused.
  EXPECT_EQ((*pool)->awaitDone(0).error(), ErrorCode::RedlinePipelineInvariant);
  auto job = (*pool)->reserve(4);
  ASSERT_TRUE(job.ok() && *job != nullptr);
  std::memcpy((*job)->input, "unit", 4);
  (*pool)->submit(**job, nullptr, 0);
  EXPECT_EQ((*pool)->awaitDone(1).error(), ErrorCode::RedlinePipelineInvariant) << "unit 1 was never submitted";
  auto done = (*pool)->awaitDone(0);  // no thread runs: encoded here
  ASSERT_TRUE(done.ok());
  uint8_t digest[32];
  sha256Digest("unit", digest);
  // The digest of the unit must be the SHA-256 of its 4 input bytes, even though the caller's
  // thread did the encoding.
  EXPECT_EQ(std::memcmp(digest, (*done)->digest, 32), 0);
}

// Small units streamed through two slots while the active limit jumps
// between 1 and 8 after every unit, as the adaptive controller may move it.
// A worker that takes a submission's wake-up and then finds itself above the
// limit must not leave the unit stranded while the allowed workers sleep. It
// runs in a child process, so that a hang fails the test instead of stalling
// the suite.
TEST(WorkerPool, LimitChangesNeverStrandAReadyUnit) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BudgetAllocator budget(1ull << 30, 1ull << 30);
    // 8 workers share only 2 slots and 4096-byte chunks, so wake-ups compete far more often than
    // there are slots to fill.
    auto created = WorkerPool::create(&budget, 1, 8, 2, 4096);
    if (!created) _exit(2);
    WorkerPool& pool = **created;
    pool.startWorkers();
    uint32_t state = 1;
    uint64_t consumed = 0;
    for (uint64_t start = monotonicNanos(); monotonicNanos() - start < 2000000000ull;) {
      for (;;) {
        // Unit lengths cycle through 1 to 64 bytes by submission count. The loop fills the window
        // until reserve returns null.
        auto job = pool.reserve(1 + pool.submitted() % 64);
        if (!job) _exit(3);
        if (*job == nullptr) break;
        pool.submit(**job, nullptr, 0);
      }
      state = state * 1103515245u + 12345u;
      // About half the rounds move the active limit to a value from 1 to 8, chosen from other bits
      // of the same state.
      if ((state >> 16) % 2 == 0) pool.setActiveLimit(static_cast<uint8_t>(1 + (state >> 20) % 8));
      auto done = pool.awaitDone(consumed);
      // The distinct exit codes 2, 3 and 4 tell apart failed creation, a refused reserve and a
      // failed or refused completion; the parent only needs exit 0.
      if (!done || (*done)->failed) _exit(4);
      pool.release(**done);
      ++consumed;
    }
    pool.stop(false);
    _exit(0);
  }
  int status = 0;
  pid_t ended = 0;
  // The parent polls every 100 ms for at most 200 rounds, about 20 s, which is well past the
  // child's 2 s loop.
  for (int waited = 0; waited < 200 && ended == 0; ++waited) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended == 0) usleep(100000);
  }
  if (ended == 0) {
    // The hung child is killed and then reaped, so it neither keeps running nor lingers as a
    // zombie.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "a ready unit was never taken: the pool hangs";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChunkPipeline, CancelledAtTheNextConsumeStep) {
  // One 10-byte file plus the directory "d" gives two entries to submit.
  SourceTree tree({10});
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  auto pool = WorkerPool::create(&budget, 1, 2, 2, kChunk);
  ASSERT_TRUE(pool.ok());
  Sink sink;
  PayloadSink payloadSink(SystemIo::posix(), PayloadTarget{sink.fd, {}}, &budget);
  ChunkedPayload payload(&budget);
  ChunkPipeline pipeline(**pool, payloadSink, payload, &budget);
  ASSERT_TRUE(submitEntry(pipeline, tree.entries[0]).ok());
  ASSERT_TRUE(submitEntry(pipeline, tree.entries[1]).ok());
  // Recording SIGINT makes the next advance step return Cancelled before consuming anything. Once
  // the signal is reset, drainPipeline still packs both entries.
  onTerminationSignal(SIGINT);
  EXPECT_EQ(advancePipeline(pipeline).error(), ErrorCode::Cancelled);
  EXPECT_EQ(pipeline.consumed, 0u);
  resetReceivedSignalForTesting();
  EXPECT_TRUE(drainPipeline(pipeline).ok());
  EXPECT_EQ(payload.entries.size(), 2u);
}

// encodeChunk with a worker result whose frame length is chosen by the test.
struct EncodeCase {
  size_t chunkLength;
  size_t frameLength;
  std::string_view mode;
};

TEST(EncodeChunk, AFrameWinsOnlyWhenStrictlyCheaperThanRawStorage) {
  // A frame replaces raw storage only when it is shorter. With 1000 bytes, frames of 990 and 999
  // win while 1000 does not; 128 against 128 stays raw; and an empty chunk stays raw against a
  // 9-byte frame.
  for (const EncodeCase& c : {EncodeCase{1000, 990, kModeZstdFrame}, EncodeCase{1000, 1000, kModeRaw},
                              EncodeCase{1000, 999, kModeZstdFrame}, EncodeCase{128, 128, kModeRaw},
                              EncodeCase{0, 9, kModeRaw}}) {
    BudgetAllocator budget(1ull << 30, 1ull << 30);
    Sink sink;
    PayloadSink payloadSink(SystemIo::posix(), PayloadTarget{sink.fd, {}}, &budget);
    ChunkedPayload payload(&budget);
    std::string chunk(c.chunkLength, 'c');
    std::string frame(c.frameLength, 'f');
    RedlineUnitContext unit;
    // A unit marked done with a frame stands for a finished worker result, so encodeChunk weighs
    // the given frame instead of compressing.
    unit.done = true;
    unit.frame = frame;
    ASSERT_TRUE(encodeChunk(payloadSink, chunk, payload, &unit).ok());
    ASSERT_TRUE(payloadSink.flush().ok());
    ASSERT_EQ(payload.chunks.size(), 1u);
    const ChunkRecord& record = payload.chunks[0];
    EXPECT_EQ(record.mode, c.mode) << c.chunkLength << " against " << c.frameLength;
    EXPECT_EQ(record.offset, 8u) << "the first chunk follows the header";
    // The sink receives only the chosen bytes, while the record's offset counts from 8.
    EXPECT_EQ(sink.contents(), c.mode == kModeRaw ? chunk : frame);
    uint8_t digest[32];
    sha256Digest(chunk, digest);
    // The digest is always taken over the original chunk, whichever bytes were stored.
    EXPECT_EQ(std::memcmp(record.digest, digest, 32), 0);
    EXPECT_FALSE(unit.done) << "the unit context is emptied";
  }
}

TEST(EncodeChunk, CompressesInlineTalliesInFirstSeenOrderAndPassesWorkerFailures) {
  BudgetAllocator budget(1ull << 30, 1ull << 30);
  Sink sink;
  PayloadSink payloadSink(SystemIo::posix(), PayloadTarget{sink.fd, {}}, &budget);
  ChunkedPayload payload(&budget);
  auto context = ZstdContextSlot::create();
  ASSERT_TRUE(context.ok());
  BudgetBuffer scratch(&budget);
  RedlineUnitContext unit;
  // The unit has a codec context and scratch but is not done, so encodeChunk compresses each chunk
  // inline.
  unit.context = &*context;
  unit.scratch = &scratch;
  // Seeds 1, 3 and 5 give the incompressible kind and seed 2 the compressible kind, so the tally
  // sees raw first. That yields raw × 3 and then zstd × 1.
  for (const std::string& chunk : {sampleUnit(5000, 1), sampleUnit(5000, 3), sampleUnit(5000, 2),
                                   sampleUnit(5000, 5)}) {
    ASSERT_TRUE(encodeChunk(payloadSink, chunk, payload, &unit).ok());
  }
  ASSERT_EQ(payload.tally.size, 2u);
  EXPECT_EQ(payload.tally.entries[0].mode, kModeRaw);
  EXPECT_EQ(payload.tally.entries[0].count, 3u);
  EXPECT_EQ(payload.tally.entries[1].mode, kModeZstdFrame);
  EXPECT_EQ(payload.tally.entries[1].count, 1u);
  EXPECT_EQ(payload.chunkIds.size(), 4u);

  // A done unit marked failed hands its own error back, and passing no unit context at all is
  // refused as unsupported.
  unit.done = true;
  unit.failed = true;
  unit.error = ErrorCode::CodecFailed;
  EXPECT_EQ(encodeChunk(payloadSink, "x", payload, &unit).error(), ErrorCode::CodecFailed);
  EXPECT_EQ(encodeChunk(payloadSink, "x", payload, nullptr).error(), ErrorCode::OperationUnsupported);
}

TEST(FreeSpace, TheReserveMustFitExactly) {
  // The first two arguments multiply to the space available, which must be at least the reserve:
  // 100 × 1 fails against 101 and passes against 100.
  EXPECT_EQ(judgeFreeSpace(100, 1, 101).error(), ErrorCode::NoSpaceLeft);
  EXPECT_TRUE(judgeFreeSpace(100, 1, 100).ok());
  EXPECT_TRUE(judgeFreeSpace(UINT64_MAX, 4096, UINT64_MAX).ok()) << "an overflowing product is plenty";
  FreeSpaceCheck check;
  check.byteInterval = 100;
  check.unitInterval = 16;
  check.reserve = UINT64_MAX;  // any real answer is below it
  check.bytesSince = 99;
  check.unitsSince = 15;
  // Neither the 100-byte nor the 16-unit interval has been reached, so the descriptor 0 is never
  // queried.
  EXPECT_TRUE(checkFreeSpace(check, 0).ok()) << "no interval passed: no query";
  check.unitsSince = 16;
  // Reaching the unit interval queries a real file, and no real answer meets a reserve of
  // UINT64_MAX. The query also resets both counters.
  EXPECT_EQ(checkFreeSpace(check, Sink().fd).error(), ErrorCode::NoSpaceLeft);
  EXPECT_EQ(check.unitsSince, 0u);
  EXPECT_EQ(check.bytesSince, 0u);
  check.unitsSince = 16;
  EXPECT_TRUE(checkFreeSpace(check, -1).ok()) << "an unanswered query never fails";
}

}  // namespace
}  // namespace vex
