/*
 * Turns an UnpackPlan into report fields and writes them as JSON or text. Both writers use the one
 * list that unpackPlanFields builds. In that list, decoder_ready, dry_run and ok are always true,
 * and the commit states are always those of a default CommitStates, because a plan describes an
 * operation that has not started. The JSON writer passes no order; the text writer passes
 * kPlanTextOrder.
 */
#include "core/commit_states.h"
#include "core/report_fields.h"
#include "unpack/unpack_dry_run.h"

namespace vex {
namespace {

// A plan reports the states of an operation that has not started.
constexpr CommitStates kPlanStates{};

// The order of the text output, which differs from the build order below: archive and dest come
// first, and storage, chunks, files and file_bytes come last.
constexpr std::string_view kPlanTextOrder[] = {
    "archive", "dest", "ok", "dry_run", "overwrite", "selection_applied", "members_total", "selected_members",
    "selected_file_bytes", "required_parent_directories", "member_table_requires_decode", "metadata_profile",
    "publication_state", "cleanup_state", "durability_state", "destination_state", "decoder_ready", "storage",
    "chunks", "files", "file_bytes",
};

}  // namespace

std::vector<ReportField> unpackPlanFields(const UnpackPlan& plan) {
  std::vector<ReportField> fields = {
      textField("archive", plan.archivePath),
      numberField("chunks", plan.chunks),
      flagField("decoder_ready", true),
      textField("dest", plan.destinationPath),
      textField("destination_state", destinationStateWord(plan.destinationState)),
      flagField("dry_run", true),
      numberField("file_bytes", plan.fileBytes),
      numberField("files", plan.files),
      flagField("ok", true),
      flagField("overwrite", plan.overwrite),
      flagField("selection_applied", plan.selectionApplied),
      numberField("members_total", plan.membersTotal),
      numberField("selected_members", plan.selectedMembers),
      numberField("selected_file_bytes", plan.selectedFileBytes),
      numberField("required_parent_directories", plan.requiredParentDirectories),
      flagField("member_table_requires_decode", plan.memberTableRequiresDecode),
      textField("metadata_profile", metadataProfileWord(plan.profile)),
  };
  // The commit-state fields go after metadata_profile and before storage in the built list.
  for (const ReportField& state : commitStateFields(kPlanStates)) fields.push_back(state);
  fields.push_back(textField("storage", plan.storage));
  return fields;
}

Status writeUnpackPlanJson(const UnpackPlan& plan, ByteWriter& out) {
  return writeReport(out, true, unpackPlanFields(plan));
}

Status writeUnpackPlanText(const UnpackPlan& plan, ByteWriter& out) {
  return writeReport(out, false, unpackPlanFields(plan), kPlanTextOrder);
}

}  // namespace vex
