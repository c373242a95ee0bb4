#include "cli/objectives_report.h"

#include <array>
#include <string_view>

#include "cli/reports_catalogue.h"

namespace vex {
namespace {

struct ObjectiveEntry {
  std::string_view id;
  std::string_view description;
  std::string_view scheduleVersion;
  std::string_view qualification;
  std::string_view scheduleSha256;
  std::string_view allowlistJson;
  bool isDefault;
};

// The fast allowlist is the solid-group search's own list for that objective.
constexpr std::array<ObjectiveEntry, 3> kCatalogue = {{
    {"compact", "smallest archive within the canonical search portfolio; may spend more packing time", "compact.v1",
     "canonical", kCompactScheduleSha256, "\"ALL_PARENT_ELIGIBLE\"", false},
    {"fast",
     "fixed reduced candidate schedule with substantially less packing work and the published fast size budget",
     "fast.v2", "production-qualified", kFastScheduleSha256,
     "[\"solid.data-v1.xz-9e.v1\",\"structured.jsonl.xz-9e.v1\",\"solid.entries-v2.xz-9e.v1\","
     "\"solid.entries-v2.br-11.v1\"]",
     false},
    {"ultrafast",
     "RAW/Zstd path, workers auto by default and up to 8 with --workers, that prioritizes packing time and accepts "
     "larger archives",
     "ultrafast.v1", "redline-candidate", kUltrafastRecipeSha256, "[]", true},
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
  VEX_TRY(out.write("{\"candidate_universe_sha256\":\""));
  VEX_TRY(out.write(kCandidateUniverseSha256));
  VEX_TRY(out.write("\",\"default\":\"ultrafast\",\"objectives\":["));
  bool first = true;
  for (const ObjectiveEntry& entry : kCatalogue) {
    if (!first) VEX_TRY(out.writeByte(','));
    first = false;
    VEX_TRY(out.write("{\"available\":true,\"default\":"));
    VEX_TRY(out.write(entry.isDefault ? "true" : "false"));
    VEX_TRY(out.write(",\"description\":\""));
    VEX_TRY(out.write(entry.description));
    VEX_TRY(out.write("\",\"id\":\""));
    VEX_TRY(out.write(entry.id));
    VEX_TRY(out.write("\",\"qualification_status\":\""));
    VEX_TRY(out.write(entry.qualification));
    VEX_TRY(out.write("\",\"schedule_sha256\":\""));
    VEX_TRY(out.write(entry.scheduleSha256));
    VEX_TRY(out.write("\",\"schedule_version\":\""));
    VEX_TRY(out.write(entry.scheduleVersion));
    VEX_TRY(out.write("\",\"solid_payload_allowlist\":"));
    VEX_TRY(out.write(entry.allowlistJson));
    VEX_TRY(out.writeByte('}'));
  }
  return out.write("],\"schema\":\"vex.tallowspire.objectives.v1\"}\n");
}

}  // namespace vex
