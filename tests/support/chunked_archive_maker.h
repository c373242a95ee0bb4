#pragma once
// Hand-made chunked archives with a JSON manifest and chunks of every stored
// form, and the patch and delta streams they carry, written out by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::testing {

// A zstd frame of `data` (with the content size declared unless asked not
// to), optionally against a dictionary.
std::string zstdCompress(std::string_view data, int level = 3, bool declareSize = true,
                         std::string_view dictionary = {});
// One .xz stream (CRC64 check) and one brotli stream (window 22).
std::string xzCompress(std::string_view data, uint32_t preset = 6);
std::string brotliCompress(std::string_view data, int quality = 11);
std::string base64Encode(std::string_view bytes);

// Deterministic test data: text made of a few words (compressible, not
// trivially), and bytes that no codec shrinks.
std::string wordText(size_t length, uint32_t seed);
std::string noiseBytes(size_t length, uint64_t seed);
std::string sha256Hex(std::string_view data);

// "FPAT1" of `target` against the equal-length `basis`: one record per run of
// differing bytes.
std::string makePatchStream(std::string_view basis, std::string_view target);

// An "FDLT1" stream written operation by operation.
class DeltaStream {
 public:
  DeltaStream() : bytes_("FDLT1") {}
  DeltaStream& insert(std::string_view literal);
  DeltaStream& copy(uint64_t offset, uint64_t count);
  DeltaStream& run(char value, uint64_t count);
  DeltaStream& end();
  DeltaStream& raw(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string leb128(uint64_t value);
// The length as LEB128, then the bytes.
std::string lengthPrefixed(std::string_view bytes);

// Builds the payload and the JSON manifest of a chunked archive. Chunks are
// laid out one after another from offset 8 in the order they are added.
class ChunkedArchiveMaker {
 public:
  uint64_t addRaw(std::string_view bytes);
  uint64_t addZstd(std::string_view bytes, int level = 3, bool declareSize = true);
  // A frame compressed against dictionary `dictId` (added with addDictionary).
  uint64_t addDictFrame(std::string_view bytes, uint64_t dictId);
  uint64_t addDuplicate(uint64_t basis);
  // A same-size patch of chunk `basis` into `bytes`, zstd-compressed.
  uint64_t addPatch(uint64_t basis, std::string_view bytes);
  // A delta chunk whose stream (before compression) is `stream` and whose
  // raw bytes are `bytes`.
  uint64_t addDelta(uint64_t basis, std::string_view stream, std::string_view bytes);
  // Any chunk: mode word, raw bytes (for raw_size and raw_sha256) and the
  // stored bytes as they go into the payload.
  uint64_t addChunk(std::string_view mode, std::string_view raw, std::string_view stored,
                    std::optional<uint64_t> basis = std::nullopt);
  void addDictionary(uint64_t id, std::string_view bytes);

  // A regular file made of these chunks (size: the sum of their raw sizes).
  void addFile(std::string_view path, std::vector<uint64_t> chunks);
  void addDir(std::string_view path);

  // Replaces (or, with nullopt, removes) one member of a chunk object, as
  // JSON text; and the same for the manifest root.
  void setChunkField(uint64_t id, std::string_view key, std::optional<std::string> json);
  void setRootField(std::string_view key, std::optional<std::string> json);

  uint64_t storedOffset(uint64_t id) const { return chunks_[id].offset; }
  const std::string& rawBytes(uint64_t id) const { return chunks_[id].raw; }
  size_t chunkCount() const { return chunks_.size(); }
  uint64_t fileBytes() const { return fileBytes_; }

  std::string manifest() const;
  std::string payload() const { return payload_; }
  // Header, payload, manifest, 32-byte trailer.
  std::string archive() const;
  // Writes the archive and returns its path.
  std::string writeTo(const std::string& path) const;

 private:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Chunk {
    std::string raw;
    uint64_t offset = 0;
    uint64_t storedSize = 0;
    Fields fields;  // key, JSON text, in manifest order
  };
  static void setField(Fields& fields, std::string_view key, std::optional<std::string> json);

  std::vector<Chunk> chunks_;
  std::vector<std::pair<uint64_t, std::string>> dictionaries_;
  std::vector<std::string> files_;  // JSON objects
  std::vector<std::pair<std::string, std::optional<std::string>>> rootOverrides_;
  std::string payload_;
  uint64_t fileBytes_ = 0;
};

}  // namespace vex::testing
