/*
 * Builds the sorted, selected member table of an archive for the reading commands. loadMemberTable
 * opens the archive and loads the manifest inside a nested scope, keeping only the parsed manifest
 * and the offset where the manifest starts, which bounds the payload. buildMemberTable loads the
 * manifest's profile into the global flags, restoring the earlier ones on return. It then chooses
 * where the members are described and collects them from the manifest's "files" array or from the
 * decoded solid payload. Finally it sorts them, refuses duplicates, applies the selection and sums
 * the selected sizes. The entry limit is checked against both the declared count and the members
 * actually built.
 */
#include "read/member_table.h"

#include <algorithm>

#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/progress_hooks.h"
#include "decode/decoded_solid_stream.h"
#include "decode/structured_modes.h"
#include "read/entry_stream_members.h"

namespace vex {
namespace {

// Byte order of string_view, with a proper prefix first; selectMembers expects members sorted in
// this same order.
bool pathBefore(const MemberEntry& a, const MemberEntry& b) { return a.path < b.path; }

// Where the members of a solid archive are described.
enum class SolidMemberRoad { ManifestFiles, StructuredContainer, EntryStream };

// A structured mode with a spooled codec wins over any "solid_stream" word. Otherwise an absent
// word or "data-v1" means the manifest lists the files, and "entries-v2" means the payload holds
// them. Any other value, including a non-string, is refused; a missing "mode" fails in
// getManifestString.
Result<SolidMemberRoad> solidMemberRoad(const JsonValue& root) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  std::string_view mode = VEX_TRY(getManifestString(*solid, "mode"));
  const JsonValue* codec = solid->find("payload_codec");
  if (codec != nullptr && codec->isString() && spooledStructuredMode(mode, codec->text()) != nullptr) {
    return SolidMemberRoad::StructuredContainer;
  }
  const JsonValue* stream = solid->find("solid_stream");
  if (stream == nullptr) return SolidMemberRoad::ManifestFiles;
  if (stream->isString() && stream->text() == "data-v1") return SolidMemberRoad::ManifestFiles;
  if (stream->isString() && stream->text() == "entries-v2") return SolidMemberRoad::EntryStream;
  return ErrorCode::UnsupportedSolidStream;
}

// The members of a structured container, decoded into a spool file and
// walked there; the container's frames are stepped over.
Status collectStructuredPayloadMembers(MemberList& members, const SystemIo& io, std::string_view archivePath,
                                       const JsonValue& solid, uint64_t payloadEnd, uint64_t entryLimit) {
  // Relies on solidMemberRoad having found "mode" and a string "payload_codec" that map to a row;
  // the lookup is repeated here to get that row.
  const StructuredMode& row = *spooledStructuredMode(solid.find("mode")->text(), solid.find("payload_codec")->text());
  const SpooledStream stream =
      VEX_TRY(row.stream(members.budget(), io, archivePath, solid, payloadEnd, row.listPurpose));
  // The cursor reads the spool file from offset 0 over the decoded length, not the archive itself.
  SolidCursor cursor = VEX_TRY(SolidCursor::open(members.budget(), io, stream.spool.fd(), 0, stream.decodedLength));
  return collectStructuredMembers(cursor, members, *row.format, entryLimit);
}

// The members of an entry stream are inside the solid payload: it is
// decoded (into a spool file or in memory), held to its digest, and read in
// place; a structured container is walked in its spool file. Payloads this
// build does not decode are not read. The walk stops at the member past
// `entryLimit` (EntryLimitExceeded), whatever the descriptor counts.
Status collectPayloadMembers(MemberList& members, const SystemIo& io, std::string_view archivePath,
                             const JsonValue& root, uint64_t payloadEnd, SolidMemberRoad road, uint64_t entryLimit) {
  if (road == SolidMemberRoad::StructuredContainer) {
    return collectStructuredPayloadMembers(members, io, archivePath, *root.find("solid"), payloadEnd, entryLimit);
  }
  // Any road other than the two payload roads is reported as OperationUnsupported.
  if (road != SolidMemberRoad::EntryStream) return ErrorCode::OperationUnsupported;
  Result<DecodedSolidStream> stream = decodeSolidStream(members.budget(), io, archivePath, root, payloadEnd);
  // A solid mode this build cannot decode is reported as OperationUnsupported; any other decode
  // error passes through unchanged.
  if (!stream) return stream.error() == ErrorCode::UnsupportedSolidMode ? ErrorCode::OperationUnsupported : stream.error();
  SolidCursor& cursor = stream->cursor();
  // The compact reader is not passed entryLimit, but the count check in buildMemberTable after
  // collection still applies to its members.
  if (VEX_TRY(cursor.peekCompactMagic())) return collectCompactStreamMembers(cursor, members);
  return collectEntryStreamMembers(cursor, members, entryLimit);
}

Result<uint64_t> sumSizes(std::span<const MemberEntry> members) {
  uint64_t total = 0;
  for (const MemberEntry& member : members) {
    // Only members with hasSize count. A total past 2^64-1 is FileSizeMismatch; for example, two
    // sizes of 2^63 overflow.
    if (member.hasSize && __builtin_add_overflow(total, member.size, &total)) return ErrorCode::FileSizeMismatch;
  }
  return total;
}

}  // namespace

