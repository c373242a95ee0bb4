/*
 * Admits an entry stream's members one at a time. admitPath checks a path, copies it into the
 * arena and appends a new member; admitKind then fills in the member appended last, so every
 * member needs a successful admitPath before its kind. parents_ sees each admitted path to refuse
 * duplicates and members below a regular file. finish applies the link rules once the whole list
 * is in, and admitCompact runs the same sequence for a directory and then a file.
 */
#include "decode/entry_validator.h"

#include "container/manifest_tree.h"
#include "core/archive_path.h"
#include "core/failure_detail.h"
#include "core/member_name_bytes.h"
#include "core/utf8.h"

namespace vex {

Status EntryValidator::admitPath(std::string_view path) {
  // The limit is checked before anything else, so the member past it is refused with nothing
  // copied: with a limit of 2, the third call fails while two members are held.
  if (members_.size() >= entryLimit_) return ErrorCode::EntryLimitExceeded;
  VEX_TRY(checkArchivePath(path));
  VEX_TRY(addMemberNameBytes(path.size()));
  if (!isValidUtf8(path)) {
    recordFailureDetail(path);
    return ErrorCode::InvalidUtf8Path;
  }
  MemberView member;
  member.path = VEX_TRY(copies_.copy(path));
  // parents_ is given the arena copy, and false from it means the path was admitted before.
  if (!VEX_TRY(parents_.admitPath(member.path))) return ErrorCode::DuplicateOutputPath;
  return members_.push(member);
}

Status EntryValidator::admitMode(uint64_t mode) const {
  if (ManifestProfileFlags.entryRepresentation3 && mode > 0777) return ErrorCode::UnsupportedBinaryManifestEntry;
  return {};
}

Status EntryValidator::admitKind(uint8_t kind, std::string_view linkTarget) {
  // The member appended by the last successful admitPath.
  MemberView& member = members_.back();
  member.kind = kind;
  switch (kind) {
    case kMemberKindDirectory: ++directories_; break;
    case kMemberKindFile:
      ++files_;
      // A regular file that an earlier member lies below is refused here, once its kind is known.
      VEX_TRY(parents_.markFile());
      break;
    case kMemberKindSymlink: member.linkTarget = VEX_TRY(copies_.copy(linkTarget)); break;
    default: return ErrorCode::UnsupportedSolidEntryType;
  }
  return {};
}

Status EntryValidator::finish() const {
  return checkMemberLinks(std::span<const MemberView>(members_.data(), members_.size()));
}

Status EntryValidator::admitCompact(const CompactStream& stream) {
  VEX_TRY(admitPath(stream.directoryPath));
  VEX_TRY(admitMode(stream.directoryMode));
  VEX_TRY(admitKind(kMemberKindDirectory, {}));
  VEX_TRY(admitPath(stream.filePath));
  VEX_TRY(admitMode(stream.fileMode));
  return admitKind(kMemberKindFile, {});
}

}  // namespace vex
