/*
 * Decodes a manifest's chunk table into one spool file. decodeChunk first totals the raw sizes of
 * the non-duplicate chunks and reserves that plus slack on the spool side. It then creates the
 * spool, loads and indexes the base64 zstd dictionaries, opens the archive and sizes a range table
 * for every chunk. For each chunk in id order, ChunkTableDecode reads the stored bytes, turns them
 * into raw bytes by the chunk's mode, checks their size and SHA-256, appends them to the spool and
 * records their range. Patch, delta and duplicate chunks reach earlier chunks through that range
 * table, reading them back from the spool.
 */
#include "decode/chunk_decode.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "codec/codec_decode.h"
#include "codec/zstd_api.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "core/sha256.h"
#include "core/system_fd.h"
#include "decode/base64.h"
#include "decode/chunk_streams.h"
#include "decode/digest_text.h"
#include "decode/stored_payload.h"

namespace vex {
namespace {

// Added to the raw total when reserving spool space.
constexpr uint64_t kSpoolSlack = 1048576;

// Locates one dictionary inside ChunkDictionaries::bytes.
struct DictionaryEntry {
  uint64_t id;
  uint64_t offset;
  uint64_t length;
};

// The manifest's zstd dictionaries, decoded back to back into one buffer.
struct ChunkDictionaries {
  BudgetBuffer bytes;
  // loadChunkDictionaries sizes this to one record per list element before any is added, so count
  // never runs past it.
  BudgetBuffer entries;  // DictionaryEntry records in manifest order
  size_t count = 0;

  std::span<DictionaryEntry> table() { return {reinterpret_cast<DictionaryEntry*>(entries.data()), count}; }
  std::span<const DictionaryEntry> table() const {
    return {reinterpret_cast<const DictionaryEntry*>(entries.data()), count};
  }

  // Orders the entries by id, those of one id in manifest order, so that a
  // lookup is a binary search.
  void index() {
    // A stable sort keeps manifest order among equal ids, so find returns the one listed first:
    // ids [5, 2, 5] become [2, 5 (first), 5 (second)].
    std::stable_sort(table().begin(), table().end(),
                     [](const DictionaryEntry& a, const DictionaryEntry& b) { return a.id < b.id; });
  }

  // The first dictionary with this id (after index()).
  std::optional<std::string_view> find(uint64_t id) const {
    auto it = std::lower_bound(table().begin(), table().end(), id,
                               [](const DictionaryEntry& entry, uint64_t wanted) { return entry.id < wanted; });
    if (it == table().end() || it->id != id) return std::nullopt;
    return bytes.view().substr(it->offset, it->length);
  }
};

// The dictionary is decoded and checked against its declared size and digest before its id is read
// and its bytes are appended.
Status addDictionary(ChunkDictionaries& dictionaries, const JsonValue& element) {
  if (!element.isObject()) return ErrorCode::ExpectedObject;
  const std::string_view text = VEX_TRY(getManifestString(element, "bytes_b64"));
  BudgetBuffer decoded = VEX_TRY(decodeBase64Strict(dictionaries.bytes.budget(), text));
  const uint64_t size = VEX_TRY(getManifestUnsigned(element, "size"));
  if (size != decoded.size()) return ErrorCode::DictionarySizeMismatch;
  const std::string_view digest = VEX_TRY(getManifestString(element, "sha256"));
  if (!sha256TextMatches(digest, decoded.view())) return ErrorCode::DictionaryDigestMismatch;
  const uint64_t id = VEX_TRY(getManifestUnsigned(element, "id"));
  // The offset is the buffer's length before the append; dictionaries of 100 and 40 bytes land at
  // offsets 0 and 100.
  DictionaryEntry entry{id, dictionaries.bytes.size(), decoded.size()};
  VEX_TRY(dictionaries.bytes.append(decoded.view()));
  std::memcpy(dictionaries.entries.data() + dictionaries.count * sizeof(entry), &entry, sizeof(entry));
  ++dictionaries.count;
  return {};
}

Result<ChunkDictionaries> loadChunkDictionaries(BudgetAllocator* budget, const JsonValue& root) {
  ChunkDictionaries dictionaries{BudgetBuffer(budget), BudgetBuffer(budget)};
  const JsonValue* list = root.find("dictionaries");
  // Without a "dictionaries" key the table is empty, so any ZSTD_DICT_FRAME chunk later fails with
  // MissingDictionary.
  if (list == nullptr) return dictionaries;
  if (!list->isArray()) return ErrorCode::InvalidDictionaries;
  VEX_TRY(dictionaries.entries.resize(list->items().size() * sizeof(DictionaryEntry)));
  for (const JsonValue& element : list->items()) VEX_TRY(addDictionary(dictionaries, element));
  // find relies on this sort, so it must come after every entry is added.
  dictionaries.index();
  return dictionaries;
}

// What one pass over the chunk table holds besides the chunk in hand.
struct ChunkTableDecode {
  BudgetAllocator* budget;
  const SystemIo& io;
  int archiveFd;
  uint64_t payloadEnd;
  const ChunkDictionaries& dictionaries;
  SpooledPayload& payload;
  std::span<const JsonValue> chunks;

