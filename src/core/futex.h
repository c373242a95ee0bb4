#pragma once
#include <atomic>
#include <cstdint>

namespace vex {

// Blocks while `*word` holds `expected`; returns on a wake-up, at once when
// the word already differs, or spuriously. Private to this process.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected);
// Wakes up to `count` threads waiting on `word`.
void futexWake(std::atomic<uint32_t>& word, int count);

// A mutex over one futex word: 0 unlocked, 1 locked, 2 locked with waiters.
// An unlock wakes one sleeper only when someone may be sleeping.
class FutexMutex {
 public:
  void lock();
  void unlock();

 private:
  std::atomic<uint32_t> word_{0};
};

// A condition over a sequence word. Waiters hold the mutex when they call
// wait(); broadcast() may be called with or without it, after the state the
// waiters test was changed under the mutex. The system call is skipped while
// nobody waits.
class FutexCondition {
 public:
  void wait(FutexMutex& mutex);
  void broadcast();

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> waiters_{0};
};

// Holds a FutexMutex for the length of a scope.
class FutexLock {
 public:
  explicit FutexLock(FutexMutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~FutexLock() { mutex_.unlock(); }
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

 private:
  FutexMutex& mutex_;
};

}  // namespace vex
