#pragma once
// A tree collected as the pack command collects it, what a solid-group
// search is given of it (policy "maximum"), and what a search decided, to
// compare runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/name_arena.h"
#include "pack/source_collection.h"
#include "pipeline/chunk_pipeline.h"
#include "solid/materialized_search.h"

namespace vex::testing {

class CollectedInputs {
 protected:
  void collect(const std::string& source, MetadataProfile profile = MetadataProfile::Exact) {
    auto collected = collectSingleSource(arena_, io_, source, PatternSet{});
    ASSERT_TRUE(collected.ok()) << errorName(collected.error());
    entries_ = std::move(collected).take();
    packed_.clear();
    inputs_ = SolidGroupInputs(io_);
    source_ = source;
    inputs_.sourcePath = source_;
    for (const SourceEntry& entry : entries_) {
      packed_.push_back(packedEntryOf(entry, 0, 0));
      if (entry.kind == SourceKind::File) {
        inputs_.contentBytes += entry.size;
        ++inputs_.files;
      }
      if (entry.kind == SourceKind::Directory) ++inputs_.directories;
    }
    inputs_.entries = std::span<const SourceEntry>(entries_.data(), entries_.size());
    inputs_.packed = packed_;
    inputs_.policy = "maximum";
    inputs_.profile = profile;
  }

  SystemIo io_ = SystemIo::posix();
  std::string source_;
  NameArena arena_;
  SourceEntryList entries_;
  std::vector<PackedEntry> packed_;
  SolidGroupInputs inputs_{io_};
};

// The winner's bytes and the ledger of a search.
struct SearchOutcome {
  std::string payload;
  std::string manifest;
  std::vector<std::string> evaluated;
  std::vector<std::string> skipped;
  std::vector<std::string> selected;
  bool operator==(const SearchOutcome&) const = default;
};

// Runs a search as `run(cpus, memoryLimit, &peak)` does: on one CPU and on
// eight with room for everything, and on eight with room for one xz
// candidate (or one manifest's xz form, `xz` bytes) at a time. Expects the
// same outcome each time, and the same peak whatever the CPUs; returns the
// outcome and the roomy peak.
template <typename Run>
SearchOutcome expectTheSameWhateverTheWorkersAndTheBudget(Run run, uint64_t xz, uint64_t& roomyPeak) {
  const SearchOutcome alone = run(1, 8ull << 30, &roomyPeak);
  uint64_t widePeak = 0;
  EXPECT_TRUE(run(8, 8ull << 30, &widePeak) == alone);
  EXPECT_EQ(widePeak, roomyPeak);
  uint64_t tightPeak = 0;
  EXPECT_TRUE(run(8, xz + (4u << 20), &tightPeak) == alone);
  EXPECT_LT(tightPeak, 2 * xz);
  return alone;
}

}  // namespace vex::testing