  // Because ids must equal positions, the number of written ranges is also the id of the chunk in
  // hand.
  std::span<const ChunkRange> written() const { return payload.ranges(); }

  Result<BudgetBuffer> basisFor(const JsonValue& chunk, uint64_t id) const {
    const uint64_t basisId = VEX_TRY(getManifestUnsigned(chunk, "basis_chunk_id"));
    return fetchBasisChunk(budget, io, payload.spool.fd(), written(), basisId, id);
  }

  // The chunk's raw bytes by its mode, never more than rawSize of them.
  Result<BudgetBuffer> rawBytes(const JsonValue& chunk, uint64_t id, std::string_view mode, BudgetBuffer stored,
                                uint64_t rawSize) const {
    // RAW bytes pass through as stored; decodeOne then compares their length with rawSize.
    if (mode == "RAW") return stored;
    if (mode == "ZSTD_FRAME") return decodeZstdFrame(budget, stored.view(), std::nullopt, rawSize);
    if (mode == "ZSTD_DICT_FRAME") {
      const uint64_t dictId = VEX_TRY(getManifestUnsigned(chunk, "dict_id"));
      std::optional<std::string_view> dictionary = dictionaries.find(dictId);
      if (!dictionary) return ErrorCode::MissingDictionary;
      return decodeZstdFrame(budget, stored.view(), dictionary, rawSize);
    }
    if (mode == "CDC_DUP") return basisFor(chunk, id);
    // Both modes store a zstd stream of patch or delta operations, which is decoded, capped at
    // rawSize, before the basis is fetched.
    const bool patch = mode == "REF_PATCH_BASIC";
    if (patch || mode == "REF_DELTA_BASIC") {
      VEX_TRY(isZstdPayloadCodec(chunk));
      BudgetBuffer stream = VEX_TRY(decodeZstdFrame(budget, stored.view(), std::nullopt, rawSize));
      // Dropping the stored bytes here means they are not held alongside the decoded stream and
      // the basis.
      stored.reset();
      BudgetBuffer basis = VEX_TRY(basisFor(chunk, id));
      // A patch overwrites the basis buffer in place, while a delta builds a new buffer against a
      // view of the basis.
      if (patch) return applyPatchStream(std::move(basis), stream.view(), rawSize);
      return applyDeltaStream(budget, basis.view(), stream.view(), rawSize);
    }
    return ErrorCode::UnsupportedChunkMode;
  }

