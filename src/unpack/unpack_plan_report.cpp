#include "core/commit_states.h"
#include "core/report_fields.h"
#include "unpack/unpack_dry_run.h"

namespace vex {
namespace {
// A plan reports the states of an operation that has not started.
constexpr CommitStates kPlanStates{};
}  // namespace

Status writeUnpackPlanJson(const UnpackPlan& plan, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(json.string("archive", plan.archivePath));
  VEX_TRY(json.number("chunks", plan.chunks));
  VEX_TRY(json.boolean("decoder_ready", true));
  VEX_TRY(json.string("dest", plan.destinationPath));
  VEX_TRY(json.string("destination_state", destinationStateWord(plan.destinationState)));
  VEX_TRY(json.boolean("dry_run", true));
  VEX_TRY(json.number("file_bytes", plan.fileBytes));
  VEX_TRY(json.number("files", plan.files));
  VEX_TRY(json.boolean("ok", true));
  VEX_TRY(json.boolean("overwrite", plan.overwrite));
  VEX_TRY(json.boolean("selection_applied", plan.selectionApplied));
  VEX_TRY(json.number("members_total", plan.membersTotal));
  VEX_TRY(json.number("selected_members", plan.selectedMembers));
  VEX_TRY(json.number("selected_file_bytes", plan.selectedFileBytes));
  VEX_TRY(json.number("required_parent_directories", plan.requiredParentDirectories));
  VEX_TRY(json.boolean("member_table_requires_decode", plan.memberTableRequiresDecode));
  VEX_TRY(json.string("metadata_profile", metadataProfileWord(plan.profile)));
  VEX_TRY(json.word("publication_state", publicationWord(kPlanStates.publication)));
  VEX_TRY(json.word("cleanup_state", cleanupWord(kPlanStates.cleanup)));
  VEX_TRY(json.word("durability_state", durabilityWord(kPlanStates.durability)));
  VEX_TRY(json.string("storage", plan.storage));
  return json.finish();
}

Status writeUnpackPlanText(const UnpackPlan& plan, ByteWriter& out) {
  TextReportLines text(out);
  VEX_TRY(text.text("archive", plan.archivePath));
  VEX_TRY(text.text("dest", plan.destinationPath));
  VEX_TRY(text.flag("ok", true));
  VEX_TRY(text.flag("dry_run", true));
  VEX_TRY(text.flag("overwrite", plan.overwrite));
  VEX_TRY(text.flag("selection_applied", plan.selectionApplied));
  VEX_TRY(text.number("members_total", plan.membersTotal));
  VEX_TRY(text.number("selected_members", plan.selectedMembers));
  VEX_TRY(text.number("selected_file_bytes", plan.selectedFileBytes));
  VEX_TRY(text.number("required_parent_directories", plan.requiredParentDirectories));
  VEX_TRY(text.flag("member_table_requires_decode", plan.memberTableRequiresDecode));
  VEX_TRY(text.text("metadata_profile", metadataProfileWord(plan.profile)));
  VEX_TRY(text.text("publication_state", publicationWord(kPlanStates.publication)));
  VEX_TRY(text.text("cleanup_state", cleanupWord(kPlanStates.cleanup)));
  VEX_TRY(text.text("durability_state", durabilityWord(kPlanStates.durability)));
  VEX_TRY(text.text("destination_state", destinationStateWord(plan.destinationState)));
  VEX_TRY(text.flag("decoder_ready", true));
  VEX_TRY(text.text("storage", plan.storage));
  VEX_TRY(text.number("chunks", plan.chunks));
  VEX_TRY(text.number("files", plan.files));
  return text.number("file_bytes", plan.fileBytes);
}

}  // namespace vex
