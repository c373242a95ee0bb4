#include "cli/objectives_report.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/reports_catalogue.h"
#include "core/report_fields.h"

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

// An objective's JSON object, and its text line: "<id>: <description>
// (schedule <version>, <qualification>, available=true)".
struct ObjectiveFields {
  std::vector<ReportField> allowlist;
  std::array<ReportField, 8> members;
  std::string summary;
};

void describeObjective(const ObjectiveEntry& entry, ObjectiveFields& made) {
  for (std::string_view candidate : entry.allowlist) {
    if (!candidate.empty()) made.allowlist.push_back(wordField({}, candidate));
  }
  made.members = {
      flagField("available", true),
      flagField("default", entry.isDefault),
      wordField("description", entry.description),
      wordField("id", entry.id),
      wordField("qualification_status", entry.qualification),
      wordField("schedule_sha256", entry.scheduleSha256),
      wordField("schedule_version", entry.scheduleVersion),
      entry.allowlistWord.empty() ? arrayField("solid_payload_allowlist", made.allowlist, kJsonCompact)
                                  : wordField("solid_payload_allowlist", entry.allowlistWord),
  };
  made.summary = std::string(entry.description) + " (schedule " + std::string(entry.scheduleVersion) + ", " +
                 std::string(entry.qualification) + ", available=true)";
}

// The JSON form is one line with its keys sorted; the text form names the
// default and then each objective on a line of its own.
Status writeObjectives(ByteWriter& out, bool json) {
  std::array<ObjectiveFields, kCatalogue.size()> objectives;
  std::vector<ReportField> report = {
      wordField("candidate_universe_sha256", kCandidateUniverseSha256).jsonOnly(),
      wordField("default", "ultrafast").withTextKey("default objective"),
  };
  std::array<ReportField, kCatalogue.size()> items;
  for (size_t i = 0; i < kCatalogue.size(); ++i) {
    describeObjective(kCatalogue[i], objectives[i]);
    items[i] = objectField({}, objectives[i].members, kJsonCompact);
    report.push_back(items[i].textOnly().withTextKey(kCatalogue[i].id).withTextValue(objectives[i].summary));
  }
  report.push_back(arrayField("objectives", items, kJsonCompact).jsonOnly());
  report.push_back(wordField("schema", "vex.tallowspire.objectives.v1").jsonOnly());
  if (json) return writeJsonReport(out, report, kJsonCompact);
  return writeFieldsText(out, report);
}

}  // namespace

Status writeObjectivesText(ByteWriter& out) { return writeObjectives(out, false); }

Status writeObjectivesJson(ByteWriter& out) { return writeObjectives(out, true); }

}  // namespace vex
