/*
 * Builds a pack result's report fields in one place and writes them either as JSON or as text, the
 * text form ordered by kPackTextOrder. Also maps an objective to its report word and lists the
 * dropped metadata kinds that have a nonzero count.
 */
#include "pack/pack_report.h"

#include "core/report_fields.h"

namespace vex {
namespace {

// The text form's own order.
constexpr std::string_view kPackTextOrder[] = {
    "archive", "archive_size", "raw_bytes", "files", "dirs", "symlinks", "chunks", "storage", "manifest_codec",
    "metadata_profile", "memory_limit_bytes", "governed_memory_peak_bytes", "spool_limit_bytes",
    "planned_spool_peak_bytes", "publication_state", "cleanup_state", "durability_state", "objective", "modes",
    "metadata_loss",
};

// The commit-state fields, raw_bytes and storage are appended after the initial list, so the
// vector follows neither alphabetical nor text order; the text writer gets kPackTextOrder for
// that.
std::vector<ReportField> packReportFields(const PackResult& result) {
  std::vector<ReportField> fields = {
      textField("archive", result.archivePath),
      numberField("archive_size", result.archiveSize),
      numberField("chunks", result.chunks),
      numberField("dirs", result.dirs),
      numberField("files", result.files),
      textField("manifest_codec", result.manifestCodec),
      countsField("metadata_loss", result.metadataLoss),
      textField("metadata_profile", result.metadataProfile),
      numberField("memory_limit_bytes", result.memoryLimit),
      numberField("governed_memory_peak_bytes", result.governedMemoryPeak),
      numberField("spool_limit_bytes", result.spoolLimit),
      numberField("planned_spool_peak_bytes", result.plannedSpoolPeak),
      numberField("symlinks", result.symlinks),
      textField("objective", objectiveWord(result.objective)),
      countsField("modes", result.modes),
  };
  // Each field commitStateFields returns is appended in the order it returns them.
  for (const ReportField& state : commitStateFields(result.states)) fields.push_back(state);
  fields.push_back(numberField("raw_bytes", result.rawBytes));
  fields.push_back(textField("storage", result.storage));
  return fields;
}

}  // namespace

// Fixed order, zero counts skipped: acl 0 and xattr 3 with the rest 0 give only {"xattr", 3}.
std::vector<NamedCount> listDroppedMetadata(const MetadataLossCounts& counts) {
  std::vector<NamedCount> dropped;
  if (counts.acl) dropped.push_back({"acl", counts.acl});
  if (counts.xattr) dropped.push_back({"xattr", counts.xattr});
  if (counts.capability) dropped.push_back({"capability", counts.capability});
  if (counts.specialModeBits) dropped.push_back({"special-mode-bits", counts.specialModeBits});
  return dropped;
}

std::string_view objectiveWord(Objective objective) {
  switch (objective) {
    case Objective::Compact: return "compact";
    case Objective::Fast: return "fast";
    case Objective::Ultrafast: return "ultrafast";
  }
  // Reached only for a value outside the three enumerators, which then reports as "ultrafast".
  return "ultrafast";
}

Status writePackReportJson(const PackResult& result, ByteWriter& out) {
  return writeReport(out, true, packReportFields(result));
}

Status writePackReportText(const PackResult& result, ByteWriter& out) {
  // Only the text form passes an explicit field order; the JSON form takes the fields as built.
  return writeReport(out, false, packReportFields(result), kPackTextOrder);
}

}  // namespace vex
