#include "cli/progress_event.h"

#include <cstring>

#include "core/byte_writer.h"
#include "core/json_string.h"
#include "core/json_writer.h"

namespace vex {
namespace {

constexpr size_t kMessageBytes = 200;
constexpr size_t kEscapedMessageCapacity = 1202;

void writeOptionalCount(JsonWriter& json, std::string_view key, std::optional<uint64_t> count) {
  (void)json.key(key);
  (void)(count ? json.quotedNumber(*count) : json.null());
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
  JsonWriter json(out);
  bool countsHidden = counters.phase == ProgressPhase::Commit || counters.phase == ProgressPhase::Cleanup;
  (void)json.openObject(kJsonCompact);
  (void)json.word("schema", "vex.progress.v1");
  (void)json.word("op", std::string_view(counters.op, sizeof(counters.op)));
  (void)json.number("seq", counters.seq);
  (void)json.word("event", event);
  (void)json.word("phase", progressPhaseWord(counters.phase));
  writeOptionalCount(json, "done_bytes", countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneBytes));
  writeOptionalCount(json, "total_bytes", counters.totalBytes);
  writeOptionalCount(json, "done_members",
                     countsHidden ? std::nullopt : std::optional<uint64_t>(counters.doneMembers));
  writeOptionalCount(json, "total_members", counters.totalMembers);
  (void)json.key("status");
  (void)(status ? json.word(progressStatusWord(*status)) : json.null());
  (void)json.key("message");
  if (!message) {
    (void)json.null();
  } else {
    size_t taken = message->size() < kMessageBytes ? message->size() : kMessageBytes;
    size_t room = sizeof(slot.text) - out.text().size();
    for (;; --taken) {
      char escaped[kEscapedMessageCapacity];
      FixedWriter scratch(escaped, sizeof(escaped));
      (void)writeJsonString(scratch, message->substr(0, taken));
      if (scratch.text().size() + 2 <= room || taken == 0) {
        (void)json.value([&](ByteWriter& w) { return w.write(scratch.text()); });
        break;
      }
    }
  }
  (void)json.finish();
  slot.length = static_cast<uint16_t>(out.text().size());
  return slot;
}

}  // namespace vex
