#include "crypt/encrypted_reports.h"

#include "core/report_fields.h"
#include "crypt/envelope_format.h"
#include "read/list_command.h"

namespace vex {
namespace {

using Fields = std::vector<ReportField>;

Fields cleanupFields(bool residual) {
  auto cleanup = cleanupStatusFields(residual);
  return Fields(cleanup.begin(), cleanup.end());
}

// The constant version and suite: the only ones that decrypt.
void addDecryptedEnvelopeFields(Fields& fields, std::string_view archive) {
  fields.insert(fields.end(), {
                                  textField("archive", archive),
                                  flagField("recognized_encrypted_envelope", true),
                                  numberField("envelope_version", envelope::kVersion).jsonOnly(),
                                  numberField("suite_id", envelope::kSuite).jsonOnly(),
                                  wordField("authentication", "verified"),
                              });
}

// The head of both unpack reports.
Fields unpackFields(bool residual, std::string_view schema, std::string_view archive, std::string_view destination) {
  Fields fields = cleanupFields(residual);
  fields.insert(fields.end(), {
                                  wordField("schema", schema).jsonOnly(),
                                  textField("archive", archive),
                                  textField("dest", destination),
                                  wordField("authentication", "verified"),
                              });
  return fields;
}

}  // namespace

Status writeEncryptedTestReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                bool integrityVerified) {
  Fields fields = cleanupFields(residual);
  fields.push_back(wordField("schema", "vex.encryption.test.v1").jsonOnly());
  addDecryptedEnvelopeFields(fields, archive);
  fields.push_back(wordField("integrity", integrityVerified ? "verified" : "failed"));
  return writeReport(out, json, fields);
}

Status writeUnlockedInspectReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  const InspectionReport& inspection) {
  Fields fields = cleanupFields(residual);
  fields.push_back(wordField("schema", "vex.encryption.inspect.unlocked.v1").jsonOnly());
  addDecryptedEnvelopeFields(fields, archive);
  fields.insert(fields.end(), {
                                  wordField("integrity", "not_checked"),
                                  wordField("content_metadata", "disclosed").jsonOnly(),
                                  numberField("files", inspection.files),
                                  numberField("dirs", inspection.dirs),
                                  numberField("chunks", inspection.chunks),
                                  numberField("raw_bytes", inspection.rawBytes),
                                  wordField("storage", inspection.storage),
                                  flagField("decoder_ready", inspection.decoderReady),
                              });
  return writeReport(out, json, fields);
}

Status writeLockedInspectReport(ByteWriter& out, bool json, const LockedEnvelopeFacts& facts) {
  const ReportField fields[] = {
      wordField("schema", "vex.encryption.inspect.v1").jsonOnly(),
      textField("archive", facts.archive),
      numberField("archive_size", facts.archiveSize),
      flagField("recognized_encrypted_envelope", true),
      numberField("envelope_version", facts.version),
      numberField("suite_id", facts.suite),
      flagField("header_authenticated", false),
      wordField("authentication", "not_checked"),
      wordField("integrity", "not_checked"),
      wordField("content_metadata", "locked"),
      nullField("decoder_ready"),
  };
  return writeReport(out, json, fields);
}

Status writeEncryptedUnpackPlan(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                std::string_view destination, const UnpackPlan& plan) {
  Fields fields = unpackFields(residual, "vex.encryption.unpack.plan.v1", archive, destination);
  fields.insert(fields.end(), {
                                  flagField("dry_run", true),
                                  flagField("published", false),
                                  numberField("files", plan.files),
                                  numberField("chunks", plan.chunks),
                                  flagField("selection_applied", plan.selectionApplied),
                                  numberField("selected_members", plan.selectedMembers),
                                  numberField("selected_file_bytes", plan.selectedFileBytes),
                                  wordField("destination_state", destinationStateWord(plan.destinationState)),
                              });
  return writeReport(out, json, fields);
}

Status writeEncryptedUnpackReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  std::string_view destination, const UnpackReport& unpacked,
                                  bool durabilityUncertain) {
  Fields fields = unpackFields(residual, "vex.encryption.unpack.v1", archive, destination);
  fields.insert(fields.end(), {
                                  wordField("integrity", "verified"),
                                  numberField("files", unpacked.files),
                                  flagField("selection_applied", unpacked.selectionApplied),
                                  numberField("members_selected", unpacked.membersSelected),
                                  flagField("published", true),
                                  wordField("operation_status",
                                            durabilityUncertain ? "commit_status_uncertain" : "completed"),
                              });
  return writeReport(out, json, fields);
}

}  // namespace vex
