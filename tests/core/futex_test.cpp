#include "core/futex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/worker_thread.h"

namespace vex {
namespace {

using Clock = std::chrono::steady_clock;

// Only a real hang reaches it, however loaded the machine.
constexpr auto kHangDeadline = std::chrono::seconds(60);
constexpr size_t kThreadStack = 1u << 20;

// Polls `finished` until it holds or the deadline passes (a hang).
template <class Finished>
bool waitUntil(Finished finished) {
  Clock::time_point deadline = Clock::now() + kHangDeadline;
  while (!finished()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tokens handed to threads that wait for them on one condition.
struct Tokens {
  explicit Tokens(uint32_t spinners) : ready(spinners) {}
  FutexMutex mutex;
  FutexCondition ready;
  uint64_t available = 0;  // under the mutex
  uint32_t waiting = 0;    // takers that reached wait(), under the mutex
  bool released = false;   // set after a hang, so stuck takers return
  std::atomic<uint32_t> taken{0};
};

// Waits for one token, takes it and ends.
void* takeOneToken(void* argument) {
  Tokens& tokens = *static_cast<Tokens*>(argument);
  FutexLock lock(tokens.mutex);
  ++tokens.waiting;
  while (tokens.available == 0 && !tokens.released) tokens.ready.wait(tokens.mutex);
  if (tokens.available > 0) {
    --tokens.available;
    tokens.taken.fetch_add(1);
  }
  return nullptr;
}

// Starts `count` takers, lets them all reach wait(), then hands out one
// token and one signal at a time. True when every taker got its token.
bool everySignalWakesATaker(uint32_t spinners, uint32_t count) {
  Tokens tokens(spinners);
  std::vector<WorkerThread> threads(count);
  for (WorkerThread& thread : threads) {
    EXPECT_TRUE(startWorkerThread(thread, kThreadStack, takeOneToken, &tokens).ok());
  }
  // Holding the mutex, a count of `count` means each taker released it
  // inside wait().
  bool allWaiting = waitUntil([&] {
    FutexLock lock(tokens.mutex);
    return tokens.waiting == count;
  });
  EXPECT_TRUE(allWaiting);
  for (uint32_t i = 0; i < count; ++i) {
    {
      FutexLock lock(tokens.mutex);
      ++tokens.available;
    }
    tokens.ready.signal();
  }
  bool allTaken = waitUntil([&] { return tokens.taken.load() == count; });
  if (!allTaken) {
    FutexLock lock(tokens.mutex);
    tokens.released = true;
  }
  tokens.ready.broadcast();
  for (WorkerThread& thread : threads) joinWorkerThread(thread);
  return allTaken;
}

TEST(FutexCondition, NSignalsWakeNWaiters) {
  struct Case {
    uint32_t spinners;
    uint32_t waiters;
  };
  for (Case c : {Case{0, 8}, Case{1, 8}, Case{4, 8}, Case{8, 8}}) {
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(everySignalWakesATaker(c.spinners, c.waiters))
          << c.spinners << " spinners, " << c.waiters << " waiters, round " << round;
    }
  }
}

// Two signals in a row while one waiter spins and one sleeps: the spinner
// takes the first, and the second must still reach the sleeper rather than
// count on the spinner a second time.
TEST(FutexCondition, NoWakeUpIsLostWhileASpinnerIsRegistered) {
  for (int round = 0; round < 300; ++round) {
    ASSERT_TRUE(everySignalWakesATaker(1, 2)) << "round " << round;
  }
}

// A bounded queue between producers and consumers, both sides waiting on a
// condition with spinners, as the worker pool does.
struct Queue {
  static constexpr uint64_t kCapacity = 4;
  FutexMutex mutex;
  FutexCondition notEmpty{4};
  FutexCondition notFull{1};
  uint64_t queued = 0;    // under the mutex
  uint64_t produced = 0;  // under the mutex
  uint64_t consumed = 0;  // under the mutex
  uint64_t total = 0;
  uint64_t perProducer = 0;
  bool released = false;
  std::atomic<uint32_t> finished{0};
};

void* produce(void* argument) {
  Queue& queue = *static_cast<Queue*>(argument);
  for (uint64_t i = 0; i < queue.perProducer; ++i) {
    {
      FutexLock lock(queue.mutex);
      while (queue.queued == Queue::kCapacity && !queue.released) queue.notFull.wait(queue.mutex);
      if (queue.released) break;
      ++queue.queued;
      ++queue.produced;
    }
    queue.notEmpty.signal();
  }
  queue.finished.fetch_add(1);
  return nullptr;
}

void* consume(void* argument) {
  Queue& queue = *static_cast<Queue*>(argument);
  for (;;) {
    bool last = false;
    {
      FutexLock lock(queue.mutex);
      while (queue.queued == 0 && queue.consumed < queue.total && !queue.released) queue.notEmpty.wait(queue.mutex);
      if (queue.consumed == queue.total || queue.released) break;
      --queue.queued;
      ++queue.consumed;
      last = queue.consumed == queue.total;
    }
    queue.notFull.signal();
    // The other consumers wait for items that will never come.
    if (last) queue.notEmpty.broadcast();
  }
  queue.finished.fetch_add(1);
  return nullptr;
}

TEST(FutexCondition, ProducersAndConsumersHandEveryItemOver) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kConsumers = 4;
  Queue queue;
  queue.perProducer = 20000;
  queue.total = kProducers * queue.perProducer;
  std::vector<WorkerThread> threads(kProducers + kConsumers);
  for (uint32_t i = 0; i < threads.size(); ++i) {
    ASSERT_TRUE(startWorkerThread(threads[i], kThreadStack, i < kProducers ? produce : consume, &queue).ok());
  }
  bool finished = waitUntil([&] { return queue.finished.load() == threads.size(); });
  if (!finished) {
    FutexLock lock(queue.mutex);
    queue.released = true;
  }
  queue.notEmpty.broadcast();
  queue.notFull.broadcast();
  for (WorkerThread& thread : threads) joinWorkerThread(thread);
  ASSERT_TRUE(finished) << "a producer or consumer was left waiting";
  EXPECT_EQ(queue.produced, queue.total);
  EXPECT_EQ(queue.consumed, queue.total);
  EXPECT_EQ(queue.queued, 0u);
}

// The mutex alone: increments from several threads under it are all kept.
void* incrementMany(void* argument) {
  auto* shared = static_cast<std::pair<FutexMutex, uint64_t>*>(argument);
  for (int i = 0; i < 100000; ++i) {
    FutexLock lock(shared->first);
    ++shared->second;
  }
  return nullptr;
}

TEST(FutexMutex, ExcludesEveryOtherHolder) {
  std::pair<FutexMutex, uint64_t> shared{};
  std::vector<WorkerThread> threads(6);
  for (WorkerThread& thread : threads) {
    ASSERT_TRUE(startWorkerThread(thread, kThreadStack, incrementMany, &shared).ok());
  }
  for (WorkerThread& thread : threads) joinWorkerThread(thread);
  EXPECT_EQ(shared.second, 600000u);
}

}  // namespace
}  // namespace vex
