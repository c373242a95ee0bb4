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

// Threads started through startWorkerThread and not yet joined or detached.
// Tests read it to see that a run joined every worker it started.
uint64_t unjoinedWorkerThreads();

}  // namespace vex
