#include "crypt/encrypted_reports.h"

#include "core/json_writer.h"
#include "core/report_fields.h"
#include "crypt/envelope_format.h"
#include "read/list_command.h"

namespace vex {
namespace {

// Which forms show a field: some members exist in the JSON document only.
enum class Shown : uint8_t { Both, JsonOnly };

// One report in either form, field by field.
class EncryptedReport {
 public:
  EncryptedReport(ByteWriter& out, bool json) : json_(out), text_(out), isJson_(json) {}

  Status open() { return isJson_ ? json_.openObject() : Status{}; }
  Status cleanup(bool residual) {
    VEX_TRY(word("cleanup_status", cleanupStatusWord(residual)));
    return flag("cleanup_warning", residual);
  }
  Status path(std::string_view key, std::string_view bytes) {
    return isJson_ ? json_.string(key, bytes) : text_.text(key, bytes);
  }
  Status word(std::string_view key, std::string_view word, Shown shown = Shown::Both) {
    if (isJson_) return json_.word(key, word);
    return shown == Shown::Both ? text_.text(key, word) : Status{};
  }
  Status flag(std::string_view key, bool value) {
    return isJson_ ? json_.boolean(key, value) : text_.flag(key, value);
  }
  Status number(std::string_view key, uint64_t value, Shown shown = Shown::Both) {
    if (isJson_) return json_.number(key, value);
    return shown == Shown::Both ? text_.number(key, value) : Status{};
  }
  Status null(std::string_view key) {
    if (!isJson_) return text_.text(key, "null");
    VEX_TRY(json_.key(key));
    return json_.null();
  }
  Status finish() { return isJson_ ? json_.finish() : Status{}; }

 private:
  JsonWriter json_;
  TextReportLines text_;
  bool isJson_;
};

// The constant version and suite: the only ones that decrypt.
Status decryptedEnvelopeFields(EncryptedReport& report, std::string_view archive) {
  VEX_TRY(report.path("archive", archive));
  VEX_TRY(report.flag("recognized_encrypted_envelope", true));
  VEX_TRY(report.number("envelope_version", envelope::kVersion, Shown::JsonOnly));
  VEX_TRY(report.number("suite_id", envelope::kSuite, Shown::JsonOnly));
  return report.word("authentication", "verified");
}

// The head of both unpack reports.
Status unpackFields(EncryptedReport& report, bool residual, std::string_view schema, std::string_view archive,
                    std::string_view destination) {
  VEX_TRY(report.cleanup(residual));
  VEX_TRY(report.word("schema", schema, Shown::JsonOnly));
  VEX_TRY(report.path("archive", archive));
  VEX_TRY(report.path("dest", destination));
  return report.word("authentication", "verified");
}

}  // namespace

Status writeEncryptedTestReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                bool integrityVerified) {
  EncryptedReport report(out, json);
  VEX_TRY(report.open());
  VEX_TRY(report.cleanup(residual));
  VEX_TRY(report.word("schema", "vex.encryption.test.v1", Shown::JsonOnly));
  VEX_TRY(decryptedEnvelopeFields(report, archive));
  VEX_TRY(report.word("integrity", integrityVerified ? "verified" : "failed"));
  return report.finish();
}

Status writeUnlockedInspectReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  const InspectionReport& inspection) {
  EncryptedReport report(out, json);
  VEX_TRY(report.open());
  VEX_TRY(report.cleanup(residual));
  VEX_TRY(report.word("schema", "vex.encryption.inspect.unlocked.v1", Shown::JsonOnly));
  VEX_TRY(decryptedEnvelopeFields(report, archive));
  VEX_TRY(report.word("integrity", "not_checked"));
  VEX_TRY(report.word("content_metadata", "disclosed", Shown::JsonOnly));
  VEX_TRY(report.number("files", inspection.files));
  VEX_TRY(report.number("dirs", inspection.dirs));
  VEX_TRY(report.number("chunks", inspection.chunks));
  VEX_TRY(report.number("raw_bytes", inspection.rawBytes));
  VEX_TRY(report.word("storage", inspection.storage));
  VEX_TRY(report.flag("decoder_ready", inspection.decoderReady));
  return report.finish();
}

Status writeLockedInspectReport(ByteWriter& out, bool json, const LockedEnvelopeFacts& facts) {
  EncryptedReport report(out, json);
  VEX_TRY(report.open());
  VEX_TRY(report.word("schema", "vex.encryption.inspect.v1", Shown::JsonOnly));
  VEX_TRY(report.path("archive", facts.archive));
  VEX_TRY(report.number("archive_size", facts.archiveSize));
  VEX_TRY(report.flag("recognized_encrypted_envelope", true));
  VEX_TRY(report.number("envelope_version", facts.version));
  VEX_TRY(report.number("suite_id", facts.suite));
  VEX_TRY(report.flag("header_authenticated", false));
  VEX_TRY(report.word("authentication", "not_checked"));
  VEX_TRY(report.word("integrity", "not_checked"));
  VEX_TRY(report.word("content_metadata", "locked"));
  VEX_TRY(report.null("decoder_ready"));
  return report.finish();
}

Status writeEncryptedUnpackPlan(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                std::string_view destination, const UnpackPlan& plan) {
  EncryptedReport report(out, json);
  VEX_TRY(report.open());
  VEX_TRY(unpackFields(report, residual, "vex.encryption.unpack.plan.v1", archive, destination));
  VEX_TRY(report.flag("dry_run", true));
  VEX_TRY(report.flag("published", false));
  VEX_TRY(report.number("files", plan.files));
  VEX_TRY(report.number("chunks", plan.chunks));
  VEX_TRY(report.flag("selection_applied", plan.selectionApplied));
  VEX_TRY(report.number("selected_members", plan.selectedMembers));
  VEX_TRY(report.number("selected_file_bytes", plan.selectedFileBytes));
  VEX_TRY(report.word("destination_state", destinationStateWord(plan.destinationState)));
  return report.finish();
}

Status writeEncryptedUnpackReport(ByteWriter& out, bool json, bool residual, std::string_view archive,
                                  std::string_view destination, const UnpackReport& unpacked,
                                  bool durabilityUncertain) {
  EncryptedReport report(out, json);
  VEX_TRY(report.open());
  VEX_TRY(unpackFields(report, residual, "vex.encryption.unpack.v1", archive, destination));
  VEX_TRY(report.word("integrity", "verified"));
  VEX_TRY(report.number("files", unpacked.files));
  VEX_TRY(report.flag("selection_applied", unpacked.selectionApplied));
  VEX_TRY(report.number("members_selected", unpacked.membersSelected));
  VEX_TRY(report.flag("published", true));
  VEX_TRY(report.word("operation_status", durabilityUncertain ? "commit_status_uncertain" : "completed"));
  return report.finish();
}

}  // namespace vex
