/*
 * Builds small solid archives whose JSON "solid" descriptor is written by hand, together with the
 * decoded inputs they wrap. The payload is one zstd frame at level 19 placed at offset 8. The
 * caller's `described` text is spliced into the descriptor unchecked. The directory helpers share
 * one entry encoding between a "VSOL2" stream and a "VJQ1" container. repeatedLineText packs a
 * large text file into a small frame and reports the stream length it stands for.
 */
#include "support/described_solid_archive.h"

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"

namespace vex::testing {
namespace {

constexpr uint64_t kDirectoryMode = 0755;
constexpr uint64_t kFileMode = 0644;

// The entries both forms share: kind 0, the path, mode and mtime.
std::string directoryEntries(uint64_t count) {
  std::string entries;
  for (uint64_t i = 0; i < count; ++i) {
    // For i=0 the entry is 00, then 02 'd' '0', then ED 03 (0755 is 493), then 01.
    entries += std::string(1, '\0') + lengthPrefixed("d" + std::to_string(i)) + leb128(kDirectoryMode) + leb128(1);
  }
  return entries;
}

}  // namespace

std::string describedSolidArchive(std::string_view mode, std::string_view decoded, std::string_view described) {
  const std::string payload = zstdCompress(decoded, 19);
  // `described` lands just before the solid object closes, so it must begin with a comma. raw_size
  // and raw_sha256 appear only if `described` supplies them.
  const std::string manifest = R"({"files":[],"solid":{"mode":")" + std::string(mode) +
                               R"(","payload_codec":"zstd","solid_stream":"entries-v2","offset":8,"stored_size":)" +
                               std::to_string(payload.size()) + std::string(described) + R"(},"storage":"solid"})";
  return makeArchive(payload, manifest, MadeTrailer::Long);
}

std::string describedStream(std::string_view stream) {
  return R"(,"raw_size":)" + std::to_string(stream.size()) + R"(,"raw_sha256":")" + sha256Hex(stream) + "\"";
}

RepeatedLineText repeatedLineText(uint64_t lineBytes, uint64_t lines) {
  // Piece 0 is the line less its line feed, piece 1 and every value empty:
  // the one column holds `lines` empty values.
  const std::string frame = "JQF1" + leb128(lines) + leb128(2) + lengthPrefixed(std::string(lineBytes - 1, 'x')) +
                            lengthPrefixed("") + lengthPrefixed(std::string(lines - 1, '\n'));
  const std::string path = "big.jsonl";
  const uint64_t size = lineBytes * lines;
  const std::string header = lengthPrefixed(path) + leb128(kFileMode) + leb128(1) + leb128(size);
  RepeatedLineText text;
  // The container holds "VJQ1", a count of 1, a kind byte 2, the file header, and the frame with a
  // length prefix.
  text.container = "VJQ1" + leb128(1) + std::string(1, '\2') + header + lengthPrefixed(frame);
  text.streamLength = std::string("VSOL2").size() + leb128(1).size() + 1 + header.size() + size;
  return text;
}

std::string directoriesStream(uint64_t count) { return "VSOL2" + leb128(count) + directoryEntries(count); }

// The container uses the same entries as the stream and differs only in its magic.
std::string directoriesContainer(uint64_t count) { return "VJQ1" + leb128(count) + directoryEntries(count); }

}  // namespace vex::testing