Result<std::string_view> manifestStorageWord(const JsonValue& root) {
  const JsonValue* storage = root.find("storage");
  // Absent, non-string and "chunked" all give "chunked". The returned words are literals, so they
  // outlive the manifest.
  if (storage == nullptr || !storage->isString() || storage->text() == "chunked") return std::string_view("chunked");
  if (storage->text() == "solid") return std::string_view("solid");
  return ErrorCode::UnsupportedStorage;
}

Status sortMembersByPath(MemberList& members) {
  std::span<MemberEntry> entries = members.entries();
  // Manifests are written in path order, so the common case is one pass.
  if (!std::is_sorted(entries.begin(), entries.end(), pathBefore)) std::sort(entries.begin(), entries.end(), pathBefore);
  // Equal paths are adjacent after sorting, so one pass over neighbours finds any duplicate; for
  // example, "a", "a", "b" fails at i = 1.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i - 1].path == entries[i].path) return ErrorCode::DuplicateOutputPath;
  }
  return {};
}

Result<MemberListing> buildMemberTable(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                       uint64_t payloadEnd, const JsonValue& root, uint64_t entryLimit,
                                       const MemberSelection& selection) {
  if (!root.isObject()) return ErrorCode::ExpectedObject;
  bool solid = VEX_TRY(manifestStorageWord(root)) == "solid";
  uint64_t declared = countManifestMembers(root);
  // The declared count is refused before anything is decoded. The built count is checked again
  // below, since a payload can hold more members than the manifest declares.
  if (declared > entryLimit) return ErrorCode::EntryLimitExceeded;

  // The saved flags restore the earlier profile on every return, including the early returns of
  // VEX_TRY. The profile must be loaded before any member is appended, because appendMemberEntry
  // reads it.
  SavedManifestProfileFlags savedProfile;
  loadManifestProfile(root);
  setProgressPhase(ProgressPhase::Scan);
  setProgressTotals(0, false, declared, true);

  MemberListing listing;
  listing.archive = archivePath;
  listing.storage = solid ? "solid" : "chunked";
  // Both the records and their text are charged to `budget`, so the listing's members live as long
  // as that budget.
  listing.members = MemberList(budget);
  SolidMemberRoad road = solid ? VEX_TRY(solidMemberRoad(root)) : SolidMemberRoad::ManifestFiles;
  if (road == SolidMemberRoad::ManifestFiles) {
    VEX_TRY(collectManifestMembers(listing.members, root));
  } else {
    listing.memberTableRequiresDecode = true;
    VEX_TRY(collectPayloadMembers(listing.members, io, archivePath, root, payloadEnd, road, entryLimit));
  }
  if (listing.members.size() > entryLimit) return ErrorCode::EntryLimitExceeded;
  VEX_TRY(sortMembersByPath(listing.members));
  // Taken after sorting and before selection truncates the list.
  listing.membersTotal = listing.members.size();
  VEX_TRY(selectMembers(listing.members, selection));
  listing.selectedMembers = listing.members.size();
  listing.selectedFileBytes = VEX_TRY(sumSizes(listing.members.entries()));
  return listing;
}

Result<MemberListing> loadMemberTable(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                      uint64_t entryLimit, const MemberSelection& selection) {
  Manifest manifest;
  uint64_t payloadEnd;
  {
    // The opened archive lives only in this block. The manifest is kept, and the offset where it
    // starts marks the end of the payload before it.
    OpenedArchive opened = VEX_TRY(openArchive(budget, io, archivePath));
    manifest = VEX_TRY(loadManifest(budget, opened.manifest.view(), ManifestParts::Members));
    payloadEnd = opened.manifestStart;
  }
  // `manifest` stays alive for this call. The returned listing holds copies of member text in its
  // list, but its archive view still points to the caller's `archivePath`.
  return buildMemberTable(budget, io, archivePath, payloadEnd, manifest.root(), entryLimit, selection);
}

}  // namespace vex
