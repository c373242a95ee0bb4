#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// Every archive: the 8-byte header, the payload region, the manifest, and a
// trailer at the very end that locates the manifest.
inline constexpr std::string_view kArchiveHeader{"VEX0\r\n\x1a\n", 8};
inline constexpr uint64_t kArchiveHeaderBytes = 8;
// The length of the trailer a writer puts after a manifest of
// `manifestLength` bytes: 18, 22 from 256 bytes, 32 from 4 GiB.
inline constexpr uint64_t trailerLengthFor(uint64_t manifestLength) {
  return manifestLength < 256 ? 18 : manifestLength <= UINT32_MAX ? 22 : 32;
}

// The size of the archive that stores a payload of `payloadLength` bytes and
// a manifest of `manifestLength` bytes: header, payload, manifest, trailer.
inline constexpr uint64_t estimateArchiveSize(uint64_t payloadLength, uint64_t manifestLength) {
  return 8 + payloadLength + manifestLength + trailerLengthFor(manifestLength);
}

// Header plus the shortest (legacy) trailer.
inline constexpr uint64_t kMinArchiveBytes = 10;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 30;
inline constexpr size_t kLongestTrailerBytes = 32;
inline constexpr size_t kTrailerDigestBytes = 16;

enum class TrailerForm : uint8_t {
  ShortDigest,       // 18 bytes: L u8, digest, 0x1C
  MediumDigest,      // 22 bytes: L u32, digest, "V$"
  LongDigest,        // 32 bytes: L u64, digest, "VEX0SUM$"
  LegacyShort,       // 2 bytes: L u8, 0x1F (read only)
  LegacyMedium,      // 6 bytes: L u32, "V!" (read only)
  LegacyMediumLong,  // 8 bytes: L u32, "VEX!" (read only)
  LegacyLong,        // 16 bytes: L u64, "VEX0END!" (read only)
};

size_t trailerBytes(TrailerForm form);
bool trailerHasDigest(TrailerForm form);

struct Trailer {
  uint64_t manifestLength = 0;
  uint8_t digestPrefix[kTrailerDigestBytes] = {};  // first 16 bytes of the manifest's SHA-256
  TrailerForm form = TrailerForm::ShortDigest;
};

// The trailer a writer puts after `manifest`: the smallest digest form that
// holds its length.
struct EncodedTrailer {
  uint8_t bytes[kLongestTrailerBytes];
  size_t length;
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(bytes), length); }
};
EncodedTrailer encodeTrailer(std::string_view manifest);

// Writes the trailer of `manifest` at the file's current position (the
// manifest has just been written there). Write errors come back unchanged.
Status writeTrailer(const SystemIo& io, int fd, std::string_view manifest);

struct TrailerLocation {
  Trailer trailer;
  uint64_t manifestStart = 0;
};

// Recognises the trailer from the last min(fileSize - 8, 32) bytes of a file
// of `fileSize` bytes (at least 10) whose header is valid. BadFooter,
// BadManifestLength or ManifestTooLarge. The digest is not checked here.
Result<TrailerLocation> recognizeTrailer(std::string_view tail, uint64_t fileSize);

}  // namespace vex
