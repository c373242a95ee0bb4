#include "unpack/extract_members.h"

#include <algorithm>
#include <array>

#include "container/manifest_tree.h"
#include "core/member_name_bytes.h"
#include "core/progress_hooks.h"
#include "decode/chunk_decode.h"
#include "decode/decoded_solid_stream.h"
#include "decode/file_chunks.h"
#include "decode/solid_stream_verify.h"
#include "decode/structured_modes.h"
#include "read/verify_jobs.h"
#include "unpack/chunked_extraction.h"
#include "unpack/extraction_context.h"
#include "unpack/solid_extraction.h"
#include "unpack/structured_extraction.h"

namespace vex {
namespace {

// Beyond this many threads the member files, not the decoding, set the pace.
constexpr uint64_t kMaxExtractionThreads = 16;

// The extraction root in the extraction record for as long as the road runs.
class ExtractionRootInUse {
 public:
  explicit ExtractionRootInUse(const ExtractionTarget& target) {
    ActiveExtraction.rootFd = target.fd;
    ActiveExtraction.rootPath.assign(target.path);
  }
  ~ExtractionRootInUse() {
    ActiveExtraction.rootFd = -1;
    ActiveExtraction.rootPath.clear();
  }
  ExtractionRootInUse(const ExtractionRootInUse&) = delete;
  ExtractionRootInUse& operator=(const ExtractionRootInUse&) = delete;
};

// Worker buffers for as many threads as the host offers and the budget's
// memory room allows (at least the main thread's).
struct ThreadBuffers {
  BudgetBuffer block;
  std::array<VerifyBuffers, kMaxExtractionThreads> sets;
  size_t count = 0;
  std::span<const VerifyBuffers> span() const { return {sets.data(), count}; }
};

Result<ThreadBuffers> allocateThreadBuffers(BudgetAllocator& budget, const SystemIo& io, const VerifySizing& sizing) {
  uint64_t threads = std::clamp<uint64_t>(io.cpuCount(), 1, kMaxExtractionThreads);
  threads = std::min<uint64_t>(threads, std::max<uint64_t>(sizing.chunkCount, 1));
  const uint64_t perThread = verifyBufferBytes(sizing);
  while (threads > 1 && threads * perThread > budget.memoryRoom()) --threads;
  ThreadBuffers buffers;
  buffers.count = threads;
  buffers.block = VEX_TRY(allocateVerifyBuffers(budget, sizing, std::span<VerifyBuffers>(buffers.sets.data(), threads)));
  return buffers;
}

void enterMaterialize(uint64_t members) {
  setProgressPhase(ProgressPhase::Materialize);
  setProgressTotals(0, false, members, true);
}

Result<ExtractionCounts> extractChunked(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd, std::string_view rootPath,
                                        bool overwrite, uint64_t members) {
  const JsonValue* chunks = root.find("chunks");
  if (chunks == nullptr) return ErrorCode::MissingChunks;
  if (!chunks->isArray()) return ErrorCode::InvalidChunks;
  std::optional<JobTable> table = VEX_TRY(buildJobTable(budget, *chunks, payloadEnd));
  if (table) {
    // Decoded once, by the workers, straight into the member files; every
    // chunk's digest is checked before its file is published.
    setProgressPhase(ProgressPhase::Verify);
    VEX_TRY(validateFileChunks(&budget, root, table->chunkLengths()));
    enterMaterialize(members);
    ThreadBuffers buffers = VEX_TRY(allocateThreadBuffers(budget, io, table->sizing));
    ChunkSource source{archivePath, std::span<const VerifyJob>(table->jobs.data(), table->jobs.size()), {}};
    ExtractionCounts counts = VEX_TRY(
        extractChunkedMembers(budget, io, root, source, buffers.span(), true, true, rootPath, overwrite));
    counts.chunks = table->jobs.size();
    return counts;
  }

  // Patches, deltas, duplicates and dictionaries need their bases: the whole
  // table is decoded in order into a spool file first.
  SpooledPayload payload = VEX_TRY(decodeChunk(&budget, io, archivePath, root, payloadEnd));
  setProgressPhase(ProgressPhase::Verify);
  VEX_TRY(validateFileChunks(&budget, root, payload.chunkLengths()));
  enterMaterialize(members);
  VerifySizing sizing;
  sizing.chunkCount = payload.rangeCount;
  for (const ChunkRange& range : payload.ranges()) sizing.largestRaw = std::max(sizing.largestRaw, range.length);
  ThreadBuffers buffers = VEX_TRY(allocateThreadBuffers(budget, io, sizing));
  ChunkSource source{payload.spool.path(), {}, payload.ranges()};
  ExtractionCounts counts =
      VEX_TRY(extractChunkedMembers(budget, io, root, source, buffers.span(), false, true, rootPath, overwrite));
  counts.chunks = payload.rangeCount;
  return counts;
}

// The roads of a solid payload, by its descriptor's "mode" (and
// "payload_codec"): a structured container walked from a spool file, or a
// decoded solid stream. Which decoder takes a mode of the decoded-stream
// road is decided below it: streamed into a spool file where a streaming
// decoder takes it (streamSolidFramePayload), else decoded whole in memory
// by the mode's row in decodeSolidPayload's table; a mode without a row
// there is UnsupportedSolidMode.
//
// This is the structured row (spooledStructuredMode) of a payload, or
// nullptr for the decoded-stream road. ExpectedString for a structured mode
// without a string "payload_codec".
Result<const StructuredMode*> spooledStructuredRow(const JsonValue& solid) {
  const std::string_view mode = VEX_TRY(getManifestString(solid, "mode"));
  if (!isStructuredMode(mode)) return nullptr;
  return spooledStructuredMode(mode, VEX_TRY(getManifestString(solid, "payload_codec")));
}

// The container decoded into a spool file of the mode's unpack purpose and
// written in one pass that is also its check: no verification pass first.
Result<ExtractionCounts> extractStructured(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                           const JsonValue& solid, const StructuredMode& row, uint64_t payloadEnd,
                                           std::string_view rootPath, bool overwrite, uint64_t members,
                                           uint64_t entryLimit) {
  const SpooledStream stream = VEX_TRY(row.stream(&budget, io, archivePath, solid, payloadEnd, row.unpackPurpose));
  enterMaterialize(members);
  SolidCursor cursor = VEX_TRY(SolidCursor::open(&budget, io, stream.spool.fd(), 0, stream.decodedLength));
  return extractStructuredStream(budget, io, cursor, solid, *row.format, rootPath, overwrite, entryLimit);
}

// The payload decoded (and held to its size and digest), its structure
// verified against the manifest in a first pass, then its members written in
// a second: a stream that fails any check publishes nothing.
Result<ExtractionCounts> extractDecodedStream(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                              const JsonValue& root, const JsonValue& solid, uint64_t payloadEnd,
                                              std::string_view rootPath, bool overwrite, uint64_t members,
                                              uint64_t entryLimit) {
  DecodedSolidStream stream = VEX_TRY(decodeSolidStream(&budget, io, archivePath, root, payloadEnd));
  setProgressPhase(ProgressPhase::Verify);
  VEX_TRY(verifySolidStreamLayout(&budget, stream.cursor(), root, solid, entryLimit));
  stream.restart();
  enterMaterialize(members);
  return extractSolidStream(budget, io, root, solid, stream.cursor(), rootPath, overwrite, entryLimit);
}

Result<ExtractionCounts> extractSolid(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                      const JsonValue& root, uint64_t payloadEnd, std::string_view rootPath,
                                      bool overwrite, uint64_t members, uint64_t entryLimit) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  if (const StructuredMode* row = VEX_TRY(spooledStructuredRow(*solid))) {
    return extractStructured(budget, io, archivePath, *solid, *row, payloadEnd, rootPath, overwrite, members,
                             entryLimit);
  }
  return extractDecodedStream(budget, io, archivePath, root, *solid, payloadEnd, rootPath, overwrite, members,
                              entryLimit);
}

}  // namespace

Result<ExtractionCounts> extractMembers(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                        const JsonValue& root, uint64_t payloadEnd, std::string_view storage,
                                        const ExtractionTarget& target, bool overwrite, uint64_t entryLimit) {
  ExtractionRootInUse inUse(target);
  MemberNameBytes = 0;
  const uint64_t members = countManifestMembers(root);
  setProgressPhase(ProgressPhase::Decode);
  setProgressTotals(0, false, members, true);
  if (storage == "solid") {
    return extractSolid(budget, io, archivePath, root, payloadEnd, target.path, overwrite, members, entryLimit);
  }
  return extractChunked(budget, io, archivePath, root, payloadEnd, target.path, overwrite, members);
}

}  // namespace vex
