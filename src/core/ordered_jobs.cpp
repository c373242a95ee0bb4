/*
 * Entries move through three counters: count_ entries added, ordered_ of them placed in the
 * starting order, and passed_ of those already dealt with. startWhatFits only ever advances
 * passed_, so an entry that does not fit blocks every later one until running entries end and give
 * memory back. runToEnd alternates starting and ending, and gives up the head of the line only
 * when nothing else is running.
 */
#include "core/ordered_jobs.h"

#include <cassert>

namespace vex {

size_t OrderedJobs::add(BudgetedJob* job, uint64_t memory) {
  assert(count_ < kMaxJobs);
  entries_[count_] = Entry{job, memory};
  return count_++;
}

void OrderedJobs::startWhatFits() {
  while (passed_ < ordered_) {
    Entry& entry = entries_[order_[passed_]];
    if (entry.job != nullptr && !entry.givenUp) {
      // Stops at the first entry that does not fit or fails to start and leaves passed_ on it, so
      // no later entry can overtake it.
      if (!runner_.fits(entry.memory) || !runner_.start(*entry.job, entry.memory).ok()) return;
      entry.started = true;
    }
    ++passed_;
  }
}

OrderedJobs::Entry* OrderedJobs::nextToEnd(size_t except) {
  auto running = [&](size_t i) {
    const Entry& entry = entries_[order_[i]];
    return order_[i] != except && entry.started && !entry.ended;
  };
  if (reclaim_ == Reclaim::FirstStarted) {
    for (size_t i = 0; i < passed_; ++i) {
      if (running(i)) return &entries_[order_[i]];
    }
    return nullptr;
  }
  // Counts down from passed_ - 1 to 0, so the entry started most recently is found first.
  for (size_t i = passed_; i-- > 0;) {
    if (running(i)) return &entries_[order_[i]];
  }
  return nullptr;
}

uint64_t OrderedJobs::reservedBesides(size_t index) const {
  uint64_t held = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (i != index) held += reserved(i);
  }
  return held;
}

void OrderedJobs::end(Entry& entry) {
  if (entry.ended) return;
  runner_.await(*entry.job);
  runner_.shrink(*entry.job);
  entry.ended = true;
}

bool OrderedJobs::endNextRunning() {
  Entry* running = nextToEnd(kMaxJobs);
  if (running == nullptr) return false;
  end(*running);
  return true;
}

bool OrderedJobs::runToEnd(size_t index) {
  Entry& entry = entries_[index];
  if (entry.job == nullptr) return true;
  while (!entry.started && !entry.givenUp) {
    startWhatFits();
    if (entry.started) break;
    if (Entry* running = nextToEnd(index)) {
      end(*running);
      continue;
    }
    // Nothing runs and the first in line still has no room.
    entries_[order_[passed_]].givenUp = true;
    startWhatFits();
  }
  if (entry.givenUp) return false;
  end(entry);
  return true;
}

void OrderedJobs::release(size_t index) {
  Entry& entry = entries_[index];
  if (entry.job != nullptr && entry.started) runner_.release(*entry.job);
}

}  // namespace vex
