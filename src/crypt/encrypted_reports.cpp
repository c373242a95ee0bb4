/*
 * Builds the field lists of the encrypted commands' reports and hands each one to writeReport for
 * JSON or text. A decrypting report starts with the cleanup fields and then its schema. Next come
 * the envelope or unpack fields, and last a picked subset of the ordinary core's report fields.
 * The locked inspect report is a fixed list with no cleanup fields, because nothing was decrypted.
 */
#include "crypt/encrypted_reports.h"

#include "core/report_fields.h"
#include "crypt/envelope_format.h"
#include "read/list_command.h"

namespace vex {
namespace {

using Fields = std::vector<ReportField>;

Fields cleanupFields(bool residual) {
  // The cleanup fields are copied into a fresh vector so that each report can append its own
  // fields after them.
  auto cleanup = cleanupStatusFields(residual);
  return Fields(cleanup.begin(), cleanup.end());
}

// The constant version and suite: the only ones that decrypt.
void addDecryptedEnvelopeFields(Fields& fields, std::string_view archive) {
  // The version and suite are written from the constants, not from the header. This matches
  // because checkEnvelopeHeader refuses any other values before decryption.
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
  // Both unpack reports share this head. The destination appears as "dest", and authentication is
  // always "verified", because these reports are only written after a successful decryption.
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
  // "integrity" reflects the inner test's outcome. The road still writes this report when that
  // test failed, and only then returns InnerArchiveInvalid.
  fields.push_back(wordField("integrity", integrityVerified ? "verified" : "failed"));
  return writeReport(out, json, fields);
}

Status writeUnlockedInspectReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  const InspectionReport& inspection) {
  Fields fields = cleanupFields(residual);
  fields.push_back(wordField("schema", "vex.encryption.inspect.unlocked.v1").jsonOnly());
  addDecryptedEnvelopeFields(fields, archive);
  // The ordinary inspect fields are built in full and extended with two envelope-specific ones.
  // appendPicked then keeps only the keys listed in kKeys. "integrity" is "not_checked" because
  // this road only inspects the inner archive and never tests its contents.
  Fields shown = inspectReportFields(inspection);
  shown.push_back(wordField("integrity", "not_checked"));
  shown.push_back(wordField("content_metadata", "disclosed").jsonOnly());
  constexpr std::string_view kKeys[] = {"integrity", "content_metadata", "files", "dirs", "chunks", "raw_bytes",
                                        "storage", "decoder_ready"};
  appendPicked(fields, shown, kKeys);
  return writeReport(out, json, fields);
}

Status writeLockedInspectReport(ByteWriter& out, bool json, const LockedEnvelopeFacts& facts) {
  // Every value here comes from stored header bytes that no key has authenticated.
  // header_authenticated is false and decoder_ready is null because no decryption took place.
  // Version and suite may be 0 for files too short to hold them.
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
  Fields shown = unpackPlanFields(plan);
  // A plan never publishes anything, so "published" is appended as false beside the plan's own
  // fields before picking.
  shown.push_back(flagField("published", false));
  constexpr std::string_view kKeys[] = {"dry_run", "published", "files", "chunks", "selection_applied",
                                        "selected_members", "selected_file_bytes", "destination_state"};
  appendPicked(fields, shown, kKeys);
  return writeReport(out, json, fields);
}

Status writeEncryptedUnpackReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  std::string_view destination, const UnpackReport& unpacked,
                                  bool durabilityUncertain) {
  Fields fields = unpackFields(residual, "vex.encryption.unpack.v1", archive, destination);
  Fields shown = unpackReportFields(unpacked);
  shown.push_back(wordField("integrity", "verified"));
  shown.push_back(flagField("published", true));
  // "commit_status_uncertain" means the staged tree was already renamed into place, but the
  // destination's parent could not be synced.
  shown.push_back(wordField("operation_status", durabilityUncertain ? "commit_status_uncertain" : "completed"));
  constexpr std::string_view kKeys[] = {"integrity", "files", "selection_applied", "members_selected", "published",
                                        "operation_status"};
  appendPicked(fields, shown, kKeys);
  return writeReport(out, json, fields);
}

}  // namespace vex
