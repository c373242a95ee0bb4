#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/json_value.h"
#include "core/member_name_bytes.h"
#include "core/result.h"

namespace vex {

// A loaded manifest: one parsed JSON tree in its own arena, whatever its
// stored encoding and compression. Nothing in it points into the bytes it was
// parsed from; it is released as a whole.
struct Manifest {
  JsonDocument document;
  const JsonValue& root() const { return document.root(); }
};

// Which parts of a manifest its reader will look at. Every part is checked
// either way, so the outcome of loading does not depend on it.
enum class ManifestParts : uint8_t {
  All,
  // All but the contents of "chunks" values (the chunk table and each file's
  // chunk list), which are kept hollow: the same kind of value, empty. What
  // the member table reads.
  Members,
};

// Parses manifest text. nullopt: the text is not JSON (syntax, repeated key,
// trailing bytes). Errors: OutOfMemory; UnsupportedBinaryManifest when the
// root holds "posix_mode_recorded" and the text was not rebuilt from a binary
// manifest, or the value is not false.
Result<std::optional<Manifest>> parseManifestJson(BudgetAllocator* budget, std::string_view text, bool rebuilt,
                                                  ManifestParts parts = ManifestParts::All);

// The string member `key` of `object` (an empty string included);
// ExpectedString when absent or of another type.
Result<std::string_view> getManifestString(const JsonValue& object, std::string_view key);

// The unsigned member `key` of `object`: a non-negative integer, or an
// integer literal kept as text that fits in u64. ExpectedInteger otherwise.
Result<uint64_t> getManifestUnsigned(const JsonValue& object, std::string_view key);
// The same rule for a value already in hand.
std::optional<uint64_t> readManifestUnsigned(const JsonValue& value);

// Validates every element of the "files" array before member paths are
// trusted: object, safe unique path, known type, the file-parent rule
// (MemberParents), link target and mode rules, the name-byte limit, then the
// link rules over all of them.
Status parseMemberEntry(BudgetAllocator* budget, std::span<const JsonValue> entries);

// The manifest's "files" array after parseMemberEntry accepted it:
// MissingFiles, InvalidFiles, or its errors.
Result<std::span<const JsonValue>> validatedFiles(BudgetAllocator* budget, const JsonValue& root);

// Members for entry limits: the "files" elements plus the solid counts.
uint64_t countManifestMembers(const JsonValue& root);

// How the manifest profiled last records its entries (process-wide).
struct ManifestProfile {
  bool entryRepresentation3 = false;
  bool metadataProfileContent = false;
  bool posixModesNotRecorded = false;
};
extern ManifestProfile ManifestProfileFlags;

// Sets all three flags from `root`; cannot fail.
void loadManifestProfile(const JsonValue& root);

// Saves the flags and puts them back when dropped, for the readers that must
// leave them as they found them.
class SavedManifestProfileFlags {
 public:
  SavedManifestProfileFlags() : saved_(ManifestProfileFlags) {}
  ~SavedManifestProfileFlags() { ManifestProfileFlags = saved_; }
  SavedManifestProfileFlags(const SavedManifestProfileFlags&) = delete;
  SavedManifestProfileFlags& operator=(const SavedManifestProfileFlags&) = delete;

 private:
  ManifestProfile saved_;
};

}  // namespace vex
