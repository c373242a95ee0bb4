// Feeds the delimited-text representation to its decoder: "CVF1" frames,
// whole "VCV1", "VCV2" and "VCV3" containers, whose rebuilt "VSOL2" stream
// must then verify alike on both reading roads, and tables through the
// encoder, whose container must decode back to exactly the stream it
// measured.
//
// Input: one selector byte, then
//   'F': a "CVF1" frame, decoded within 1 MiB of text;
//   'T': a dialect byte (its value modulo the number of dialects), then up
//        to eight tables separated by NUL bytes, packed as one group;
//   anything else: a container, rebuilt within 8 MiB.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"
#include "decode/delimited_decode.h"
#include "memory_sources.h"
#include "solid/delimited_transform.h"
#include "solid_roads.h"
#include "structured_target.h"

namespace {

using namespace vex;

void roundTrip(BudgetAllocator& budget, std::string_view input) {
  if (input.empty()) return;
  const std::span<const DelimitedDialectChoice> dialects = delimitedDialects();
  const DelimitedDialectChoice& choice = dialects[static_cast<uint8_t>(input[0]) % dialects.size()];
  input.remove_prefix(1);
  fuzzing::MemoryFiles files;
  std::vector<std::string> paths;
  for (size_t i = 0; i < 8 && !input.empty(); ++i) {
    const size_t end = input.find('\0');
    paths.push_back("t" + std::to_string(i) + std::string(choice.endings.front()));
    files.put(paths.back(), input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  const std::vector<SourceEntry> entries = fuzzing::memorySources(files, paths);
  Result<std::optional<StructuredContainerBuild>> built =
      buildStructuredDelimitedStream(&budget, files.io(), entries, MetadataProfile::Exact, choice.dialect);
  if (!built) __builtin_trap();  // the tables are in memory: nothing can fail but a fault
  if (!built->has_value()) return;
  const StructuredContainerBuild& build = **built;
  Result<BudgetBuffer> stream = decodeStructuredDelimitedStream(&budget, build.container.view(), StreamBound{~0ull});
  if (!stream || stream->size() != build.entriesLength) __builtin_trap();
  uint8_t digest[kSha256Bytes];
  sha256Digest(stream->view(), digest);
  if (!std::equal(std::begin(digest), std::end(digest), std::begin(build.entriesDigest))) __builtin_trap();
  if (!fuzzing::verifyRebuiltEntries(stream->view())) __builtin_trap();
  // Every table comes back with its bytes, in member order.
  size_t at = 0;
  for (const std::string& path : paths) {
    at = stream->view().find(*files.find(path), at);
    if (at == std::string_view::npos) __builtin_trap();
  }
  if (files.openCount() != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::StructuredTarget target{decodeCvf1Frame, decodeStructuredDelimitedStream, roundTrip};
  return fuzzing::runStructuredTarget(target, data, size);
}
