/*
 * Parses manifest text into a JSON tree, then validates and reads its members. parseManifestJson
 * builds the tree, and loadManifestProfile sets the process-wide ManifestProfileFlags from its
 * root. Those flags decide whether memberKind and parseMemberEntry accept symbolic links and mode
 * limits, so the profile must be loaded from the same root before validatedFiles runs. The
 * getManifest helpers read typed fields and fail with fixed error codes. countManifestMembers sums
 * members for entry limits and never fails.
 */
#include "container/manifest_tree.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "container/member_links.h"
#include "container/member_parents.h"
#include "core/archive_path.h"
#include "core/budget_array.h"

namespace vex {

// One process-wide value that every reader shares; each loadManifestProfile call overwrites it.
ManifestProfile ManifestProfileFlags;

namespace {

// A symbolic link is accepted only under entry representation 3, with a string link_target that
// linkTargetAcceptable allows; the target is handed back through linkTarget.
Result<uint8_t> memberKind(const JsonValue& entry, std::string_view& linkTarget) {
  std::string_view type = VEX_TRY(getManifestString(entry, "type"));
  if (type == "dir") return kMemberKindDirectory;
  if (type == "file") return kMemberKindFile;
  if (type != "symlink" || !ManifestProfileFlags.entryRepresentation3) return ErrorCode::UnsupportedFileEntry;
  const JsonValue* target = entry.find("link_target");
  if (target == nullptr || !target->isString()) return ErrorCode::UnsupportedFileEntry;
  if (!linkTargetAcceptable(target->text())) return ErrorCode::UnsafeLinkTarget;
  linkTarget = target->text();
  return kMemberKindSymlink;
}

}  // namespace

Result<std::optional<Manifest>> parseManifestJson(BudgetAllocator* budget, std::string_view text, bool rebuilt,
                                                  ManifestParts parts) {
  JsonReadOptions options;
  // Members keeps "chunks" values hollow to save memory.
  if (parts == ManifestParts::Members) options.hollowKey = "chunks";
  // A manifest's tree takes up to about twice the bytes of its text; asked
  // for only while the budget has ample room, as a hint must not fail a load.
  const uint64_t expectedTree = 2 * uint64_t{text.size()};
  // Example: 10 MiB of text asks for 20 MiB only when the budget has at least 40 MiB of room;
  // without a budget the hint is always given.
  if (budget == nullptr || expectedTree <= budget->memoryRoom() / 2) options.expectedTreeBytes = expectedTree;
  std::optional<JsonDocument> parsed = VEX_TRY(parseJson(text, budgetBlockSource(budget), options));
  // Text that is not JSON gives nullopt, so the loader can try another form.
  if (!parsed) return std::optional<Manifest>();
  const JsonValue* modesRecorded = parsed->root().find("posix_mode_recorded");
  if (modesRecorded != nullptr) {
    bool isFalse = modesRecorded->kind() == JsonKind::Boolean && !modesRecorded->boolean();
    // "posix_mode_recorded" is allowed only in text rebuilt from a binary manifest, and only with
    // the value false.
    if (!rebuilt || !isFalse) return ErrorCode::UnsupportedBinaryManifest;
  }
  return std::optional<Manifest>(Manifest{std::move(*parsed)});
}

Result<std::string_view> getManifestString(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr || !value->isString()) return ErrorCode::ExpectedString;
  return value->text();
}

std::optional<uint64_t> readManifestUnsigned(const JsonValue& value) {
  if (value.kind() == JsonKind::Integer) {
    if (value.integer() < 0) return std::nullopt;
    return static_cast<uint64_t>(value.integer());
  }
  if (value.kind() == JsonKind::NumberText) {
    std::string_view text = value.text();
    uint64_t parsed = 0;
    // The whole text must parse: "1.5" stops at the dot, and a value past the u64 maximum is a
    // range error, so both give nothing.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc() && end == text.data() + text.size()) return parsed;
  }
  return std::nullopt;
}

Result<uint64_t> getManifestUnsigned(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return ErrorCode::ExpectedInteger;
  std::optional<uint64_t> number = readManifestUnsigned(*value);
  if (!number) return ErrorCode::ExpectedInteger;
  return *number;
}


