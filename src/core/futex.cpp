#include "core/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace vex {

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  // EAGAIN (the word changed), EINTR and spurious returns all send the caller
  // back to its own test.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void FutexMutex::lock() {
  uint32_t state = 0;
  if (word_.compare_exchange_strong(state, 1)) return;
  // Contended: mark the word as having sleepers and sleep until it is free.
  if (state != 2) state = word_.exchange(2);
  while (state != 0) {
    futexWait(word_, 2);
    state = word_.exchange(2);
  }
}

void FutexMutex::unlock() {
  if (word_.fetch_sub(1) != 1) {
    word_.store(0);
    futexWake(word_, 1);
  }
}

void FutexCondition::wait(FutexMutex& mutex) {
  uint32_t seen = sequence_.load();
  waiters_.fetch_add(1);
  mutex.unlock();
  futexWait(sequence_, seen);
  waiters_.fetch_sub(1);
  mutex.lock();
}

void FutexCondition::broadcast() {
  sequence_.fetch_add(1);
  if (waiters_.load() != 0) futexWake(sequence_, INT_MAX);
}

}  // namespace vex
