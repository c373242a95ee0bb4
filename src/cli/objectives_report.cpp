#include "cli/objectives_report.h"

#include <array>
#include <string_view>

#include "cli/reports_catalogue.h"
#include "core/json_writer.h"

namespace vex {
namespace {

struct ObjectiveEntry {
  std::string_view id;
  std::string_view description;
  std::string_view scheduleVersion;
  std::string_view qualification;
  std::string_view scheduleSha256;
  // The solid payload allowlist: every parent-eligible candidate when the
  // word is given, else the listed candidates.
  std::string_view allowlistWord;
  std::array<std::string_view, 4> allowlist;
  bool isDefault;
};

// The fast allowlist is the solid-group search's own list for that objective.
constexpr std::array<ObjectiveEntry, 3> kCatalogue = {{
    {"compact", "smallest archive within the canonical search portfolio; may spend more packing time", "compact.v1",
     "canonical", kCompactScheduleSha256, "ALL_PARENT_ELIGIBLE", {}, false},
    {"fast",
     "fixed reduced candidate schedule with substantially less packing work and the published fast size budget",
     "fast.v2", "production-qualified", kFastScheduleSha256, "",
     {"solid.data-v1.xz-9e.v1", "structured.jsonl.xz-9e.v1", "solid.entries-v2.xz-9e.v1", "solid.entries-v2.br-11.v1"},
     false},
    {"ultrafast",
     "RAW/Zstd path, workers auto by default and up to 8 with --workers, that prioritizes packing time and accepts "
     "larger archives",
     "ultrafast.v1", "redline-candidate", kUltrafastRecipeSha256, "", {}, true},
}};

}  // namespace

Status writeObjectivesText(ByteWriter& out) {
  VEX_TRY(out.write("default objective: ultrafast\n"));
  for (const ObjectiveEntry& entry : kCatalogue) {
    VEX_TRY(out.write(entry.id));
    VEX_TRY(out.write(": "));
    VEX_TRY(out.write(entry.description));
    VEX_TRY(out.write(" (schedule "));
    VEX_TRY(out.write(entry.scheduleVersion));
    VEX_TRY(out.write(", "));
    VEX_TRY(out.write(entry.qualification));
    VEX_TRY(out.write(", available=true)\n"));
  }
  return {};
}

Status writeObjectivesJson(ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject(kJsonCompact));
  VEX_TRY(json.word("candidate_universe_sha256", kCandidateUniverseSha256));
  VEX_TRY(json.word("default", "ultrafast"));
  VEX_TRY(json.key("objectives"));
  VEX_TRY(json.openArray(kJsonCompact));
  for (const ObjectiveEntry& entry : kCatalogue) {
    VEX_TRY(json.openObject(kJsonCompact));
    VEX_TRY(json.boolean("available", true));
    VEX_TRY(json.boolean("default", entry.isDefault));
    VEX_TRY(json.word("description", entry.description));
    VEX_TRY(json.word("id", entry.id));
    VEX_TRY(json.word("qualification_status", entry.qualification));
    VEX_TRY(json.word("schedule_sha256", entry.scheduleSha256));
    VEX_TRY(json.word("schedule_version", entry.scheduleVersion));
    VEX_TRY(json.key("solid_payload_allowlist"));
    if (!entry.allowlistWord.empty()) {
      VEX_TRY(json.word(entry.allowlistWord));
    } else {
      VEX_TRY(json.openArray(kJsonCompact));
      for (std::string_view candidate : entry.allowlist) {
        if (!candidate.empty()) VEX_TRY(json.word(candidate));
      }
      VEX_TRY(json.close());
    }
    VEX_TRY(json.close());
  }
  VEX_TRY(json.close());
  VEX_TRY(json.word("schema", "vex.tallowspire.objectives.v1"));
  return json.finish();
}

}  // namespace vex
