#include "unpack/unpack_report.h"

#include "core/report_fields.h"

namespace vex {
namespace {

constexpr std::string_view kUnpackTextOrder[] = {
    "archive", "dest", "ok", "storage", "chunks", "files", "file_bytes", "symlinks", "metadata_profile",
    "selection_applied", "members_total", "members_selected", "publication_state", "cleanup_state",
    "durability_state",
};

std::vector<ReportField> unpackReportFields(const UnpackReport& report) {
  return {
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
      wordField("publication_state", publicationWord(report.states.publication)),
      wordField("cleanup_state", cleanupWord(report.states.cleanup)),
      wordField("durability_state", durabilityWord(report.states.durability)),
      textField("storage", report.storage),
  };
}

}  // namespace

Status writeUnpackReportJson(const UnpackReport& report, ByteWriter& out) {
  return writeReport(out, true, unpackReportFields(report));
}

Status writeUnpackReportText(const UnpackReport& report, ByteWriter& out) {
  return writeReport(out, false, unpackReportFields(report), kUnpackTextOrder);
}

}  // namespace vex
