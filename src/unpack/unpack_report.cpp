#include "unpack/unpack_report.h"

#include "core/report_fields.h"

namespace vex {

Status writeUnpackReportJson(const UnpackReport& report, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(json.string("archive", report.archivePath));
  VEX_TRY(json.number("chunks", report.chunks));
  VEX_TRY(json.string("dest", report.destinationPath));
  VEX_TRY(json.number("file_bytes", report.fileBytes));
  VEX_TRY(json.number("files", report.files));
  VEX_TRY(json.string("metadata_profile", metadataProfileWord(report.profile)));
  VEX_TRY(json.number("symlinks", report.symlinks));
  VEX_TRY(json.number("members_selected", report.membersSelected));
  VEX_TRY(json.number("members_total", report.membersTotal));
  VEX_TRY(json.boolean("ok", report.ok));
  VEX_TRY(json.boolean("selection_applied", report.selectionApplied));
  VEX_TRY(json.word("publication_state", publicationWord(report.states.publication)));
  VEX_TRY(json.word("cleanup_state", cleanupWord(report.states.cleanup)));
  VEX_TRY(json.word("durability_state", durabilityWord(report.states.durability)));
  VEX_TRY(json.string("storage", report.storage));
  return json.finish();
}

Status writeUnpackReportText(const UnpackReport& report, ByteWriter& out) {
  TextReportLines text(out);
  VEX_TRY(text.text("archive", report.archivePath));
  VEX_TRY(text.text("dest", report.destinationPath));
  VEX_TRY(text.flag("ok", report.ok));
  VEX_TRY(text.text("storage", report.storage));
  VEX_TRY(text.number("chunks", report.chunks));
  VEX_TRY(text.number("files", report.files));
  VEX_TRY(text.number("file_bytes", report.fileBytes));
  VEX_TRY(text.number("symlinks", report.symlinks));
  VEX_TRY(text.text("metadata_profile", metadataProfileWord(report.profile)));
  VEX_TRY(text.flag("selection_applied", report.selectionApplied));
  VEX_TRY(text.number("members_total", report.membersTotal));
  VEX_TRY(text.number("members_selected", report.membersSelected));
  VEX_TRY(text.text("publication_state", publicationWord(report.states.publication)));
  VEX_TRY(text.text("cleanup_state", cleanupWord(report.states.cleanup)));
  return text.text("durability_state", durabilityWord(report.states.durability));
}

}  // namespace vex
