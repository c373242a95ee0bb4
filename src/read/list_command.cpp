#include "read/list_command.h"

#include <array>

#include "core/json_string.h"
#include "read/report_output.h"

namespace vex {
namespace {

std::string_view payloadIntegrityWord(uint8_t) { return "not_checked"; }

std::string_view authenticationWord(uint8_t authentication) {
  return authentication == kArchiveAuthenticationVerified ? "verified" : "not_applicable";
}

// A top-level field of the list report: a bare word (true or false), a
// quoted word, or a count (quoted in JSON too).
enum class FieldForm : uint8_t { Literal, Word, Count };

struct ReportField {
  std::string_view key;
  FieldForm form;
  std::string_view text;
  uint64_t count = 0;
};

std::string_view boolWord(bool value) { return value ? "true" : "false"; }

std::array<ReportField, 8> headerFields(const MemberListing& listing) {
  return {{
      {"listing_complete", FieldForm::Literal, boolWord(listing.listingComplete)},
      {"payload_integrity", FieldForm::Word, payloadIntegrityWord(listing.payloadIntegrity)},
      {"archive_authentication", FieldForm::Word, authenticationWord(listing.archiveAuthentication)},
      {"member_table_requires_decode", FieldForm::Literal, boolWord(listing.memberTableRequiresDecode)},
      {"storage", FieldForm::Word, listing.storage},
      {"members_total", FieldForm::Count, {}, listing.membersTotal},
      {"selected_members", FieldForm::Count, {}, listing.selectedMembers},
      {"selected_file_bytes", FieldForm::Count, {}, listing.selectedFileBytes},
  }};
}

// One member line of the JSON document, ending with the comma and line feed
// that every member but "entries" has.
Status writeFieldJson(ByteWriter& out, const ReportField& field) {
  VEX_TRY(writeJsonKey(out, field.key));
  switch (field.form) {
    case FieldForm::Literal: VEX_TRY(out.write(field.text)); break;
    case FieldForm::Word: VEX_TRY(writeJsonString(out, field.text)); break;
    case FieldForm::Count:
      VEX_TRY(out.writeByte('"'));
      VEX_TRY(out.writeDecimal(field.count));
      VEX_TRY(out.writeByte('"'));
      break;
  }
  return out.write(",\n");
}

Status writeFieldText(ByteWriter& out, const ReportField& field) {
  if (field.form == FieldForm::Count) return writeTextNumberLine(out, field.key, field.count);
  return writeTextLine(out, field.key, field.text);
}

Status writeQuotedDecimalOrNull(ByteWriter& out, bool present, uint64_t value) {
  if (!present) return out.write("null");
  VEX_TRY(out.writeByte('"'));
  VEX_TRY(out.writeDecimal(value));
  return out.writeByte('"');
}

Status writeEntryJson(ByteWriter& out, const MemberEntry& entry) {
  VEX_TRY(out.write("{\"path\": "));
  VEX_TRY(writeJsonString(out, entry.path));
  VEX_TRY(out.write(", \"type\": \""));
  VEX_TRY(out.write(memberKindWord(entry.kind)));
  VEX_TRY(out.write("\", \"size_bytes\": "));
  VEX_TRY(writeQuotedDecimalOrNull(out, entry.hasSize, entry.size));
  VEX_TRY(out.write(", \"mode\": "));
  if (entry.hasMode) {
    VEX_TRY(out.writeByte('"'));
    VEX_TRY(writeOctalMode(out, entry.mode));
    VEX_TRY(out.writeByte('"'));
  } else {
    VEX_TRY(out.write("null"));
  }
  VEX_TRY(out.write(", \"mtime_ns\": "));
  VEX_TRY(writeQuotedDecimalOrNull(out, entry.hasMtime, entry.mtimeNs));
  VEX_TRY(out.write(", \"link_target\": "));
  if (entry.hasLinkTarget) {
    VEX_TRY(writeJsonString(out, entry.linkTarget));
  } else {
    VEX_TRY(out.write("null"));
  }
  return out.writeByte('}');
}

Status writeListJson(const MemberListing& listing, ByteWriter& out) {
  VEX_TRY(out.write("{\n"));
  VEX_TRY(writeFieldJson(out, {"schema", FieldForm::Word, "vex.list.v1"}));
  VEX_TRY(writeFieldJson(out, {"ok", FieldForm::Literal, boolWord(listing.ok)}));
  if (listing.cleanupPresent) VEX_TRY(writeCleanupStatus(listing.cleanupResidual, out, true));
  VEX_TRY(writeFieldJson(out, {"archive", FieldForm::Word, listing.archive}));
  for (const ReportField& field : headerFields(listing)) VEX_TRY(writeFieldJson(out, field));
  if (listing.entries().empty()) return out.write("  \"entries\": []\n}\n");
  VEX_TRY(out.write("  \"entries\": ["));
  bool first = true;
  for (const MemberEntry& entry : listing.entries()) {
    VEX_TRY(out.write(first ? "\n    " : ",\n    "));
    first = false;
    VEX_TRY(writeEntryJson(out, entry));
  }
  return out.write("\n  ]\n}\n");
}

Status writeDecimalOrDash(ByteWriter& out, bool present, uint64_t value) {
  VEX_TRY(out.writeByte(' '));
  return present ? out.writeDecimal(value) : out.writeByte('-');
}

Status writeEntryText(ByteWriter& out, const MemberEntry& entry) {
  VEX_TRY(out.write("  "));
  VEX_TRY(out.write(memberKindWord(entry.kind)));
  if (entry.hasMode) {
    VEX_TRY(out.writeByte(' '));
    VEX_TRY(writeOctalMode(out, entry.mode));
  } else {
    VEX_TRY(out.write(" ----"));
  }
  VEX_TRY(writeDecimalOrDash(out, entry.hasSize, entry.size));
  VEX_TRY(writeDecimalOrDash(out, entry.hasMtime, entry.mtimeNs));
  VEX_TRY(out.writeByte(' '));
  VEX_TRY(writeTerminalText(out, entry.path));
  if (entry.hasLinkTarget) {
    VEX_TRY(out.write(" -> "));
    VEX_TRY(writeTerminalText(out, entry.linkTarget));
  }
  return out.writeByte('\n');
}

Status writeListText(const MemberListing& listing, ByteWriter& out) {
  VEX_TRY(writeTextLine(out, "archive", listing.archive));
  if (listing.cleanupPresent) VEX_TRY(writeCleanupStatus(listing.cleanupResidual, out, false));
  for (const ReportField& field : headerFields(listing)) VEX_TRY(writeFieldText(out, field));
  VEX_TRY(out.write("entries:\n"));
  for (const MemberEntry& entry : listing.entries()) VEX_TRY(writeEntryText(out, entry));
  return {};
}

}  // namespace

Result<MemberListing> listArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options) {
  BudgetAllocator checked = VEX_TRY(BudgetAllocator::create(options.memoryLimit, options.spoolLimit));
  auto budget = std::make_unique<BudgetAllocator>(checked);
  Result<MemberListing> listing =
      loadMemberTable(budget.get(), io, archivePath, options.entryLimit, memberSelectionFrom(options));
  if (!listing) return budget->reportedError(listing.error());
  listing->ownedBudget = std::move(budget);
  return listing;
}

Status writeListReportJson(const MemberListing& listing, ByteWriter& out) {
  BatchingWriter batch(out);
  VEX_TRY(writeListJson(listing, batch));
  return batch.finish();
}

Status writeListReportText(const MemberListing& listing, ByteWriter& out) {
  BatchingWriter batch(out);
  VEX_TRY(writeListText(listing, batch));
  return batch.finish();
}

std::string_view cleanupStatusWord(bool residual) { return residual ? "residual_private_data" : "complete"; }

Status writeCleanupStatus(bool residual, ByteWriter& out, bool json) {
  ReportField fields[] = {{"cleanup_status", FieldForm::Word, cleanupStatusWord(residual)},
                          {"cleanup_warning", FieldForm::Literal, boolWord(residual)}};
  for (const ReportField& field : fields) VEX_TRY(json ? writeFieldJson(out, field) : writeFieldText(out, field));
  return {};
}

}  // namespace vex
