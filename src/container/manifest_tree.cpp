#include "container/manifest_tree.h"

#include <charconv>
#include <cstring>
#include <functional>

#include "container/member_links.h"
#include "core/archive_path.h"
#include "core/budget_array.h"

namespace vex {

ManifestProfile ManifestProfileFlags;

namespace {

// Paths already seen in one "files" array: open addressing over the indexes
// of elements whose "path" is a string.
class SeenPaths {
 public:
  SeenPaths(BlockSource source, std::span<const JsonValue> entries) : slots_(source), entries_(entries) {}

  Status prepare(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    VEX_TRY(slots_.reserve(capacity));
    for (size_t i = 0; i < capacity; ++i) VEX_TRY(slots_.push(0));
    mask_ = capacity - 1;
    return {};
  }

  // False when the path of element `index` was inserted before.
  bool insert(uint32_t index) {
    std::string_view path = pathOf(index);
    for (size_t slot = std::hash<std::string_view>{}(path) & mask_;; slot = (slot + 1) & mask_) {
      uint32_t held = slots_[slot];
      if (held == 0) {
        slots_[slot] = index + 1;
        return true;
      }
      if (pathOf(held - 1) == path) return false;
    }
  }

 private:
  std::string_view pathOf(uint32_t index) const { return entries_[index].find("path")->text(); }

  BudgetArray<uint32_t> slots_;  // element index + 1; 0 is empty
  std::span<const JsonValue> entries_;
  size_t mask_ = 0;
};

// MemberNameBytes counts one validation at a time.
struct NameBytesReset {
  NameBytesReset() { MemberNameBytes = 0; }
  ~NameBytesReset() { MemberNameBytes = 0; }
};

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
  if (parts == ManifestParts::Members) options.hollowKey = "chunks";
  // A manifest's tree takes up to about twice the bytes of its text; asked
  // for only while the budget has ample room, as a hint must not fail a load.
  const uint64_t expectedTree = 2 * uint64_t{text.size()};
  if (budget == nullptr || expectedTree <= budget->memoryRoom() / 2) options.expectedTreeBytes = expectedTree;
  std::optional<JsonDocument> parsed = VEX_TRY(parseJson(text, budgetBlockSource(budget), options));
  if (!parsed) return std::optional<Manifest>();
  const JsonValue* modesRecorded = parsed->root().find("posix_mode_recorded");
  if (modesRecorded != nullptr) {
    bool isFalse = modesRecorded->kind() == JsonKind::Boolean && !modesRecorded->boolean();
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
  NameBytesReset nameBytes;
  BlockSource source = budgetBlockSource(budget);
  // Only the link rules need a view of every member, and only when there are
  // links: until then the elements themselves serve.
  BudgetArray<uint8_t> kinds(source);
  VEX_TRY(kinds.reserve(entries.size()));
  SeenPaths seen(source, entries);
  VEX_TRY(seen.prepare(entries.size()));
  size_t links = 0;
  for (const JsonValue& entry : entries) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    std::string_view path = VEX_TRY(getManifestString(entry, "path"));
    VEX_TRY(checkArchivePath(path));
    VEX_TRY(addMemberNameBytes(path.size()));
    if (!seen.insert(static_cast<uint32_t>(kinds.size()))) return ErrorCode::DuplicateOutputPath;
    std::string_view linkTarget;
    VEX_TRY(kinds.push(VEX_TRY(memberKind(entry, linkTarget))));
    links += kinds[kinds.size() - 1] == kMemberKindSymlink;
    const JsonValue* mode = entry.find("mode");
    if (mode != nullptr && ManifestProfileFlags.entryRepresentation3) {
      std::optional<uint64_t> bits = readManifestUnsigned(*mode);
      if (bits && *bits >= 512) return ErrorCode::UnsupportedBinaryManifestEntry;
    }
  }
  if (links == 0) return {};
  BudgetArray<MemberView> views(source);
  VEX_TRY(views.reserve(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    MemberView view;
    view.path = entries[i].find("path")->text();
    view.kind = kinds[i];
    if (view.kind == kMemberKindSymlink) view.linkTarget = entries[i].find("link_target")->text();
    VEX_TRY(views.push(view));
  }
  return checkMemberLinks(std::span<const MemberView>(views.data(), views.size()));
}

uint64_t countManifestMembers(const JsonValue& root) {
  auto saturatingAdd = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  uint64_t total = 0;
  const JsonValue* files = root.find("files");
  if (files != nullptr && files->isArray()) total = files->items().size();
  const JsonValue* solid = root.find("solid");
  if (solid != nullptr && solid->isObject()) {
    for (std::string_view key : {"file_count", "dir_count"}) {
      Result<uint64_t> count = getManifestUnsigned(*solid, key);
      if (count.ok()) total = saturatingAdd(total, *count);
    }
  }
  return total;
}

void loadManifestProfile(const JsonValue& root) {
  Result<uint64_t> representation = getManifestUnsigned(root, "entry_representation");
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
