#pragma once
// Feeding the fixed parts of a "VSOL2" stream to a StreamDigest without
// writing the stream: what a builder does for the plain stream its
// container stands for, and what a writer does alongside the bytes it writes.
#include <cstdint>

#include "container/metadata_profile.h"
#include "core/result.h"
#include "decode/stream_digest.h"
#include "pipeline/source_entry.h"

namespace vex {

// The header of one entry as "VSOL2" holds it: the kind byte, the
// length-prefixed member path, the mode and the mtime after the profile. The
// caller feeds the rest (a file's size and bytes, a link's target). Overflow.
Status digestSolidEntryHeader(StreamDigest& digest, const SourceEntry& entry, MetadataProfile profile);

}  // namespace vex
