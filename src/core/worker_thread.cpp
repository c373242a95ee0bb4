/*
 * Starts, joins and detaches pthreads with a chosen stack size and a fixed guard size. A
 * process-wide atomic counts the threads started and not yet joined or detached. The running flag
 * marks a thread still owed its single join or detach, so a second join or detach does nothing.
 */
#include "core/worker_thread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vex {
namespace {

constexpr size_t kGuardBytes = 4096;

std::atomic<uint64_t> gUnjoined{0};

}  // namespace

Status startWorkerThread(WorkerThread& thread, size_t stackBytes, void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  int failure = pthread_attr_init(&attributes);
  if (failure == 0) {
    failure = pthread_attr_setstacksize(&attributes, stackBytes);
    if (failure == 0) failure = pthread_attr_setguardsize(&attributes, kGuardBytes);
    if (failure == 0) failure = pthread_create(&thread.handle, &attributes, body, argument);
    pthread_attr_destroy(&attributes);
  }
  // pthread calls return their error number instead of setting errno; only EAGAIN and ENOMEM mean
  // SystemResources.
  if (failure != 0) return failure == EAGAIN || failure == ENOMEM ? ErrorCode::SystemResources : ErrorCode::Unexpected;
  thread.running = true;
  gUnjoined.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void joinWorkerThread(WorkerThread& thread) {
  if (!thread.running) return;
  pthread_join(thread.handle, nullptr);
  thread.running = false;
  gUnjoined.fetch_sub(1, std::memory_order_relaxed);
}

void detachWorkerThread(WorkerThread& thread) {
  if (!thread.running) return;
  pthread_detach(thread.handle);
  thread.running = false;
  gUnjoined.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t unjoinedWorkerThreads() { return gUnjoined.load(std::memory_order_relaxed); }

size_t shareCountFor(size_t items, size_t perShare, uint32_t cpus, size_t maxShares) {
  // For example, 1000 items, 300 per share, 4 CPUs and a maximum of 8 give min(3, 4, 8) = 3
  // shares. A perShare of zero means one share, and a zero CPU count or maximum counts as 1.
  const size_t wanted = perShare == 0 ? 1 : std::max<size_t>(1, items / perShare);
  return std::min<size_t>({wanted, std::max<uint32_t>(1, cpus), std::max<size_t>(1, maxShares)});
}

}  // namespace vex
