#pragma once
// A tree collected as the pack command collects it, and what a solid-group
// search is given of it (policy "maximum").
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

}  // namespace vex::testing
