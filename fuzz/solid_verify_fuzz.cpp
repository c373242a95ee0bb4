// Feeds decoded solid streams ("VSOL1", "VSOL2", "VS3") and manifests to the
// verification that runs before any member is taken from a solid archive,
// on its in-memory road and on its spool-file road, which must agree.
//
// Input: a two-byte little-endian length and that many bytes of manifest
// JSON (the root object, its "solid" object among its members), then the
// stream. In the manifest, "@sha256" stands for the stream's true digest and
// "@size" for its true length, so that mutated streams still reach their
// layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/failure_detail.h"
#include "core/json_value.h"
#include "core/sha256.h"
#include "solid_roads.h"

namespace {

using namespace vex;

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  std::string manifest(reinterpret_cast<const char*>(data) + 2, length);
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2 + length, size - 2 - length);
  uint8_t digest[kSha256Bytes];
  sha256Digest(stream, digest);
  replaceAll(manifest, "@sha256", fuzzing::hexText(digest, sizeof digest));
  replaceAll(manifest, "@size", std::to_string(stream.size()));

  Result<std::optional<JsonDocument>> parsed = parseJson(manifest);
  if (!parsed || !parsed->has_value()) return 0;
  const JsonValue& root = (*parsed)->root();
  const JsonValue* solid = root.isObject() ? root.find("solid") : nullptr;
  if (solid == nullptr || !solid->isObject()) return 0;
  const SavedManifestProfileFlags saved;
  loadManifestProfile(root);
  (void)fuzzing::verifyOnBothRoads(stream, root, *solid);
  clearFailureDetailForTesting();
  return 0;
}
