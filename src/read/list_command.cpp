#include "read/list_command.h"

#include <array>

#include "core/json_writer.h"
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

Status writeFieldJson(JsonWriter& json, const ReportField& field) {
  VEX_TRY(json.key(field.key));
  switch (field.form) {
    case FieldForm::Literal: return json.value([&](ByteWriter& out) { return out.write(field.text); });
    case FieldForm::Word: return json.string(field.text);
    case FieldForm::Count: return json.quotedNumber(field.count);
  }
  return {};
}

Status writeFieldText(ByteWriter& out, const ReportField& field) {
  if (field.form == FieldForm::Count) return writeTextNumberLine(out, field.key, field.count);
  return writeTextLine(out, field.key, field.text);
}

Status writeEntryJson(JsonWriter& json, const MemberEntry& entry) {
  VEX_TRY(json.openObject(kJsonSpaced));
  VEX_TRY(json.string("path", entry.path));
  VEX_TRY(json.word("type", memberKindWord(entry.kind)));
  VEX_TRY(json.key("size_bytes"));
  VEX_TRY(entry.hasSize ? json.quotedNumber(entry.size) : json.null());
  VEX_TRY(json.key("mode"));
  if (entry.hasMode) {
    VEX_TRY(json.value([&](ByteWriter& out) -> Status {
      VEX_TRY(out.writeByte('"'));
      VEX_TRY(writeOctalMode(out, entry.mode));
      return out.writeByte('"');
    }));
  } else {
    VEX_TRY(json.null());
  }
  VEX_TRY(json.key("mtime_ns"));
  VEX_TRY(entry.hasMtime ? json.quotedNumber(entry.mtimeNs) : json.null());
  VEX_TRY(json.key("link_target"));
  VEX_TRY(entry.hasLinkTarget ? json.string(entry.linkTarget) : json.null());
  return json.close();
}

Status writeCleanupStatusJson(bool residual, JsonWriter& json) {
  VEX_TRY(writeFieldJson(json, {"cleanup_status", FieldForm::Word, cleanupStatusWord(residual)}));
  return writeFieldJson(json, {"cleanup_warning", FieldForm::Literal, boolWord(residual)});
}

Status writeListJson(const MemberListing& listing, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(writeFieldJson(json, {"schema", FieldForm::Word, "vex.list.v1"}));
  VEX_TRY(writeFieldJson(json, {"ok", FieldForm::Literal, boolWord(listing.ok)}));
  if (listing.cleanupPresent) VEX_TRY(writeCleanupStatusJson(listing.cleanupResidual, json));
  VEX_TRY(writeFieldJson(json, {"archive", FieldForm::Word, listing.archive}));
  for (const ReportField& field : headerFields(listing)) VEX_TRY(writeFieldJson(json, field));
  VEX_TRY(json.key("entries"));
  VEX_TRY(json.openArray());
  for (const MemberEntry& entry : listing.entries()) VEX_TRY(writeEntryJson(json, entry));
  VEX_TRY(json.close());
  return json.finish();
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
  if (listing.cleanupPresent) VEX_TRY(writeCleanupStatus(listing.cleanupResidual, out));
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

Status writeCleanupStatus(bool residual, ByteWriter& out) {
  VEX_TRY(writeFieldText(out, {"cleanup_status", FieldForm::Word, cleanupStatusWord(residual)}));
  return writeFieldText(out, {"cleanup_warning", FieldForm::Literal, boolWord(residual)});
}

}  // namespace vex
