/*
 * Queues progress lines from working threads and writes them on a dedicated reporter thread.
 * setUpOperation claims the single process-wide slot, duplicates standard error, maps a
 * ProgressRing and starts runProgressReporter. The ProgressReporter methods format lines and push
 * them into the ring under a one-byte spin lock, and throttled "work" lines are dropped rather
 * than waited on. finishProgress hands the final line to the thread, waits briefly, then joins or
 * detaches it. The ring has two holders, and whichever drops the last reference unmaps it.
 */
#include "cli/progress_reporter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/crash_handlers.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/worker_thread.h"

namespace vex {

// head and tail only grow: a slot index is the counter modulo 256, and tail minus head is the
// number of queued lines.
inline constexpr size_t kRingSlots = 256;
inline constexpr uint64_t kWorkInterval = 100000000ull;     // 100 ms
inline constexpr uint64_t kLivenessInterval = 1000000000ull;  // 1 s
inline constexpr uint64_t kPollInterval = 5000000ull;         // 5 ms

// Lives in its own anonymous mapping rather than in the record, so a detached thread can keep
// using it after finishProgress returns.
struct ProgressRing {
  uint64_t head;
  uint64_t tail;
  ProgressSlot slots[kRingSlots];
  std::atomic<uint8_t> lock;
  WorkerThread thread;
  int output;
  ProgressSlot finalSlot;
  std::atomic<bool> stop;
  std::atomic<bool> finished;
  std::atomic<uint8_t> references;
};

namespace {

// Nonzero while a reporter owns the output. A second setup fails with ProgressOutputBusy until the
// thread, or a failed setup, stores 0.
std::atomic<uint8_t> gProgressClaim{0};
ProgressReporter* gCurrent = nullptr;

struct ThreadStart {
  ProgressRing* ring;
};

bool tryLock(ProgressRing* ring) {
  uint8_t expected = 0;
  return ring->lock.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void spinLock(ProgressRing* ring) {
  while (!tryLock(ring)) __builtin_ia32_pause();
}

void unlock(ProgressRing* ring) { ring->lock.store(0, std::memory_order_release); }

// References start at 2, one for the thread and one for finishProgress; whichever lets go second
// unmaps the ring.
void dropReference(ProgressRing* ring) {
  if (ring->references.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(ring, sizeof(ProgressRing));
}

// Writes one line completely; false disables output for the rest of the command.
bool writeLine(int fd, const ProgressSlot& slot) {
  const char* data = slot.text;
  size_t left = slot.length;
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) {
      // A reader that stopped reading held this write until a signal came.
      if (ReceivedSignal.load(std::memory_order_relaxed) != 0) return false;
      continue;
    }
    // EAGAIN waits 5 ms and retries the remaining bytes.
    if (written < 0 && errno == EAGAIN) {
      sleepNanos(kPollInterval);
      continue;
    }
    if (written <= 0) return false;
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

void* runProgressReporter(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  ProgressRing* ring = start->ring;
  installThreadAlternateStack();
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // With SIGPIPE blocked on this thread, a write to a reader that has closed fails with an error
  // instead of raising the signal.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  bool outputEnabled = true;
  ProgressSlot slot;
  for (;;) {
    // stop is read before the queue is checked, so the thread exits only when the queue was empty
    // after stop was seen; every line queued before finishProgress set stop is written first.
    bool stop = ring->stop.load(std::memory_order_acquire);
    if (!tryLock(ring)) {
      sleepNanos(kPollInterval);
      continue;
    }
    if (ring->head != ring->tail) {
      // Copies the line out so the lock is not held during the write.
      slot = ring->slots[ring->head % kRingSlots];
      ++ring->head;
      unlock(ring);
      // After one failed write, lines are still dequeued but discarded.
      if (outputEnabled) outputEnabled = writeLine(ring->output, slot);
      continue;
    }
    unlock(ring);
    if (!stop) {
      sleepNanos(kPollInterval);
      continue;
    }
    if (outputEnabled && ring->finalSlot.length != 0) writeLine(ring->output, ring->finalSlot);
    ::close(ring->output);
    ring->finished.store(true, std::memory_order_release);
    // The claim is released before the ring is let go, so a next command can set up while this
    // thread ends.
    gProgressClaim.store(0, std::memory_order_release);
    dropReference(ring);
    std::free(start);
    releaseThreadAlternateStack();
    return nullptr;
  }
}

}  // namespace

Status setUpOperation(ProgressReporter& record, const SystemIo& io, bool progressRequested, ResidualWorkspace& residual) {
  residual.progressJson = progressRequested;
  installTerminationHandler();
  if (!progressRequested) return {};

  unsigned char random[16];
  VEX_TRY(io.randomBytes(random, sizeof(random)));
  uint8_t unclaimed = 0;
  // Only one reporter can exist in the process at a time.
  if (!gProgressClaim.compare_exchange_strong(unclaimed, 1)) return ErrorCode::ProgressOutputBusy;
  // At 3 or above, so the duplicate can never stand in for a closed
  // standard input or output of a program this process starts.
  int output = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (output < 0) {
    gProgressClaim.store(0);
    return ErrorCode::ProgressDestinationUnavailable;
  }
  void* mapping = ::mmap(nullptr, sizeof(ProgressRing), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    ::close(output);
    gProgressClaim.store(0);
    return ErrorCode::OutOfMemory;
  }
  auto* ring = new (mapping) ProgressRing{};
  ring->output = output;
  // One reference for the thread and one for finishProgress.
  ring->references.store(2);
  auto fail = [&](ErrorCode error) -> Status {
    ::munmap(ring, sizeof(ProgressRing));
    ::close(output);
    gProgressClaim.store(0);
    return error;
  };

  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return fail(ErrorCode::OutOfMemory);
  start->ring = ring;
  Status created = startWorkerThread(ring->thread, 16u << 20, runProgressReporter, start);
  if (!created) {
    std::free(start);
    return fail(created.error());
  }

  // The 16 random bytes become 32 lowercase hex digits that fill op exactly, with no terminator.
  static constexpr char kHex[] = "0123456789abcdef";
  record.counters_ = ProgressCounters{};
  for (size_t i = 0; i < sizeof(random); ++i) {
    record.counters_.op[2 * i] = kHex[random[i] >> 4];
    record.counters_.op[2 * i + 1] = kHex[random[i] & 15];
  }
  record.lastEmit_ = 0;
  record.pending_ = false;
  record.ring_ = ring;
  gCurrent = &record;
  setCurrentProgressSink(&record);
  return {};
}

void ProgressReporter::emit(std::string_view event, std::optional<ProgressStatus> status,
                            std::optional<std::string_view> message) {
  if (ring_ == nullptr) return;
  ProgressSlot slot = formatProgressEvent(counters_, event, status, message);
  bool locked = true;
  // Only "work" lines may be lost to a busy lock; every other line spins until it is queued.
  if (slot.droppable) locked = tryLock(ring_);
  else spinLock(ring_);
  if (locked) {
    // When 256 lines are queued, a new line replaces the newest only if that one is droppable;
    // otherwise the new line is lost, though its sequence number was already used.
    if (ring_->tail - ring_->head < kRingSlots) {
      ring_->slots[ring_->tail % kRingSlots] = slot;
      ++ring_->tail;
    } else {
      ProgressSlot& newest = ring_->slots[(ring_->tail - 1) % kRingSlots];
      if (newest.droppable) newest = slot;
    }
    unlock(ring_);
  }
  lastEmit_ = monotonicNanos();
  pending_ = false;
}

void ProgressReporter::add(uint64_t bytes, uint64_t members) {
  if (ring_ == nullptr) return;
  counters_.doneBytes += bytes;
  counters_.doneMembers += members;
  pending_ = true;
  // Counts accumulate on every call, but a "work" line goes out at most once per 100 ms; between
  // lines the counts stay pending.
  if (monotonicNanos() - lastEmit_ >= kWorkInterval) emit("work");
}

void ProgressReporter::setPhase(ProgressPhase phase) {
  if (ring_ == nullptr) return;
  counters_.phase = phase;
  counters_.doneBytes = 0;
  counters_.doneMembers = 0;
  counters_.totalBytes.reset();
  counters_.totalMembers.reset();
  emit("phase");
}

void ProgressReporter::setTotals(uint64_t totalBytes, bool bytesGiven, uint64_t totalMembers, bool membersGiven) {
  if (ring_ == nullptr) return;
  if (bytesGiven) counters_.totalBytes = totalBytes;
  if (membersGiven) counters_.totalMembers = totalMembers;
  emit("work");
}

void ProgressReporter::tickLiveness() {
  if (ring_ == nullptr) return;
  uint64_t elapsed = monotonicNanos() - lastEmit_;
  // Pending counts are flushed after 100 ms; with nothing pending, a "liveness" line goes out
  // after 1 s of quiet.
  if (pending_ && elapsed >= kWorkInterval) emit("work");
  else if (elapsed >= kLivenessInterval) emit("liveness");
}

void finishProgress(ProgressReporter& record, ProgressStatus status, std::optional<std::string_view> message) {
  if (record.ring_ == nullptr) return;
  if (record.pending_) record.emit("work");
  ProgressSlot finalSlot = formatProgressEvent(record.counters_, "final", status, message);
  ProgressRing* ring = record.ring_;
  // Cleared before stop, so later calls on the record do nothing and no line can be queued behind
  // the final one.
  record.ring_ = nullptr;
  ring->finalSlot = finalSlot;
  ring->stop.store(true, std::memory_order_release);

  uint64_t start = monotonicNanos();
  // Waits up to 400 polls of 5 ms and at most 2 s by the clock, giving up early if the clock goes
  // backwards.
  for (int round = 0; round < 400 && !ring->finished.load(std::memory_order_acquire); ++round) {
    uint64_t now = monotonicNanos();
    if (now < start || now - start >= 2000000000ull) break;
    sleepNanos(kPollInterval);
  }
  if (ring->finished.load(std::memory_order_acquire)) joinWorkerThread(ring->thread);
  else detachWorkerThread(ring->thread);
  dropReference(ring);
}

ProgressReporter* currentProgressReporter() { return gCurrent; }

void clearCurrentProgressReporter() {
  gCurrent = nullptr;
  setCurrentProgressSink(nullptr);
}

}  // namespace vex
