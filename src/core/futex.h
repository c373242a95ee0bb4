#pragma once
#include <atomic>
#include <cstdint>

namespace vex {

// Blocks while `*word` holds `expected`; returns on a wake-up, at once when
// the word already differs, or spuriously. Private to this process.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected);
// The same, returning after `nanos` at the latest.
void futexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, uint64_t nanos);
// Wakes up to `count` threads waiting on `word`.
void futexWake(std::atomic<uint32_t>& word, int count);

// The worker pool's lock and conditions are these rather than std::mutex and
// std::condition_variable: with one small job per file, hand-offs dominate,
// and spinning briefly before a sleep and skipping the wake-up call while
// nobody sleeps packs many small files about 1.7 times faster.

// A mutex over one futex word: 0 unlocked, 1 locked, 2 locked with waiters.
// A locker spins briefly before it sleeps, since the pool holds the lock only
// for a few field updates; an unlock wakes one sleeper only when someone may
// be sleeping.
class FutexMutex {
 public:
  void lock();
  void unlock();

 private:
  std::atomic<uint32_t> word_{0};
};

// A condition over a sequence word. Waiters hold the mutex when they call
// wait(), and test their state again when it returns; signal() and
// broadcast() may be called with or without the mutex, after that state was
// changed under it. Up to `spinners` waiters at a time spin a little before
// they sleep; a signal claims one spinning waiter, which sees the new
// sequence by itself, and costs no system call; so does one while nobody
// sleeps. Each signal claims its own spinner, so N signals wake N waiters.
class FutexCondition {
 public:
  explicit FutexCondition(uint32_t spinners = 0) : maxSpinners_(spinners) {}
  void wait(FutexMutex& mutex);
  // The same, returning after `nanos` at the latest (without spinning), so
  // that the waiter can do something periodically while it waits.
  void waitFor(FutexMutex& mutex, uint64_t nanos);
  // Wakes at least one waiter.
  void signal();
  // Wakes every waiter.
  void broadcast();

 private:
  // Takes one spinner off the count: a signal claiming one, or a spinner
  // leaving. False when none is left, so a leaving spinner was claimed.
  bool takeSpinner();

  const uint32_t maxSpinners_;
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> spinners_{0};  // spinning waiters no signal has claimed yet
  std::atomic<uint32_t> sleepers_{0};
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
