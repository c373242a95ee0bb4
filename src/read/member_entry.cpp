/*
 * Turns manifest "files" elements and entry-stream records into MemberEntry records held in a
 * MemberList. collectManifestMembers validates the whole array first, reserves room for it, then
 * passes each element through appendFileElement. appendFileElement picks out the fields, applies a
 * default mode for each kind and hands a kind code to appendMemberEntry. appendMemberEntry is the
 * checkpoint every member passes: it checks the path, reads the process-wide ManifestProfileFlags
 * to decide how mode and mtime are recorded, copies text into the list's arena and pushes the
 * record. The profile must be loaded before any append, since it changes both which kinds are
 * accepted and how modes are stored.
 */
#include "read/member_entry.h"

#include <cstring>

#include "container/member_links.h"
#include "core/archive_path.h"
#include "core/failure_detail.h"
#include "core/utf8.h"

namespace vex {
namespace {

// Mask of the nine permission bits: a larger mode is refused under entryRepresentation3 and
// trimmed to this mask otherwise.
constexpr uint64_t kPermissionBits = 0777;
// Modes used when an element has no usable "mode"; the directory and file values are also the
// fallback for a stored mode of zero.
constexpr uint64_t kDefaultDirectoryMode = 0755;
constexpr uint64_t kDefaultFileMode = 0644;
// Symlink records keep no mode, so this default only has to pass the permission-bits check in
// appendMemberEntry.
constexpr uint64_t kDefaultSymlinkMode = 0777;

// The members of one "files" element that member building reads, found in one
// pass over the object (keys are unique).
struct FileFields {
  const JsonValue* path = nullptr;
  const JsonValue* type = nullptr;
  const JsonValue* mode = nullptr;
  const JsonValue* mtime = nullptr;
  const JsonValue* size = nullptr;
  const JsonValue* linkTarget = nullptr;
};

// Unknown keys are skipped, and the returned pointers stay valid only while `entry` does.
FileFields readFileFields(const JsonValue& entry) {
  FileFields fields;
  for (const JsonMember& member : entry.members()) {
    std::string_view key = member.key();
    if (key == "path") fields.path = &member.value;
    else if (key == "type") fields.type = &member.value;
    else if (key == "mode") fields.mode = &member.value;
    else if (key == "mtime_ns") fields.mtime = &member.value;
    else if (key == "size") fields.size = &member.value;
    else if (key == "link_target") fields.linkTarget = &member.value;
  }
  return fields;
}

// An unsigned manifest number, or `fallback` when absent or of another form.
uint64_t unsignedOr(const JsonValue* value, uint64_t fallback) {
  if (value == nullptr) return fallback;
  return readManifestUnsigned(*value).value_or(fallback);
}

// Path and type must be strings, and mtime defaults to 0, which appendMemberEntry may treat as
// absent. Only "file" reads a size; "dir" and "symlink" ignore one.
Status appendFileElement(MemberList& list, const JsonValue& entry) {
  if (!entry.isObject()) return ErrorCode::ExpectedObject;
  FileFields fields = readFileFields(entry);
  if (fields.path == nullptr || !fields.path->isString()) return ErrorCode::ExpectedString;
  if (fields.type == nullptr || !fields.type->isString()) return ErrorCode::ExpectedString;
  std::string_view type = fields.type->text();
  uint64_t mtime = unsignedOr(fields.mtime, 0);
  if (type == "dir") {
    return appendMemberEntry(list, fields.path->text(), kEntryCodeDirectory, unsignedOr(fields.mode, kDefaultDirectoryMode),
                             mtime, std::nullopt, std::nullopt);
  }
  if (type == "file") {
    // A missing size and a size that is not an unsigned number both end as ExpectedInteger.
    std::optional<uint64_t> size = fields.size ? readManifestUnsigned(*fields.size) : std::nullopt;
    if (!size) return ErrorCode::ExpectedInteger;
    return appendMemberEntry(list, fields.path->text(), kEntryCodeFile, unsignedOr(fields.mode, kDefaultFileMode), mtime,
                             size, std::nullopt);
  }
  if (type == "symlink") {
    // A symlink without a string target counts as an unsupported entry, not a type error, and its
    // target is vetted before anything is copied.
    if (fields.linkTarget == nullptr || !fields.linkTarget->isString()) return ErrorCode::UnsupportedFileEntry;
    std::string_view target = fields.linkTarget->text();
    if (!linkTargetAcceptable(target)) return ErrorCode::UnsafeLinkTarget;
    return appendMemberEntry(list, fields.path->text(), kEntryCodeSymlink, unsignedOr(fields.mode, kDefaultSymlinkMode),
                             mtime, std::nullopt, target);
  }
  return ErrorCode::UnsupportedFileEntry;
}

}  // namespace

// The trailing return covers a value outside the three enumerators, which then reads as "file".
std::string_view memberKindWord(MemberKind kind) {
  switch (kind) {
    case MemberKind::File: return "file";
    case MemberKind::Dir: return "dir";
    case MemberKind::Symlink: return "symlink";
  }
  return "file";
}

// Empty input returns a default view without touching the arena. Alignment 1 is enough for text.
Result<std::string_view> MemberList::copyText(std::string_view bytes) {
  if (bytes.empty()) return std::string_view();
  void* copy = text_.allocate(bytes.size(), 1);
  if (copy == nullptr) return ErrorCode::OutOfMemory;
  std::memcpy(copy, bytes.data(), bytes.size());
  return std::string_view(static_cast<const char*>(copy), bytes.size());
}

// Every check runs before the path is copied, so a refused member leaves the list untouched. A
// later failure (the target copy or the push) leaves the path text in the arena but appends no
// record.
Status appendMemberEntry(MemberList& list, std::string_view path, uint8_t kindCode, uint64_t mode, uint64_t mtimeNs,
                         std::optional<uint64_t> size, std::optional<std::string_view> linkTarget) {
  VEX_TRY(checkArchivePath(path));
  if (!isValidUtf8(path)) {
    recordFailureDetail(path);
    return ErrorCode::InvalidUtf8Path;
  }
  // The profile is read by reference from a process-wide value, so the caller must have loaded the
  // manifest's profile first, as buildMemberTable does.
  const ManifestProfile& profile = ManifestProfileFlags;
  MemberEntry entry;
  // Only codes 0, 1 and 3 are known. A link target is required for a symlink and refused for the
  // others, and symlinks are accepted only under entryRepresentation3.
  switch (kindCode) {
    case kEntryCodeDirectory:
      if (linkTarget) return ErrorCode::UnsupportedBinaryManifestEntry;
      entry.kind = MemberKind::Dir;
      break;
    case kEntryCodeFile:
      if (linkTarget) return ErrorCode::UnsupportedBinaryManifestEntry;
      entry.kind = MemberKind::File;
      // An entry-stream caller may pass no size; the record then holds size 0 with hasSize clear.
      entry.hasSize = size.has_value();
      entry.size = size.value_or(0);
      break;
    case kEntryCodeSymlink:
      if (!linkTarget) return ErrorCode::UnsupportedBinaryManifestEntry;
      if (!profile.entryRepresentation3) return ErrorCode::UnsupportedSolidEntryType;
      entry.kind = MemberKind::Symlink;
      break;
    default: return ErrorCode::UnsupportedSolidEntryType;
  }
  // With entryRepresentation3 the mode must already be bare permission bits: 0644 passes, 01777 is
  // refused.
  if (profile.entryRepresentation3 && mode > kPermissionBits) return ErrorCode::UnsupportedBinaryManifestEntry;
  entry.path = VEX_TRY(list.copyText(path));
  // Symlinks, and profiles that record no POSIX modes, keep hasMode clear. Otherwise a literal
  // mode is kept as given, a nonzero mode is trimmed (0100644 becomes 0644), and zero falls back
  // to 0755 or 0644 by kind.
  if (entry.kind != MemberKind::Symlink && !profile.posixModesNotRecorded) {
    entry.hasMode = true;
    if (profile.entryRepresentation3) {
      entry.mode = mode;
    } else if (mode != 0) {
      entry.mode = mode & kPermissionBits;
    } else {
      entry.mode = entry.kind == MemberKind::Dir ? kDefaultDirectoryMode : kDefaultFileMode;
    }
  }
  // A stored zero is a real time only in literal, non-content entries.
  entry.hasMtime = (profile.entryRepresentation3 && !profile.metadataProfileContent) || mtimeNs != 0;
  // For example, mtime 0 without entryRepresentation3 gives hasMtime false; under it with
  // metadataProfileContent off, the same 0 is kept as a present time.
  entry.mtimeNs = entry.hasMtime ? mtimeNs : 0;
  if (entry.kind == MemberKind::Symlink) {
    // Copied only for symlinks, whose target the switch above required.
    entry.linkTarget = VEX_TRY(list.copyText(*linkTarget));
    entry.hasLinkTarget = true;
  }
  return list.push(entry);
}

// validatedFiles checks every element before any is appended, and room for all is reserved up
// front. An element refused later still leaves the members appended before it in the list.
Status collectManifestMembers(MemberList& list, const JsonValue& root) {
  const std::span<const JsonValue> files = VEX_TRY(validatedFiles(list.budget(), root));
  VEX_TRY(list.reserve(list.size() + files.size()));
  for (const JsonValue& entry : files) VEX_TRY(appendFileElement(list, entry));
  return {};
}

}  // namespace vex