  Status decodeOne(const JsonValue& chunk, uint64_t position, uint64_t& spoolOffset) {
    VEX_TRY(pollCancellation());
    if (!chunk.isObject()) return ErrorCode::ExpectedObject;
    const uint64_t id = VEX_TRY(getManifestUnsigned(chunk, "id"));
    // This makes ids run 0, 1, 2 … with no gaps, which lets a chunk's id index the range table.
    if (id != position) return ErrorCode::NonContiguousChunkIds;
    const std::string_view mode = VEX_TRY(getManifestString(chunk, "mode"));
    const uint64_t rawSize = VEX_TRY(getManifestUnsigned(chunk, "raw_size"));
    if (rawSize > kMaxChunkRawSize) return ErrorCode::MemoryBudgetExceeded;
    // The stored range is checked before the mode, so even an unknown mode
    // is refused for a range outside the payload first.
    BudgetBuffer stored = VEX_TRY(readStoredPayload(budget, io, archiveFd, chunk, payloadEnd));
    if (mode == "CDC_DUP") return addDuplicate(chunk, id, rawSize);
    BudgetBuffer raw = VEX_TRY(rawBytes(chunk, id, mode, std::move(stored), rawSize));
    // This also catches a delta that ended short of the cap.
    if (raw.size() != rawSize) return ErrorCode::ChunkSizeMismatch;
    const std::string_view digest = VEX_TRY(getManifestString(chunk, "raw_sha256"));
    if (!sha256TextMatches(digest, raw.view())) return ErrorCode::ChunkDigestMismatch;
    // Writes go to the spool one after another, and spoolOffset tracks where each one starts:
    // chunks of 10 and 4 bytes get ranges {0,10} and {10,4}, leaving the offset at 14.
    VEX_TRY(namingSpool(io.writeAll(payload.spool.fd(), raw.view())));
    addRange(ChunkRange{spoolOffset, rawSize});
    if (__builtin_add_overflow(spoolOffset, rawSize, &spoolOffset)) return ErrorCode::SpoolBudgetExceeded;
    return {};
  }

  // A duplicate is the very bytes of an earlier chunk, which were verified
  // against their digest text and spooled already: equal lengths and equal
  // digest texts prove it, and it shares the earlier chunk's range, so
  // duplicates cost neither spool space nor reading.
  Status addDuplicate(const JsonValue& chunk, uint64_t id, uint64_t rawSize) {
    // The basis must be an earlier chunk that already has a range; for example, chunk 3 repeating
    // chunk 1, whose range is {10,4}, gets range {10,4} itself.
    const uint64_t basisId = VEX_TRY(getManifestUnsigned(chunk, "basis_chunk_id"));
    if (basisId >= written().size() || basisId >= id) return ErrorCode::BasisChunkUnavailable;
    const ChunkRange basis = written()[basisId];
    if (basis.length != rawSize) return ErrorCode::ChunkSizeMismatch;
    const std::string_view digest = VEX_TRY(getManifestString(chunk, "raw_sha256"));
    // The digest texts are compared as they stand in the manifest, without rehashing the spooled
    // bytes.
    const std::string_view basisDigest = VEX_TRY(getManifestString(chunks[basisId], "raw_sha256"));
    if (digest != basisDigest) return ErrorCode::ChunkDigestMismatch;
    addRange(basis);
    return {};
  }

