/*
 * Encodes and recognises the trailer that ends an archive and locates its manifest. encodeTrailer
 * picks the smallest digest form whose length field holds the manifest's size, then lays out the
 * length, the digest prefix and the terminator. recognizeTrailer walks the forms in a fixed order
 * and takes the first whose terminator ends the tail and whose length fits after the header. It
 * then reads the fields back from the file's end and checks that the manifest lies between header
 * and trailer.
 */
#include "container/archive_format.h"

#include <cstring>

#include "core/sha256.h"

namespace vex {
namespace {

// Bytes are written least significant first, and only the low `bytes` bytes of value are stored,
// so 300 over 4 bytes becomes 2C 01 00 00.
void storeLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t loadLittleEndian(std::string_view bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

}  // namespace

size_t trailerBytes(TrailerForm form) {
  switch (form) {
    case TrailerForm::ShortDigest: return 18;
    case TrailerForm::MediumDigest: return 22;
    case TrailerForm::LongDigest: return 32;
    case TrailerForm::LegacyShort: return 2;
    case TrailerForm::LegacyMedium: return 6;
    case TrailerForm::LegacyMediumLong: return 8;
    case TrailerForm::LegacyLong: return 16;
  }
  // Reached only for a value outside the enumeration.
  return 0;
}

bool trailerHasDigest(TrailerForm form) {
  return form == TrailerForm::ShortDigest || form == TrailerForm::MediumDigest || form == TrailerForm::LongDigest;
}

EncodedTrailer encodeTrailer(std::string_view manifest) {
  uint8_t digest[kSha256Bytes];
  sha256Digest(manifest, digest);
  uint64_t length = manifest.size();
  EncodedTrailer trailer{};
  size_t lengthBytes;
  std::string_view terminator;
  // For example, a 300-byte manifest takes the 4-byte length, 16 digest bytes and a 2-byte
  // terminator, 22 bytes in all, as trailerLengthFor gives.
  if (length < 256) {
    lengthBytes = 1, terminator = "\x1c";
  } else if (length < (uint64_t{1} << 32)) {
    lengthBytes = 4, terminator = "V$";
  } else {
    lengthBytes = 8, terminator = "VEX0SUM$";
  }
  storeLittleEndian(trailer.bytes, length, lengthBytes);
  // Only the first kTrailerDigestBytes of the SHA-256 are kept.
  std::memcpy(trailer.bytes + lengthBytes, digest, kTrailerDigestBytes);
  std::memcpy(trailer.bytes + lengthBytes + kTrailerDigestBytes, terminator.data(), terminator.size());
  trailer.length = lengthBytes + kTrailerDigestBytes + terminator.size();
  return trailer;
}

Status writeTrailer(const SystemIo& io, int fd, std::string_view manifest) {
  EncodedTrailer trailer = encodeTrailer(manifest);
  return io.writeAll(fd, trailer.view());
}

Result<TrailerLocation> recognizeTrailer(std::string_view tail, uint64_t fileSize) {
  // In the order they are tested: where terminators overlap, the first form
  // whose terminator ends the file and whose length fits after the header wins.
  struct FormRule {
    std::string_view terminator;
    TrailerForm form;
    size_t lengthBytes;
  };
  static constexpr FormRule kRules[] = {
      {"\x1c", TrailerForm::ShortDigest, 1},     {"\x1f", TrailerForm::LegacyShort, 1},
      {"V$", TrailerForm::MediumDigest, 4},      {"V!", TrailerForm::LegacyMedium, 4},
      {"VEX!", TrailerForm::LegacyMediumLong, 4}, {"VEX0SUM$", TrailerForm::LongDigest, 8},
      {"VEX0END!", TrailerForm::LegacyLong, 8},
  };
  // Needs a fileSize of at least 8, which the contract's minimum of 10 ensures.
  const uint64_t afterHeader = fileSize - kArchiveHeaderBytes;
  const size_t n = tail.size();
  for (const FormRule& rule : kRules) {
    const size_t trailerLength = trailerBytes(rule.form);
    // With a tail of min(fileSize - 8, 32) bytes, this check also guarantees that the tail holds
    // the whole trailer read below.
    if (afterHeader < trailerLength || !tail.ends_with(rule.terminator)) continue;
    // Fields are addressed back from the end of the file: the length first,
    // then the digest when the form has one.
    TrailerLocation location;
    Trailer& trailer = location.trailer;
    trailer.form = rule.form;
    trailer.manifestLength = loadLittleEndian(tail, n - trailerLength, rule.lengthBytes);
    if (trailerHasDigest(rule.form)) {
      std::memcpy(trailer.digestPrefix, tail.data() + (n - trailerLength + rule.lengthBytes), kTrailerDigestBytes);
    }
    const uint64_t length = trailer.manifestLength;
    if (length > fileSize - trailerLength) return ErrorCode::BadManifestLength;
    location.manifestStart = fileSize - trailerLength - length;
    // For example, a 100-byte file with an 18-byte trailer and a length of 80 would start the
    // manifest at 2, inside the header.
    if (location.manifestStart < kArchiveHeaderBytes) return ErrorCode::BadManifestLength;
    if (length > kMaxManifestBytes) return ErrorCode::ManifestTooLarge;
    return location;
  }
  return ErrorCode::BadFooter;
}

}  // namespace vex
