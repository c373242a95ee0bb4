/*
 * Builds one field list for an unpack report and renders it either as JSON or as text through
 * writeReport, so both forms carry the same values. unpackReportFields gathers the counters,
 * paths, flags and commit states, and each writer only chooses the format flag. The JSON writer
 * passes the list as built, while the text writer also passes kUnpackTextOrder to fix the sequence
 * of keys.
 */
#include "unpack/unpack_report.h"

#include "core/report_fields.h"

namespace vex {
namespace {

// Key sequence for the text form: the fixed keys first, then the three commit-state keys.
constexpr std::string_view kUnpackTextOrder[] = {
    "archive", "dest", "ok", "storage", "chunks", "files", "file_bytes", "symlinks", "metadata_profile",
    "selection_applied", "members_total", "members_selected", "publication_state", "cleanup_state",
    "durability_state",
};

}  // namespace

std::vector<ReportField> unpackReportFields(const UnpackReport& report) {
  std::vector<ReportField> fields = {
      textField("archive", report.archivePath),
      numberField("chunks", report.chunks),
      textField("dest", report.destinationPath),
      numberField("file_bytes", report.fileBytes),
      numberField("files", report.files),
      textField("metadata_profile", metadataProfileWord(report.profile)),
      numberField("symlinks", report.symlinks),
      numberField("members_selected", report.membersSelected),
      numberField("members_total", report.membersTotal),
      flagField("ok", report.ok),
      flagField("selection_applied", report.selectionApplied),
  };
  // Commit-state fields go after the fixed fields and before "storage", so the list order depends
  // on this push order.
  for (const ReportField& state : commitStateFields(report.states)) fields.push_back(state);
  fields.push_back(textField("storage", report.storage));
  return fields;
}

Status writeUnpackReportJson(const UnpackReport& report, ByteWriter& out) {
  return writeReport(out, true, unpackReportFields(report));
}

Status writeUnpackReportText(const UnpackReport& report, ByteWriter& out) {
  // Same fields as the JSON form; only the format flag and the order list differ.
  return writeReport(out, false, unpackReportFields(report), kUnpackTextOrder);
}

}  // namespace vex
