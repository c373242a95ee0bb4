/*
 * Formats one vex.progress.v1 JSON line into a fixed 512-byte ProgressSlot. formatProgressEvent
 * bumps the sequence number, builds the fields from the counters and writes them compactly. Only
 * the optional message can grow without bound, so writeMessageJson shortens it to what the line
 * still holds.
 */
#include "cli/progress_event.h"

#include <cstring>

#include "core/byte_writer.h"
#include "core/json_string.h"
#include "core/json_writer.h"
#include "core/report_fields.h"

namespace vex {
namespace {

// At most this many message bytes are considered before escaping.
constexpr size_t kMessageBytes = 200;
constexpr size_t kEscapedMessageCapacity = 1202;

// The failure message, cut to what the line still holds.
struct MessageRoom {
  std::string_view message;
  const FixedWriter* line;
  size_t capacity;
};

Status writeMessageJson(JsonWriter& json, const void* data) {
  const MessageRoom& room = *static_cast<const MessageRoom*>(data);
  // The key is written; the closing brace and the line feed must still fit.
  const size_t left = room.capacity - room.line->text().size();
  size_t taken = room.message.size() < kMessageBytes ? room.message.size() : kMessageBytes;
  // Tries ever shorter prefixes until the escaped text, plus the closing brace and the line feed,
  // fits in what is left. If 100 bytes are left, a prefix whose escaped form needs 160 keeps
  // shrinking until its escaped form needs at most 98. At zero, the empty prefix is written
  // regardless.
  for (;; --taken) {
    char escaped[kEscapedMessageCapacity];
    FixedWriter scratch(escaped, sizeof(escaped));
    (void)writeJsonString(scratch, room.message.substr(0, taken));
    if (scratch.text().size() + 2 <= left || taken == 0) {
      return json.value([&](ByteWriter& w) { return w.write(scratch.text()); });
    }
  }
}

}  // namespace

std::string_view progressStatusWord(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::Completed: return "completed";
    case ProgressStatus::Failed: return "failed";
    case ProgressStatus::Cancelled: return "cancelled";
  }
  // Reached only for values outside the enum.
  return "failed";
}

ProgressSlot formatProgressEvent(ProgressCounters& counters, std::string_view event,
                                 std::optional<ProgressStatus> status, std::optional<std::string_view> message) {
  ++counters.seq;
  ProgressSlot slot;
  slot.droppable = event == "work";
  // Everything but the message takes at most 319 bytes, so these writes fit.
  FixedWriter out(slot.text, sizeof(slot.text));
  // During commit and cleanup, the done counts are passed as empty optionals while the totals are
  // still passed.
  const bool countsHidden = counters.phase == ProgressPhase::Commit || counters.phase == ProgressPhase::Cleanup;
  const MessageRoom room{message.value_or(std::string_view()), &out, sizeof(slot.text)};
  const ReportField fields[] = {
      wordField("schema", "vex.progress.v1"),
      wordField("op", std::string_view(counters.op, sizeof(counters.op))),
      numberField("seq", counters.seq),
      wordField("event", event),
      wordField("phase", progressPhaseWord(counters.phase)),
      optionalQuotedNumberField("done_bytes", countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneBytes)),
      optionalQuotedNumberField("total_bytes", counters.totalBytes),
      optionalQuotedNumberField("done_members", countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneMembers)),
      optionalQuotedNumberField("total_members", counters.totalMembers),
      status ? wordField("status", progressStatusWord(*status)) : nullField("status"),
      message ? customField("message", {writeMessageJson, nullptr, &room}) : nullField("message"),
  };
  (void)writeJsonReport(out, fields, kJsonCompact);
  slot.length = static_cast<uint16_t>(out.text().size());
  return slot;
}

}  // namespace vex
