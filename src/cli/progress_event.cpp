#include "cli/progress_event.h"

#include <cstring>

#include "core/byte_writer.h"
#include "core/json_string.h"

namespace vex {
namespace {

constexpr size_t kMessageBytes = 200;
constexpr size_t kEscapedMessageCapacity = 1202;

void writeOptionalCount(FixedWriter& out, std::optional<uint64_t> count) {
  if (!count) {
    (void)out.write("null");
    return;
  }
  (void)out.writeByte('"');
  (void)out.writeDecimal(*count);
  (void)out.writeByte('"');
}

void writeQuotedWord(FixedWriter& out, std::string_view word) {
  (void)out.writeByte('"');
  (void)out.write(word);
  (void)out.writeByte('"');
}

}  // namespace

std::string_view progressStatusWord(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::Completed: return "completed";
    case ProgressStatus::Failed: return "failed";
    case ProgressStatus::Cancelled: return "cancelled";
  }
  return "failed";
}

ProgressSlot formatProgressEvent(ProgressCounters& counters, std::string_view event,
                                 std::optional<ProgressStatus> status, std::optional<std::string_view> message) {
  ++counters.seq;
  ProgressSlot slot;
  slot.droppable = event == "work";
  // Everything but the message takes at most 319 bytes, so these writes fit.
  FixedWriter out(slot.text, sizeof(slot.text));
  bool countsHidden = counters.phase == ProgressPhase::Commit || counters.phase == ProgressPhase::Cleanup;
  (void)out.write("{\"schema\":\"vex.progress.v1\",\"op\":");
  writeQuotedWord(out, std::string_view(counters.op, sizeof(counters.op)));
  (void)out.write(",\"seq\":");
  (void)out.writeDecimal(counters.seq);
  (void)out.write(",\"event\":");
  writeQuotedWord(out, event);
  (void)out.write(",\"phase\":");
  writeQuotedWord(out, progressPhaseWord(counters.phase));
  (void)out.write(",\"done_bytes\":");
  writeOptionalCount(out, countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneBytes));
  (void)out.write(",\"total_bytes\":");
  writeOptionalCount(out, counters.totalBytes);
  (void)out.write(",\"done_members\":");
  writeOptionalCount(out, countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneMembers));
  (void)out.write(",\"total_members\":");
  writeOptionalCount(out, counters.totalMembers);
  (void)out.write(",\"status\":");
  if (status) writeQuotedWord(out, progressStatusWord(*status));
  else (void)out.write("null");
  (void)out.write(",\"message\":");
  if (!message) {
    (void)out.write("null");
  } else {
    size_t taken = message->size() < kMessageBytes ? message->size() : kMessageBytes;
    size_t room = sizeof(slot.text) - out.text().size();
    for (;; --taken) {
      char escaped[kEscapedMessageCapacity];
      FixedWriter scratch(escaped, sizeof(escaped));
      (void)writeJsonString(scratch, message->substr(0, taken));
      if (scratch.text().size() + 2 <= room || taken == 0) {
        (void)out.write(scratch.text());
        break;
      }
    }
  }
  (void)out.write("}\n");
  slot.length = static_cast<uint16_t>(out.text().size());
  return slot;
}

}  // namespace vex