Status parseMemberEntry(BudgetAllocator* budget, std::span<const JsonValue> entries) {
  MemberNameBytesPass nameBytes;
  BlockSource source = budgetBlockSource(budget);
  // Only the link rules need a view of every member, and only when there are
  // links: until then the elements themselves serve.
  BudgetArray<uint8_t> kinds(source);
  // One kind byte per entry, in entry order, so kinds[i] matches entries[i] in the second pass.
  VEX_TRY(kinds.reserve(entries.size()));
  MemberParents parents(source);
  VEX_TRY(parents.reserve(entries.size()));
  size_t links = 0;
  for (const JsonValue& entry : entries) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    std::string_view path = VEX_TRY(getManifestString(entry, "path"));
    VEX_TRY(checkArchivePath(path));
    VEX_TRY(addMemberNameBytes(path.size()));
    // A false from admitPath counts as a duplicate path. markFile then applies to the path just
    // admitted, so the two calls stay paired.
    if (!VEX_TRY(parents.admitPath(path))) return ErrorCode::DuplicateOutputPath;
    std::string_view linkTarget;
    VEX_TRY(kinds.push(VEX_TRY(memberKind(entry, linkTarget))));
    if (kinds[kinds.size() - 1] == kMemberKindFile) VEX_TRY(parents.markFile());
    links += kinds[kinds.size() - 1] == kMemberKindSymlink;
    const JsonValue* mode = entry.find("mode");
    // Under representation 3, a mode of 512 or more, which lies beyond the nine permission bits of
    // 0777, is refused. A mode that is not an unsigned number passes here.
    if (mode != nullptr && ManifestProfileFlags.entryRepresentation3) {
      std::optional<uint64_t> bits = readManifestUnsigned(*mode);
      if (bits && *bits >= 512) return ErrorCode::UnsupportedBinaryManifestEntry;
    }
  }
  // With no links, the views are never built.
  if (links == 0) return {};
  BudgetArray<MemberView> views(source);
  VEX_TRY(views.reserve(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    MemberView view;
    // The first pass proved every element an object with a string path, and every symlink has a
    // string link_target, so these lookups find their values.
    view.path = entries[i].find("path")->text();
    view.kind = kinds[i];
    if (view.kind == kMemberKindSymlink) view.linkTarget = entries[i].find("link_target")->text();
    VEX_TRY(views.push(view));
  }
  return checkMemberLinks(std::span<const MemberView>(views.data(), views.size()));
}

Result<std::span<const JsonValue>> validatedFiles(BudgetAllocator* budget, const JsonValue& root) {
  const JsonValue* files = root.find("files");
  if (files == nullptr) return ErrorCode::MissingFiles;
  if (!files->isArray()) return ErrorCode::InvalidFiles;
  VEX_TRY(parseMemberEntry(budget, files->items()));
  return files->items();
}

uint64_t countManifestMembers(const JsonValue& root) {
  // The sum saturates, so large solid counts cap at UINT64_MAX instead of wrapping.
  auto saturatingAdd = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  uint64_t total = 0;
  const JsonValue* files = root.find("files");
  if (files != nullptr && files->isArray()) total = files->items().size();
  const JsonValue* solid = root.find("solid");
  if (solid != nullptr && solid->isObject()) {
    for (std::string_view key : {"file_count", "dir_count"}) {
      Result<uint64_t> count = getManifestUnsigned(*solid, key);
      // A missing or malformed count adds nothing.
      if (count.ok()) total = saturatingAdd(total, *count);
    }
  }
  return total;
}

void loadManifestProfile(const JsonValue& root) {
  Result<uint64_t> representation = getManifestUnsigned(root, "entry_representation");
  // Each flag is recomputed, so nothing from an earlier manifest survives.
  ManifestProfileFlags.entryRepresentation3 = representation.ok() && *representation == 3;
  ManifestProfileFlags.metadataProfileContent = false;
  const JsonValue* solid = root.find("solid");
  if (solid != nullptr && solid->isObject()) {
    Result<std::string_view> profile = getManifestString(*solid, "metadata_profile");
    ManifestProfileFlags.metadataProfileContent = profile.ok() && *profile == "content";
  }
  const JsonValue* modesRecorded = root.find("posix_mode_recorded");
  ManifestProfileFlags.posixModesNotRecorded =
      modesRecorded != nullptr && modesRecorded->kind() == JsonKind::Boolean && !modesRecorded->boolean();
}

}  // namespace vex
