#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/progress_hooks.h"

namespace vex {

enum class ProgressStatus : uint8_t { Completed, Failed, Cancelled };

inline constexpr size_t kProgressLineCapacity = 512;

// One formatted "vex.progress.v1" line, newline included.
struct ProgressSlot {
  uint16_t length = 0;
  bool droppable = false;  // "work" events only
  char text[kProgressLineCapacity];
  std::string_view line() const { return std::string_view(text, length); }
};

// The counters a line is formatted from.
struct ProgressCounters {
  uint64_t seq = 0;
  char op[32];
  ProgressPhase phase = ProgressPhase::Scan;
  uint64_t doneBytes = 0;
  std::optional<uint64_t> totalBytes;
  uint64_t doneMembers = 0;
  std::optional<uint64_t> totalMembers;
};

std::string_view progressStatusWord(ProgressStatus status);

// Formats one event; increments counters.seq first, so a dropped event still
// uses its number up. A long message is cut so the line stays within 512 bytes.
ProgressSlot formatProgressEvent(ProgressCounters& counters, std::string_view event,
                                 std::optional<ProgressStatus> status, std::optional<std::string_view> message);

}  // namespace vex
