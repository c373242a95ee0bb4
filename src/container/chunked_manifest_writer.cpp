/*
 * Encodes a chunked archive's binary manifest into one budget-charged buffer. The layout is the
 * "VM" magic, a flags varint, the header varints, every entry, then the chunk table.
 * encodeChunkedBinaryManifest settles the flags before writing anything, and appendChunkTable
 * reads them back to choose each record's layout, so the header always describes the table that
 * follows. FirstChunkByDigest is a short-lived hash set over the chunk span, built once to pick
 * the flags and again while writing the table. Each entry's mtime is encoded against the previous
 * entry's, so the order of entries matters.
 */
#include "container/chunked_manifest_writer.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "container/binary_manifest.h"
#include "core/varint.h"

namespace vex {
namespace {

constexpr size_t kInitialCapacity = 131;
constexpr uint8_t kKindDirectory = 0;
constexpr uint8_t kKindFile = 1;
constexpr uint8_t kKindSymlink = 3;

// The raw digest bytes, written as they are when a chunk's digest is not replaced by a reference.
std::string_view digestKey(const ChunkRecord& chunk) {
  return std::string_view(reinterpret_cast<const char*>(chunk.digest), sizeof(chunk.digest));
}

// Digest to the id of the first chunk that had it: open addressing over the
// chunk table itself, slots holding id + 1 (0 is empty), charged to the budget.
class FirstChunkByDigest {
 public:
  FirstChunkByDigest(BudgetAllocator* budget, std::span<const ChunkRecord> chunks) : chunks_(chunks), slots_(budget) {}

  // Capacity is the smallest power of two, at least 16, that is at least twice the chunk count: 5
  // chunks give 16, while 20 chunks give 64, since 16 and 32 are below 40. The mask in findOrAdd
  // needs the power of two, and a table at most half full always has an empty slot to end a probe.
  // This must run before findOrAdd.
  Status prepare() {
    size_t capacity = 16;
    while (capacity < 2 * chunks_.size()) capacity *= 2;
    VEX_TRY(slots_.reserve(capacity));
    for (size_t i = 0; i < capacity; ++i) VEX_TRY(slots_.push(0));
    return {};
  }

  // The id of an earlier chunk with the same digest; otherwise records this
  // chunk and gives none.
  std::optional<uint64_t> findOrAdd(const ChunkRecord& chunk) {
    size_t mask = slots_.size() - 1;
    uint64_t hash;
    // The first eight digest bytes, in native byte order, pick the starting slot.
    std::memcpy(&hash, chunk.digest, sizeof(hash));  // digests are already uniform
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      uint64_t held = slots_[slot];
      if (held == 0) {
        slots_[slot] = chunk.id + 1;
        return std::nullopt;
      }
      // A slot holds a chunk id plus one and is read back as a position in chunks_, so this relies
      // on each chunk's id being its position in the span. An equal digest returns the earlier id;
      // a different one moves on to the next slot.
      if (std::memcmp(chunks_[held - 1].digest, chunk.digest, sizeof(chunk.digest)) == 0) return held - 1;
    }
  }

