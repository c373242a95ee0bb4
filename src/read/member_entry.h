#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/arena.h"
#include "core/budget_allocator.h"
#include "core/budget_array.h"
#include "core/json_value.h"
#include "core/result.h"

namespace vex {

enum class MemberKind : uint8_t { File = 0, Dir = 1, Symlink = 2 };

// "file", "dir" or "symlink".
std::string_view memberKindWord(MemberKind kind);

// One member of an archive as the reading commands see it. The path and link
// target point into the text arena of the MemberList that holds the record.
// An absent number has the value 0 and its flag clear.
struct MemberEntry {
  std::string_view path;
  uint64_t size = 0;
  uint64_t mode = 0;  // the nine permission bits
  uint64_t mtimeNs = 0;
  std::string_view linkTarget;  // symbolic links only
  MemberKind kind = MemberKind::File;
  bool hasSize = false;
  bool hasMode = false;
  bool hasMtime = false;
  bool hasLinkTarget = false;
};

// Members in the order they were appended, with the copies of their paths and
// targets. Memory is charged to the budget given at construction (the plain
// heap without one), which must outlive the list.
class MemberList {
 public:
  MemberList() : MemberList(nullptr) {}
  explicit MemberList(BudgetAllocator* budget) : text_(budgetBlockSource(budget)), entries_(budget) {}
  MemberList(MemberList&&) noexcept = default;
  MemberList& operator=(MemberList&&) noexcept = default;

  std::span<const MemberEntry> entries() const { return {entries_.data(), entries_.size()}; }
  std::span<MemberEntry> entries() { return {entries_.data(), entries_.size()}; }
  size_t size() const { return entries_.size(); }
  BudgetAllocator* budget() const { return entries_.budget(); }

  // Room for `count` records, about to be appended (in whole huge pages).
  Status reserve(size_t count) { return entries_.reserveWholePages(count); }
  // Keeps the first `count` records (their text stays in the arena).
  void truncate(size_t count) { entries_.truncate(count); }

  // A copy of `bytes` in the list's text arena; OutOfMemory when refused.
  Result<std::string_view> copyText(std::string_view bytes);
  Status push(const MemberEntry& entry) { return entries_.push(entry); }

 private:
  Arena text_;
  BudgetArray<MemberEntry> entries_;
};

// The kind codes of the entry streams, which are also what the manifest's
// "type" words map to.
inline constexpr uint8_t kEntryCodeDirectory = 0;
inline constexpr uint8_t kEntryCodeFile = 1;
inline constexpr uint8_t kEntryCodeSymlink = 3;

// Checks one member against the path rules and the profile of the manifest
// loaded last (ManifestProfileFlags), applies the profile's defaults and
// appends an owned record. `size` is read for regular files only. Nothing is
// appended on failure. Errors: those of checkArchivePath, InvalidUtf8Path
// (the path becomes the failure detail), UnsupportedSolidEntryType,
// UnsupportedBinaryManifestEntry, OutOfMemory.
Status appendMemberEntry(MemberList& list, std::string_view path, uint8_t kindCode, uint64_t mode, uint64_t mtimeNs,
                         std::optional<uint64_t> size, std::optional<std::string_view> linkTarget);

// Appends one member per element of the manifest's "files" array, in array
// order, after the whole array has passed parseMemberEntry. Errors:
// MissingFiles, InvalidFiles, those of parseMemberEntry, ExpectedObject,
// ExpectedString, ExpectedInteger (a file without a usable size),
// UnsupportedFileEntry, UnsafeLinkTarget, and those of appendMemberEntry.
Status collectManifestMembers(MemberList& list, const JsonValue& root);

}  // namespace vex
