#include "core/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace vex {
namespace {

// Rounds of a busy wait before sleeping: about the time a short critical
// section or a small unit of work takes.
constexpr int kLockSpins = 100;
constexpr int kWaitSpins = 2000;

inline void relax() { __builtin_ia32_pause(); }

}  // namespace

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  // EAGAIN (the word changed), EINTR and spurious returns all send the caller
  // back to its own test.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, uint64_t nanos) {
  const timespec timeout{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void FutexMutex::lock() {
  uint32_t state = 0;
  if (word_.compare_exchange_strong(state, 1)) return;
  for (int spin = 0; spin < kLockSpins; ++spin) {
    relax();
    state = 0;
    if (word_.load(std::memory_order_relaxed) == 0 && word_.compare_exchange_strong(state, 1)) return;
  }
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
  // Read under the mutex: whoever changes the waited-for state afterwards
  // (under the same mutex) moves the sequence past it.
  uint32_t seen = sequence_.load();
  uint32_t spinning = spinners_.load();
  while (spinning < maxSpinners_ && !spinners_.compare_exchange_weak(spinning, spinning + 1)) {
  }
  bool registered = spinning < maxSpinners_;
  mutex.unlock();
  bool changed = false;
  if (registered) {
    for (int spin = 0; spin < kWaitSpins && !changed; ++spin) {
      relax();
      changed = sequence_.load(std::memory_order_relaxed) != seen;
    }
    // Counted as a sleeper before leaving the spinners, so a signaller always
    // sees one or the other.
    if (!changed) sleepers_.fetch_add(1);
    if (!takeSpinner()) {
      // A signal claimed this waiter after the sequence moved: it is woken.
      if (!changed) sleepers_.fetch_sub(1);
      changed = true;
    }
  } else {
    sleepers_.fetch_add(1);
  }
  if (!changed) {
    futexWait(sequence_, seen);
    sleepers_.fetch_sub(1);
  }
  mutex.lock();
}

void FutexCondition::waitFor(FutexMutex& mutex, uint64_t nanos) {
  uint32_t seen = sequence_.load();
  sleepers_.fetch_add(1);
  mutex.unlock();
  futexWaitFor(sequence_, seen, nanos);
  sleepers_.fetch_sub(1);
  mutex.lock();
}

bool FutexCondition::takeSpinner() {
  uint32_t spinning = spinners_.load();
  while (spinning != 0) {
    if (spinners_.compare_exchange_weak(spinning, spinning - 1)) return true;
  }
  return false;
}

void FutexCondition::signal() {
  sequence_.fetch_add(1);
  // A spinning waiter sees the new sequence by itself. Claiming it takes it
  // off the count, so a later signal cannot count on the same waiter and
  // wakes a sleeper instead.
  if (takeSpinner()) return;
  if (sleepers_.load() != 0) futexWake(sequence_, 1);
}

void FutexCondition::broadcast() {
  sequence_.fetch_add(1);
  if (sleepers_.load() != 0) futexWake(sequence_, INT_MAX);
}

}  // namespace vex
