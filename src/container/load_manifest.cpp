#include "container/load_manifest.h"

#include "codec/codec_decode.h"
#include "container/binary_manifest.h"

namespace vex {
namespace {

constexpr std::string_view kXzMagic{"\xFD" "7zXZ\0", 6};

// Binary first, then JSON. nullopt: the bytes are neither.
Result<std::optional<Manifest>> loadUncompressed(BudgetAllocator* budget, std::string_view bytes, ManifestParts parts) {
  Result<BudgetBuffer> rebuilt = decodeBinaryManifest(budget, bytes, parts);
  if (rebuilt.ok()) {
    std::optional<Manifest> parsed = VEX_TRY(parseManifestJson(budget, rebuilt->view(), true, parts));
    if (!parsed) return ErrorCode::UnreadableManifest;
    return parsed;
  }
  if (rebuilt.error() != ErrorCode::NotBinaryManifest) return rebuilt.error();
  return parseManifestJson(budget, bytes, false, parts);
}

// Whether a failure to decode as `codec` ends the loading.
bool decodeFailureIsFinal(std::string_view codec, ErrorCode error) {
  // A signal must end the command as cancelled, not as an unreadable manifest.
  if (error == ErrorCode::OutOfMemory || error == ErrorCode::Cancelled) return true;
  return error == ErrorCode::MemoryBudgetExceeded && codec != "zstd";
}

}  // namespace

Result<Manifest> loadManifest(BudgetAllocator* budget, std::string_view manifest, ManifestParts parts) {
  // Empty bytes are neither encoding, and no decoder would take them.
  if (manifest.empty()) return ErrorCode::UnreadableManifest;
  std::optional<Manifest> direct = VEX_TRY(loadUncompressed(budget, manifest, parts));
  if (direct) return std::move(*direct);

  if (manifest.starts_with(kXzMagic)) {
    BudgetBuffer decoded = VEX_TRY(decodeByCodecName(budget, manifest, "xz"));
    std::optional<Manifest> tree = VEX_TRY(loadUncompressed(budget, decoded.view(), parts));
    if (!tree) return ErrorCode::UnreadableManifest;
    return std::move(*tree);
  }

  for (std::string_view codec : {"zstd", "br", "xz"}) {
    Result<BudgetBuffer> decoded = decodeByCodecName(budget, manifest, codec);
    if (!decoded.ok()) {
      if (decodeFailureIsFinal(codec, decoded.error())) return decoded.error();
      continue;
    }
    std::optional<Manifest> tree = VEX_TRY(loadUncompressed(budget, decoded->view(), parts));
    if (tree) return std::move(*tree);
  }
  return ErrorCode::UnreadableManifest;
}

}  // namespace vex
