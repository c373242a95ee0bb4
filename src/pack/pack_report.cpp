#include "pack/pack_report.h"

#include "core/report_fields.h"

namespace vex {
namespace {

// A list as a JSON object on one line: {"name": 1, "other": 2}.
Status writeJsonCounts(JsonWriter& json, std::string_view key, const std::vector<NamedCount>& counts) {
  VEX_TRY(json.key(key));
  VEX_TRY(json.openObject(kJsonSpaced));
  for (const NamedCount& count : counts) VEX_TRY(json.number(count.name, count.count));
  return json.close();
}

// The same in the text form: {"name":1, "other":2}, names as they are.
Status writeTextCounts(ByteWriter& out, const std::vector<NamedCount>& counts) {
  VEX_TRY(out.writeByte('{'));
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) VEX_TRY(out.write(", "));
    VEX_TRY(out.writeByte('"'));
    VEX_TRY(out.write(counts[i].name));
    VEX_TRY(out.write("\":"));
    VEX_TRY(out.writeDecimal(counts[i].count));
  }
  return out.writeByte('}');
}

}  // namespace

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
  return "ultrafast";
}

Status writePackReportJson(const PackResult& result, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(json.string("archive", result.archivePath));
  VEX_TRY(json.number("archive_size", result.archiveSize));
  VEX_TRY(json.number("chunks", result.chunks));
  VEX_TRY(json.number("dirs", result.dirs));
  VEX_TRY(json.number("files", result.files));
  VEX_TRY(json.string("manifest_codec", result.manifestCodec));
  VEX_TRY(writeJsonCounts(json, "metadata_loss", result.metadataLoss));
  VEX_TRY(json.string("metadata_profile", result.metadataProfile));
  VEX_TRY(json.number("memory_limit_bytes", result.memoryLimit));
  VEX_TRY(json.number("governed_memory_peak_bytes", result.governedMemoryPeak));
  VEX_TRY(json.number("spool_limit_bytes", result.spoolLimit));
  VEX_TRY(json.number("planned_spool_peak_bytes", result.plannedSpoolPeak));
  VEX_TRY(json.number("symlinks", result.symlinks));
  VEX_TRY(json.string("objective", objectiveWord(result.objective)));
  VEX_TRY(writeJsonCounts(json, "modes", result.modes));
  VEX_TRY(json.word("publication_state", result.publicationState));
  VEX_TRY(json.word("cleanup_state", result.cleanupState));
  VEX_TRY(json.word("durability_state", result.durabilityState));
  VEX_TRY(json.number("raw_bytes", result.rawBytes));
  VEX_TRY(json.string("storage", result.storage));
  return json.finish();
}

Status writePackReportText(const PackResult& result, ByteWriter& out) {
  TextReportLines text(out);
  VEX_TRY(text.text("archive", result.archivePath));
  VEX_TRY(text.number("archive_size", result.archiveSize));
  VEX_TRY(text.number("raw_bytes", result.rawBytes));
  VEX_TRY(text.number("files", result.files));
  VEX_TRY(text.number("dirs", result.dirs));
  VEX_TRY(text.number("symlinks", result.symlinks));
  VEX_TRY(text.number("chunks", result.chunks));
  VEX_TRY(text.text("storage", result.storage));
  VEX_TRY(text.text("manifest_codec", result.manifestCodec));
  VEX_TRY(text.text("metadata_profile", result.metadataProfile));
  VEX_TRY(text.number("memory_limit_bytes", result.memoryLimit));
  VEX_TRY(text.number("governed_memory_peak_bytes", result.governedMemoryPeak));
  VEX_TRY(text.number("spool_limit_bytes", result.spoolLimit));
  VEX_TRY(text.number("planned_spool_peak_bytes", result.plannedSpoolPeak));
  VEX_TRY(text.text("publication_state", result.publicationState));
  VEX_TRY(text.text("cleanup_state", result.cleanupState));
  VEX_TRY(text.text("durability_state", result.durabilityState));
  VEX_TRY(text.text("objective", objectiveWord(result.objective)));
  VEX_TRY(text.line("modes", [&](ByteWriter& w) { return writeTextCounts(w, result.modes); }));
  return text.line("metadata_loss", [&](ByteWriter& w) { return writeTextCounts(w, result.metadataLoss); });
}

}  // namespace vex
