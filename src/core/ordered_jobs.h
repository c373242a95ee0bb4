#pragma once
// A list of budgeted jobs that start in one fixed order and are taken, one
// by one, in the order of the list: the shape of a candidate search that
// compresses candidates concurrently but keeps the best one, records and
// reports them in the order of its candidate list. Every step is the
// caller's (the driver's), on figures only the driver changes, so what
// starts when, and what is given up for want of memory, is the same
// whatever the number of workers and however long each job takes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/budgeted_jobs.h"

namespace vex {

class OrderedJobs {
 public:
  static constexpr size_t kMaxJobs = 64;

  // Which running entry is waited for first when room is wanted: the one
  // started last (whose room the waiter most likely needs again at once), or
  // the one started first (the one most likely done, among jobs alike).
  enum class Reclaim : uint8_t { LastStarted, FirstStarted };

  OrderedJobs(BudgetAllocator* budget, uint32_t workers, size_t stackBytes, Reclaim reclaim = Reclaim::LastStarted)
      : reclaim_(reclaim), runner_(budget, workers, stackBytes) {}

  // Appends a job to the list, needing `memory` bytes at most; a null job is
  // an entry with nothing to run. Returns its index in the list.
  size_t add(BudgetedJob* job, uint64_t memory);
  // Puts entry `index` next in the starting order; every entry goes there
  // exactly once, before startWhatFits() reaches it.
  void startAfterOthers(size_t index) { order_[ordered_++] = index; }

  // Starts entries in starting order while the next one's memory fits.
  void startWhatFits();
  // Whether every entry put in the starting order has started, was given up
  // or had nothing to run.
  bool everyEntryStarted() const { return passed_ == ordered_; }

  // Runs entry `index` to its end: starts it, when it has no room, after
  // waiting for running entries (in the reclaim order), and waits
  // for it. False when it could not start even with none running: it is
  // then given up, and so is any entry ahead of it in the starting order
  // that could not start alone. An entry without a job returns true.
  bool runToEnd(size_t index);

  // Waits for the running entry first in the reclaim order and gives back
  // what it no longer holds; false when none runs.
  bool endNextRunning();

  // Waits for running entries other than `except`, in the reclaim order,
  // until `hasRoom()` holds or none is left running.
  template <typename HasRoom>
  void waitForRoom(size_t except, HasRoom hasRoom) {
    while (!hasRoom()) {
      Entry* running = nextToEnd(except);
      if (running == nullptr) return;
      end(*running);
    }
  }

  // What entry `index` holds on the command budget now.
  uint64_t reserved(size_t index) const { return entries_[index].job ? entries_[index].job->reserved() : 0; }
  // What every entry but `index` holds.
  uint64_t reservedBesides(size_t index) const;
  // After runToEnd(): gives the entry's memory back, once what its job made
  // is freed or kept.
  void release(size_t index);

 private:
  struct Entry {
    BudgetedJob* job = nullptr;
    uint64_t memory = 0;
    bool started = false;
    bool ended = false;
    bool givenUp = false;
  };
  Entry* nextToEnd(size_t except);
  void end(Entry& entry);

  Reclaim reclaim_;

  std::array<Entry, kMaxJobs> entries_{};
  size_t count_ = 0;
  std::array<size_t, kMaxJobs> order_{};
  size_t ordered_ = 0;
  size_t passed_ = 0;  // order_ before this one started, were given up or had nothing to run
  BudgetedJobRunner runner_;
};

}  // namespace vex