  // Each successful decodeOne adds exactly one range, so rangeCount equals the next position and
  // never passes the table's count records.
  void addRange(const ChunkRange& range) {
    std::memcpy(payload.rangeTable.data() + payload.rangeCount * sizeof(range), &range, sizeof(range));
    ++payload.rangeCount;
  }
};

// A chunk with no mode, or a mode that is not a string, counts as a non-duplicate in the spool
// total.
bool isDuplicateChunk(const JsonValue& chunk) {
  const JsonValue* mode = chunk.find("mode");
  return mode != nullptr && mode->isString() && mode->text() == "CDC_DUP";
}

// The callback behind ChunkLengths: context is the SpooledPayload, and id must be below its
// rangeCount.
uint64_t spooledChunkLength(const void* context, size_t id) {
  return static_cast<const SpooledPayload*>(context)->ranges()[id].length;
}

}  // namespace

ChunkLengths SpooledPayload::chunkLengths() const { return ChunkLengths{this, rangeCount, spooledChunkLength}; }

void releaseSpooledPayload(SpooledPayload& payload) {
  releaseSpoolFile(payload.spool);
  payload.rangeTable.reset();
  payload.rangeCount = 0;
}

Status isZstdPayloadCodec(const JsonValue& chunk) {
  const JsonValue* codec = chunk.find("payload_codec");
  // A codec that is absent or not a string passes.
  if (codec != nullptr && codec->isString() && codec->text() != "zstd") return ErrorCode::UnsupportedPayloadCodec;
  return {};
}

Result<BudgetBuffer> fetchBasisChunk(BudgetAllocator* budget, const SystemIo& io, int spoolFd,
                                     std::span<const ChunkRange> written, uint64_t basisId, uint64_t chunkId) {
  if (basisId >= written.size() || basisId >= chunkId) return ErrorCode::BasisChunkUnavailable;
  const ChunkRange range = written[basisId];
  BudgetBuffer basis = VEX_TRY(BudgetBuffer::allocate(budget, range.length));
  // A zero-length basis is returned without touching the spool.
  if (range.length == 0) return basis;
  const size_t read = VEX_TRY(io.readAt(spoolFd, basis.data(), basis.size(), range.offset));
  if (read != basis.size()) return ErrorCode::StreamTruncated;
  return basis;
}

Result<SpooledPayload> decodeChunk(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                                   const JsonValue& root, uint64_t payloadEnd) {
  const JsonValue* chunks = root.find("chunks");
  if (chunks == nullptr) return ErrorCode::MissingChunks;
  if (!chunks->isArray()) return ErrorCode::InvalidChunks;
  // Only chunks with bytes of their own are spooled; duplicates share them.
  uint64_t rawTotal = 0;
  // raw_size is read even for duplicates, so a chunk missing it fails before any spool file
  // exists.
  for (const JsonValue& chunk : chunks->items()) {
    if (!chunk.isObject()) return ErrorCode::ExpectedObject;
    const uint64_t rawSize = VEX_TRY(getManifestUnsigned(chunk, "raw_size"));
    if (isDuplicateChunk(chunk)) continue;
    if (__builtin_add_overflow(rawTotal, rawSize, &rawTotal)) return ErrorCode::SpoolBudgetExceeded;
  }
  uint64_t spoolNeed;
  if (__builtin_add_overflow(rawTotal, kSpoolSlack, &spoolNeed)) return ErrorCode::SpoolBudgetExceeded;
  // With a null budget the room check is skipped.
  if (budget != nullptr && spoolNeed > budget->spoolRoom()) return ErrorCode::SpoolBudgetExceeded;

  // From here every way out drops the payload, which deletes the spool file
  // and gives its reservation back.
  SpooledPayload payload;
  payload.spool = VEX_TRY(namingSpool(createSpoolFile(io, "chunk-decoded")));
  VEX_TRY(payload.spool.reserveSpool(budget, spoolNeed));
  ChunkDictionaries dictionaries = VEX_TRY(loadChunkDictionaries(budget, root));
  SystemFd archive(io, VEX_TRY(openArchiveFile(io, archivePath)));
  // The zstd decompression context size is charged to the budget for the whole loop and released
  // when decodeChunk returns.
  const size_t contextEstimate = ZSTD_estimateDCtxSize();
  if (ZSTD_isError(contextEstimate)) return ErrorCode::CodecFailed;
  MemoryReservation contextMemory = VEX_TRY(MemoryReservation::make(budget, contextEstimate));
  const size_t count = chunks->items().size();
  payload.rangeTable = BudgetBuffer(budget);
  VEX_TRY(payload.rangeTable.resize(count * sizeof(ChunkRange)));

  ChunkTableDecode decode{budget, io, archive.get(), payloadEnd, dictionaries, payload, chunks->items()};
  uint64_t spoolOffset = 0;
  for (size_t position = 0; position < count; ++position) {
    VEX_TRY(decode.decodeOne(chunks->items()[position], position, spoolOffset));
  }
  return payload;
}

}  // namespace vex