 private:
  std::span<const ChunkRecord> chunks_;
  BudgetArray<uint64_t> slots_;
};

// Any other mode fails the whole encode with UnsupportedChunkMode.
Result<uint8_t> chunkKindByte(std::string_view mode) {
  if (mode == kModeRaw) return static_cast<uint8_t>(ChunkKind::Raw);
  if (mode == kModeZstdFrame) return static_cast<uint8_t>(ChunkKind::ZstdFrame);
  if (mode == kModeCdcDup) return static_cast<uint8_t>(ChunkKind::CdcDup);
  if (mode == kModeRefPatchBasic) return static_cast<uint8_t>(ChunkKind::RefPatchBasic);
  if (mode == kModeRefDeltaBasic) return static_cast<uint8_t>(ChunkKind::RefDeltaBasic);
  return ErrorCode::UnsupportedChunkMode;
}

// Bit 5 when any chunk is a duplicate; else bit 2 when two chunks share a digest.
Result<uint64_t> chunkTableFlags(BudgetAllocator* budget, std::span<const ChunkRecord> chunks) {
  // A duplicate chunk anywhere selects compact duplicates and skips the digest scan, so this
  // function never sets both chunk flags.
  for (const ChunkRecord& chunk : chunks) {
    if (chunk.mode == kModeCdcDup) return manifest_flags::kChunkCompactDuplicates;
  }
  FirstChunkByDigest seen(budget, chunks);
  VEX_TRY(seen.prepare());
  for (const ChunkRecord& chunk : chunks) {
    // One repeated digest is enough to turn on digest references.
    if (seen.findOrAdd(chunk)) return manifest_flags::kChunkDigestReferences;
  }
  return uint64_t{0};
}

// mtimeBase becomes each entry's raw mtime, so the next entry is encoded relative to this one.
Status appendEntry(BudgetBuffer& out, const ChunkedPayload& payload, const PackedEntry& entry, uint64_t& mtimeBase) {
  VEX_TRY(out.append(std::string_view(reinterpret_cast<const char*>(&entry.kind), 1)));
  VEX_TRY(appendUtf8LengthPrefixed(out, entry.path));
  VEX_TRY(appendVarint(out, entry.mode));
  MtimeEncoding mtime = chooseMtimeEncoding(entry.mtimeNs, mtimeBase);
  mtimeBase = entry.mtimeNs;
  VEX_TRY(appendVarint(out, mtime.mode));
  // The stored value follows only for mtime modes 2 and up.
  if (mtime.mode >= 2) VEX_TRY(appendVarint(out, mtime.stored));
  switch (entry.kind) {
    case kKindDirectory: return {};
    case kKindFile:
      VEX_TRY(appendVarint(out, entry.size));
      VEX_TRY(appendVarint(out, entry.chunkIdCount));
      for (uint64_t id : payload.chunkIdsOf(entry)) VEX_TRY(appendVarint(out, id));
      return {};
    case kKindSymlink: return appendUtf8LengthPrefixed(out, entry.linkTarget);
    default: return ErrorCode::UnsupportedSourceEntry;
  }
}

// With compact duplicates, a CdcDup record is its kind byte and basis id only. Every other record
// holds raw size, stored size and offset. Under digest references it then holds a varint: 0
// followed by the literal digest, or an earlier id plus one in place of the digest. The basis id
// comes last. Example: chunks 0, 1, 2 where chunk 2 repeats chunk 0's digest write 0 and a digest,
// 0 and a digest, then 1 with no digest.
Status appendChunkTable(BudgetAllocator* budget, BudgetBuffer& out, std::span<const ChunkRecord> chunks,
                        uint64_t flags) {
  VEX_TRY(appendVarint(out, chunks.size()));
  bool compactDuplicates = flags & manifest_flags::kChunkCompactDuplicates;
  bool digestReferences = flags & manifest_flags::kChunkDigestReferences;
  FirstChunkByDigest firstWithDigest(budget, chunks);
  // The table is filled only when digest references are on; without them findOrAdd is never
  // called.
  if (digestReferences) VEX_TRY(firstWithDigest.prepare());
  for (const ChunkRecord& chunk : chunks) {
    uint8_t kind = VEX_TRY(chunkKindByte(chunk.mode));
    VEX_TRY(out.append(std::string_view(reinterpret_cast<const char*>(&kind), 1)));
    // Relies on the ChunkKind order: CdcDup and every kind after it refer to a basis chunk.
    bool needsBasis = kind >= static_cast<uint8_t>(ChunkKind::CdcDup);
    if (needsBasis && !chunk.hasBasis) return ErrorCode::MissingBasisChunk;
    if (compactDuplicates && kind == static_cast<uint8_t>(ChunkKind::CdcDup)) {
      VEX_TRY(appendVarint(out, chunk.basisId));
      continue;
    }
    VEX_TRY(appendVarint(out, chunk.rawSize));
    VEX_TRY(appendVarint(out, chunk.storedSize));
    VEX_TRY(appendVarint(out, chunk.offset));
    bool literal = true;
    if (digestReferences) {
      std::optional<uint64_t> earlier = firstWithDigest.findOrAdd(chunk);
      literal = !earlier;
      VEX_TRY(appendVarint(out, earlier ? *earlier + 1 : 0));
    }
    if (literal) VEX_TRY(out.append(digestKey(chunk)));
    if (needsBasis) VEX_TRY(appendVarint(out, chunk.basisId));
  }
  return {};
}

// True when the timestamp is under one second, so its whole-second part is zero.
bool isZeroBelowSeconds(uint64_t mtimeNs) { return mtimeNs < kNanosecondsPerSecond; }

}  // namespace

