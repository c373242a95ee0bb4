#include "container/manifest_codec_choice.h"

#include <optional>

#include "codec/codec_compress.h"
#include "codec/codec_decode.h"
#include "container/archive_format.h"
#include "core/cancel.h"

namespace vex {
namespace {

// The budget could not give the candidate its memory: the candidate drops
// out instead of failing the pack.
bool lackedMemory(ErrorCode error, BudgetAllocator* budget) {
  return error == ErrorCode::MemoryBudgetExceeded ||
         (error == ErrorCode::OutOfMemory && budget != nullptr && budget->exceeded());
}

// One compressed candidate: nothing when it dropped out.
using Candidate = Result<std::optional<BudgetBuffer>>;

// zstd must succeed unless memory was lacking; xz and brotli drop out on any
// failure but a hard OutOfMemory (a Cancelled drop-out surfaces at the next
// checkpoint).
Candidate compressCandidate(BudgetAllocator* budget, std::string_view input, Result<BudgetBuffer> compressed,
                            bool mandatory) {
  if (compressed) {
    // The readers decode at most this much; a larger input could not come back.
    if (input.size() > kDecodeByCodecNameCap || compressed->size() > kMaxManifestBytes) {
      return std::optional<BudgetBuffer>();
    }
    return std::optional<BudgetBuffer>(std::move(compressed).take());
  }
  ErrorCode error = compressed.error();
  if (lackedMemory(error, budget)) return std::optional<BudgetBuffer>();
  if (mandatory || error == ErrorCode::OutOfMemory) return error;
  return std::optional<BudgetBuffer>();
}

// Keeps `challenger` when it is strictly smaller than the best so far.
void keepSmaller(std::optional<ManifestCodecChoice>& best, std::optional<BudgetBuffer>& challenger,
                 std::string_view codec) {
  if (!challenger) return;
  if (!best || challenger->size() < best->bytes.size()) best = ManifestCodecChoice{std::move(*challenger), codec};
  challenger.reset();
}

bool inputFitsDecoding(std::string_view input) { return input.size() <= kDecodeByCodecNameCap; }

}  // namespace

Status checkStoredManifestSize(std::string_view manifest) {
  return manifest.size() > kMaxManifestBytes ? Status(ErrorCode::ManifestTooLarge) : Status();
}

Result<ManifestCodecChoice> chooseBinaryManifestCodec(BudgetAllocator* budget, BudgetBuffer& manifest) {
  std::string_view input = manifest.view();
  VEX_TRY(traceCandidateStart());
  VEX_TRY(traceCandidateStart());
  std::optional<BudgetBuffer> zstd;
  if (inputFitsDecoding(input)) zstd = VEX_TRY(compressCandidate(budget, input, compressZstdOneShot(budget, input, 3), true));
  VEX_TRY(traceCandidateStart());
  std::optional<BudgetBuffer> xz;
  if (inputFitsDecoding(input)) xz = VEX_TRY(compressCandidate(budget, input, compressXzOneShot(budget, input), false));
  VEX_TRY(traceCandidateStart());
  std::optional<BudgetBuffer> brotli;
  if (inputFitsDecoding(input)) {
    brotli = VEX_TRY(compressCandidate(budget, input, compressBrotliOneShot(budget, input), false));
  }

  std::optional<ManifestCodecChoice> best;
  if (checkStoredManifestSize(input)) best = ManifestCodecChoice{std::move(manifest), "vex-binary-v1"};
  keepSmaller(best, zstd, "vex-binary-v1+zstd");
  keepSmaller(best, xz, "vex-binary-v1+xz");
  keepSmaller(best, brotli, "vex-binary-v1+br");
  if (!best) return ErrorCode::ManifestTooLarge;
  manifest.reset();  // a compressed form won, or the manifest moved into the choice
  return std::move(*best);
}

Result<ManifestCodecChoice> chooseJsonManifestCodec(BudgetAllocator* budget, std::string_view json) {
  std::optional<ManifestCodecChoice> best;
  bool readable = inputFitsDecoding(json);
  bool anyCompressed = false;
  auto consider = [&](Result<BudgetBuffer> compressed, bool mandatory, std::string_view codec) -> Status {
    bool made = compressed.ok();
    std::optional<BudgetBuffer> form = VEX_TRY(compressCandidate(budget, json, std::move(compressed), mandatory));
    anyCompressed = anyCompressed || made;
    keepSmaller(best, form, codec);
    return {};
  };
  VEX_TRY(traceCandidateStart());
  if (readable) VEX_TRY(consider(compressZstdOneShot(budget, json, 3), true, "json+zstd"));
  VEX_TRY(traceCandidateStart());
  if (readable) VEX_TRY(consider(compressXzOneShot(budget, json), false, "json+xz"));
  VEX_TRY(traceCandidateStart());
  if (readable) VEX_TRY(consider(compressBrotliOneShot(budget, json), false, "json+br"));
  if (best) return std::move(*best);
  return anyCompressed || !readable ? ErrorCode::ManifestTooLarge : ErrorCode::MemoryBudgetExceeded;
}

}  // namespace vex
