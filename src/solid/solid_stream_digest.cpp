/*
 * Feeds the kind byte, varint path length, path, profiled mode and mtime in the order
 * writeEntriesStream writes them, so both digests of one entry header agree.
 */
#include "solid/solid_stream_digest.h"

namespace vex {

Status digestSolidEntryHeader(StreamDigest& digest, const SourceEntry& entry, MetadataProfile profile) {
  const uint8_t kind = static_cast<uint8_t>(entry.kind);
  VEX_TRY(digest.feed(std::string_view(reinterpret_cast<const char*>(&kind), 1)));
  VEX_TRY(digestVarint(digest, entry.memberPath.size()));
  VEX_TRY(digest.feed(entry.memberPath));
  VEX_TRY(digestVarint(digest, profiledMode(kind, entry.mode, profile)));
  return digestVarint(digest, profiledMtime(entry.mtimeNs, profile));
}

}  // namespace vex
