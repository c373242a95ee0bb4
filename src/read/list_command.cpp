/*
 * Produces the list command's member listing and writes it as the "vex.list.v1" JSON document or
 * as text. listArchive builds a budget from the request's limits, loads the member table under it,
 * and on success moves the budget into the listing so it lives as long as the entries. Both
 * writers share headerFields for the top-level fields, then write one record per entry through a
 * BatchingWriter.
 */
#include "read/list_command.h"

#include "core/json_writer.h"
#include "read/report_output.h"

namespace vex {
namespace {

// Payload integrity is never checked when listing, so the argument is ignored.
std::string_view payloadIntegrityWord(uint8_t) { return "not_checked"; }

std::string_view authenticationWord(uint8_t authentication) {
  // Every value other than the verified one reads as "not_applicable".
  return authentication == kArchiveAuthenticationVerified ? "verified" : "not_applicable";
}

// The top-level fields; the text form has no schema and no "ok", and writes
// the archive before the cleanup fields.
std::vector<ReportField> headerFields(const MemberListing& listing) {
  std::vector<ReportField> fields = {
      wordField("schema", "vex.list.v1").jsonOnly(),
      flagField("ok", listing.ok).jsonOnly(),
  };
  // In JSON the cleanup fields sit between "ok" and "archive", and appear only when the listing
  // has cleanup data.
  if (listing.cleanupPresent) {
    auto cleanup = cleanupStatusFields(listing.cleanupResidual);
    fields.insert(fields.end(), cleanup.begin(), cleanup.end());
  }
  fields.insert(fields.end(), {
                                  textField("archive", listing.archive),
                                  flagField("listing_complete", listing.listingComplete),
                                  wordField("payload_integrity", payloadIntegrityWord(listing.payloadIntegrity)),
                                  wordField("archive_authentication", authenticationWord(listing.archiveAuthentication)),
                                  flagField("member_table_requires_decode", listing.memberTableRequiresDecode),
                                  textField("storage", listing.storage),
                                  quotedNumberField("members_total", listing.membersTotal),
                                  quotedNumberField("selected_members", listing.selectedMembers),
                                  quotedNumberField("selected_file_bytes", listing.selectedFileBytes),
                              });
  return fields;
}

constexpr std::string_view kListTextOrder[] = {
    "archive", "cleanup_status", "cleanup_warning", "listing_complete", "payload_integrity",
    "archive_authentication", "member_table_requires_decode", "storage", "members_total", "selected_members",
    "selected_file_bytes",
};

std::optional<uint64_t> presentIf(bool present, uint64_t value) {
  return present ? std::optional<uint64_t>(value) : std::nullopt;
}

// One entry object a line; listings may be long, so each is written as it
// comes.
Status writeEntryJson(JsonWriter& json, const MemberEntry& entry) {
  // The mode text lives in this stack buffer and is only read while the fields below are written,
  // before the function returns.
  char modeDigits[24];
  FixedWriter mode(modeDigits, sizeof(modeDigits));
  if (entry.hasMode) VEX_TRY(writeOctalMode(mode, entry.mode));
  const ReportField fields[] = {
      textField("path", entry.path),
      wordField("type", memberKindWord(entry.kind)),
      optionalQuotedNumberField("size_bytes", presentIf(entry.hasSize, entry.size)),
      entry.hasMode ? wordField("mode", mode.text()) : nullField("mode"),
      optionalQuotedNumberField("mtime_ns", presentIf(entry.hasMtime, entry.mtimeNs)),
      entry.hasLinkTarget ? textField("link_target", entry.linkTarget) : nullField("link_target"),
  };
  VEX_TRY(json.openObject(kJsonSpaced));
  VEX_TRY(writeFieldsJson(json, fields));
  return json.close();
}

Status writeListJson(const MemberListing& listing, ByteWriter& out) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(writeFieldsJson(json, headerFields(listing)));
  VEX_TRY(json.key("entries"));
  VEX_TRY(json.openArray());
  // Each entry is written as it is reached, never collected first.
  for (const MemberEntry& entry : listing.entries()) VEX_TRY(writeEntryJson(json, entry));
  VEX_TRY(json.close());
  return json.finish();
}

Status writeDecimalOrDash(ByteWriter& out, bool present, uint64_t value) {
  VEX_TRY(out.writeByte(' '));
  // Writes a leading space, then the number or a dash, e.g. " 4096" or " -".
  return present ? out.writeDecimal(value) : out.writeByte('-');
}

// An entry with no mode, size or mtime prints as two spaces, its kind word, " ---- - -", a space
// and the path.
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
  VEX_TRY(writeFieldsText(out, headerFields(listing), kListTextOrder));
  VEX_TRY(out.write("entries:\n"));
  for (const MemberEntry& entry : listing.entries()) VEX_TRY(writeEntryText(out, entry));
  return {};
}

}  // namespace

Result<MemberListing> listArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options) {
  BudgetAllocator checked = VEX_TRY(BudgetAllocator::create(options.memoryLimit, options.spoolLimit));
  // Moved to the heap so its address stays fixed when the listing, which the loader gave this
  // pointer, is moved.
  auto budget = std::make_unique<BudgetAllocator>(checked);
  Result<MemberListing> listing =
      loadMemberTable(budget.get(), io, archivePath, options.entryLimit, memberSelectionFrom(options));
  // On failure the budget dies here, after the error has been reported through it.
  if (!listing) return budget->reportedError(listing.error());
  listing->ownedBudget = std::move(budget);
  return listing;
}

Status writeListReportJson(const MemberListing& listing, ByteWriter& out) {
  // finish is reached only when every write succeeded; an earlier error returns without it.
  BatchingWriter batch(out);
  VEX_TRY(writeListJson(listing, batch));
  return batch.finish();
}

Status writeListReportText(const MemberListing& listing, ByteWriter& out) {
  BatchingWriter batch(out);
  VEX_TRY(writeListText(listing, batch));
  return batch.finish();
}

std::array<ReportField, 2> cleanupStatusFields(bool residual) {
  // true gives "residual_private_data" with the warning set; false gives "complete" and no
  // warning.
  return {wordField("cleanup_status", residual ? "residual_private_data" : "complete"),
          flagField("cleanup_warning", residual)};
}

}  // namespace vex
