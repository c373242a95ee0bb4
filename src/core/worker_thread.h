#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace vex {

// A thread the program starts itself: a chosen stack size and a 4 KiB guard
// page, ended by exactly one join or detach.
struct WorkerThread {
  pthread_t handle{};
  bool running = false;
};

// Starts `body(argument)` on a new thread. On failure nothing runs and the
// caller still owns `argument`: SystemResources when the system is out of
// threads or memory, Unexpected otherwise.
Status startWorkerThread(WorkerThread& thread, size_t stackBytes, void* (*body)(void*), void* argument);

// Waits for a started thread to end; does nothing for one that is not running.
void joinWorkerThread(WorkerThread& thread);

// Lets a started thread end on its own.
void detachWorkerThread(WorkerThread& thread);

// How many shares a list of `items` is cut into for runShares: one per
// `perShare` items (at least one), at most `cpus` and `maxShares`.
size_t shareCountFor(size_t items, size_t perShare, uint32_t cpus, size_t maxShares);

// Runs `body(&shares[i])` for every share: the first on this thread, the
// others on threads of their own (or here, when one cannot start); returns
// once all have ended. At most 8 shares.
template <class Share>
void runShares(Share* shares, size_t count, size_t stackBytes, void* (*body)(void*)) {
  WorkerThread threads[8];
  for (size_t index = 1; index < count && index < 8; ++index) {
    if (!startWorkerThread(threads[index], stackBytes, body, &shares[index])) body(&shares[index]);
  }
  if (count > 0) body(&shares[0]);
  for (WorkerThread& thread : threads) joinWorkerThread(thread);
}

// Threads started through startWorkerThread and not yet joined or detached.
// Tests read it to see that a run joined every worker it started.
uint64_t unjoinedWorkerThreads();

}  // namespace vex