// Entries must all record a mode or all not; without recorded modes every mode must also be 0. An
// empty set adds no flags.
Result<uint64_t> entryModePresenceFlags(std::span<const PackedEntry> entries) {
  if (entries.empty()) return uint64_t{0};
  uint8_t first = entries[0].modePresent;
  for (const PackedEntry& entry : entries) {
    if (entry.modePresent != first) return ErrorCode::InvalidSourceModePresence;
    if (!first && entry.mode != 0) return ErrorCode::InvalidSourceModePresence;
  }
  return first ? uint64_t{0} : manifest_flags::kEntryRepresentation3 | manifest_flags::kModesNotRecorded;
}

bool needsEntryRepresentation3(std::span<const PackedEntry> entries, MetadataProfile profile) {
  for (const PackedEntry& entry : entries) {
    if (entry.kind == kKindSymlink) return true;
  }
  // Under the content profile only a symbolic link, checked above, calls for representation 3.
  for (const PackedEntry& entry : entries) {
    if (profile == MetadataProfile::Exact && (entry.mode == 0 || entry.mtimeNs == 0)) return true;
    if (profile == MetadataProfile::Seconds && (entry.mode == 0 || isZeroBelowSeconds(entry.mtimeNs))) return true;
  }
  return false;
}

Result<BudgetBuffer> encodeChunkedBinaryManifest(BudgetAllocator* budget, uint64_t chunkSize, uint64_t rawBytes,
                                                 const ChunkedPayload& payload) {
  std::span<const PackedEntry> entries(payload.entries.data(), payload.entries.size());
  std::span<const ChunkRecord> chunks(payload.chunks.data(), payload.chunks.size());
  BudgetBuffer out(budget);
  VEX_TRY(out.reserve(kInitialCapacity));
  VEX_TRY(out.append("VM"));

  uint64_t flags = manifest_flags::kNoNames | manifest_flags::kChunkMtimeModes | VEX_TRY(chunkTableFlags(budget, chunks));
  // This writer always checks against the exact profile.
  if (needsEntryRepresentation3(entries, MetadataProfile::Exact)) flags |= manifest_flags::kEntryRepresentation3;
  flags |= VEX_TRY(entryModePresenceFlags(entries));
  VEX_TRY(appendVarint(out, flags));
  VEX_TRY(appendVarint(out, 0));  // storage kind: chunked
  VEX_TRY(appendVarint(out, chunkSize));
  VEX_TRY(appendVarint(out, rawBytes));
  VEX_TRY(appendVarint(out, entries.size()));
  // The first entry's mtime is encoded against 0.
  uint64_t mtimeBase = 0;
  for (const PackedEntry& entry : entries) VEX_TRY(appendEntry(out, payload, entry, mtimeBase));
  VEX_TRY(appendChunkTable(budget, out, chunks, flags));
  VEX_TRY(out.shrinkToFit());
  return out;
}

}  // namespace vex
