/*
 * Supplies zstd, xz and brotli compressors, base64, seeded generators for test data, and encoders
 * for patch and delta streams, plus ChunkedArchiveMaker. The maker keeps each chunk's raw bytes
 * and manifest fields, appends its stored bytes to one payload, and collects dictionaries, file
 * and directory entries, and root overrides. manifest() renders all of these as JSON, and
 * archive() wraps payload and manifest with the Long trailer. Chunk ids are indexes into chunks_,
 * so a basis must be added before any chunk that refers to it; chunks_.at throws otherwise.
 */
#include "support/chunked_archive_maker.h"

#include <brotli/encode.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"

namespace vex::testing {

std::string zstdCompress(std::string_view data, int level, bool declareSize, std::string_view dictionary) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declareSize ? 1 : 0);
  // The dictionary is loaded only when non-empty, so an empty view compresses without one.
  if (!dictionary.empty()) ZSTD_CCtx_loadDictionary(context, dictionary.data(), dictionary.size());
  // ZSTD_compressBound is the worst-case frame size, so a single ZSTD_compress2 call is enough.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t written = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  // The context is freed before the error check, so a failure throws without leaking it.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) throw std::runtime_error("zstd compression failed");
  out.resize(written);
  return out;
}

std::string xzCompress(std::string_view data, uint32_t preset) {
  // lzma_stream_buffer_bound gives the worst case; `position` ends at the bytes written, and the
  // string is cut to that length.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t position = 0;
  lzma_ret ret = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr,
                                         reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                         reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
  if (ret != LZMA_OK) throw std::runtime_error("xz compression failed");
  out.resize(position);
  return out;
}

std::string brotliCompress(std::string_view data, int quality) {
  // `length` goes in as the buffer capacity and comes back as the compressed size; 64 bytes of
  // slack are added to the library's bound.
  size_t length = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(length, '\0');
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &length,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(length);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group yields four characters; a final group of one or two bytes is padded with
  // '='. For example "M" (0x4D) gives group 0x4D0000 and then "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[group >> 18 & 63];
    out += alphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

std::string wordText(size_t length, uint32_t seed) {
  static const char* const words[] = {"archive ", "member ", "chunk ", "verify ", "stream ", "the ", "of ", "and\n"};
  std::string out;
  out.reserve(length + 16);
  uint32_t state = seed;
  while (out.size() < length) {
    // A linear congruential step; bits 16 and up pick one of the eight words, so a seed always
    // gives the same text.
    state = state * 1103515245 + 12345;
    out += words[(state >> 16) % 8];
  }
  // The last word may overshoot by up to 7 characters and is cut here.
  out.resize(length);
  return out;
}

std::string noiseBytes(size_t length, uint64_t seed) {
  std::string out(length, '\0');
  // Multiplying and adding 1 makes seed 0 start from 1 rather than from zero, which the xorshift
  // steps never leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Each output byte is bits 24 to 31 of the state.
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::string sha256Hex(std::string_view data) { return toHex(referenceSha256(data)); }

std::string lengthPrefixed(std::string_view bytes) { return leb128(bytes.size()) + std::string(bytes); }

// The same encoding as ManifestBytes::varint: 128 gives 80 01.
std::string leb128(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

std::string makePatchStream(std::string_view basis, std::string_view target) {
  std::string records;
  uint64_t count = 0;
  uint64_t previousEnd = 0;
  // `basis` is read at the same positions as `target`, so it must be at least as long.
  for (size_t i = 0; i < target.size();) {
    if (target[i] == basis[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < target.size() && target[end] != basis[end]) ++end;
    // A record holds the gap since the previous run's end, the run's length, and the target's
    // bytes. For basis "aaaa" and target "abba", the one record is leb(1) leb(2) "bb", and the
    // stream is "FPAT1" leb(4) leb(1) followed by that record.
    records += leb128(i - previousEnd) + leb128(end - i) + std::string(target.substr(i, end - i));
    ++count;
    previousEnd = end;
    i = end;
  }
  return "FPAT1" + leb128(target.size()) + leb128(count) + records;
}

DeltaStream& DeltaStream::insert(std::string_view literal) {
  // Opcode 0, then the literal's length and the literal itself.
  bytes_ += '\x00';
  bytes_ += leb128(literal.size());
  bytes_ += literal;
  return *this;
}

DeltaStream& DeltaStream::copy(uint64_t offset, uint64_t count) {
  // Opcode 1 with the offset and count as LEB128.
  bytes_ += '\x01';
  bytes_ += leb128(offset) + leb128(count);
  return *this;
}

DeltaStream& DeltaStream::run(char value, uint64_t count) {
  // Opcode 2, the single byte, then the repeat count.
  bytes_ += '\x02';
  bytes_ += value;
  bytes_ += leb128(count);
  return *this;
}

DeltaStream& DeltaStream::end() {
  // A 0xFF byte marks the end of the stream.
  bytes_ += '\xFF';
  return *this;
}

DeltaStream& DeltaStream::raw(std::string_view bytes) {
  // Appends bytes as given, with no opcode or length.
  bytes_ += bytes;
  return *this;
}

void ChunkedArchiveMaker::setField(Fields& fields, std::string_view key, std::optional<std::string> json) {
  // Only the first entry with the key is changed, either replaced or erased. A new key is appended
  // after the existing ones, and nullopt on an absent key does nothing.
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first != key) continue;
    if (json) it->second = *json;
    else fields.erase(it);
    return;
  }
  if (json) fields.emplace_back(std::string(key), *json);
}

uint64_t ChunkedArchiveMaker::addChunk(std::string_view mode, std::string_view raw, std::string_view stored,
                                       std::optional<uint64_t> basis) {
  const uint64_t id = chunks_.size();
  Chunk chunk;
  chunk.raw = std::string(raw);
  // The 8-byte header precedes the payload: a first chunk of 10 stored bytes gets offset 8, and
  // the next gets 18. An empty stored form keeps offset 0 here and writes JSON null.
  chunk.offset = stored.empty() ? 0 : 8 + payload_.size();
  chunk.storedSize = stored.size();
  payload_ += stored;
  chunk.fields = {{"id", std::to_string(id)},
                  {"mode", "\"" + std::string(mode) + "\""},
                  {"offset", stored.empty() ? "null" : std::to_string(chunk.offset)},
                  {"raw_sha256", "\"" + sha256Hex(raw) + "\""},
                  {"raw_size", std::to_string(raw.size())},
                  {"stored_size", std::to_string(stored.size())}};
  // basis_chunk_id follows the six base fields.
  if (basis) chunk.fields.emplace_back("basis_chunk_id", std::to_string(*basis));
  chunks_.push_back(std::move(chunk));
  return id;
}

uint64_t ChunkedArchiveMaker::addRaw(std::string_view bytes) { return addChunk("RAW", bytes, bytes); }

uint64_t ChunkedArchiveMaker::addZstd(std::string_view bytes, int level, bool declareSize) {
  return addChunk("ZSTD_FRAME", bytes, zstdCompress(bytes, level, declareSize));
}

uint64_t ChunkedArchiveMaker::addDictFrame(std::string_view bytes, uint64_t dictId) {
  std::string_view dictionary;
  // The last dictionary with a matching id wins. With no match the frame is compressed without a
  // dictionary, but dict_id is still written.
  for (const auto& [id, dictBytes] : dictionaries_) {
    if (id == dictId) dictionary = dictBytes;
  }
  const uint64_t id = addChunk("ZSTD_DICT_FRAME", bytes, zstdCompress(bytes, 3, true, dictionary));
  setChunkField(id, "dict_id", std::to_string(dictId));
  return id;
}

uint64_t ChunkedArchiveMaker::addDuplicate(uint64_t basis) {
  // No stored bytes, so offset is null and stored_size is 0; the raw bytes are copied from the
  // basis, so raw_size and raw_sha256 match it.
  return addChunk("CDC_DUP", chunks_.at(basis).raw, "", basis);
}

uint64_t ChunkedArchiveMaker::addPatch(uint64_t basis, std::string_view bytes) {
  const uint64_t id =
      addChunk("REF_PATCH_BASIC", bytes, zstdCompress(makePatchStream(chunks_.at(basis).raw, bytes), 9), basis);
  setChunkField(id, "delta_encoding", "\"same-size-patch-v1\"");
  setChunkField(id, "payload_codec", "\"zstd\"");
  setChunkField(id, "payload_zstd_level", "9");
  return id;
}

uint64_t ChunkedArchiveMaker::addDelta(uint64_t basis, std::string_view stream, std::string_view bytes) {
  // The caller's stream is compressed as given and is not checked against `bytes`.
  const uint64_t id = addChunk("REF_DELTA_BASIC", bytes, zstdCompress(stream, 9), basis);
  setChunkField(id, "delta_encoding", "\"copy-insert-run-v1\"");
  setChunkField(id, "payload_codec", "\"zstd\"");
  setChunkField(id, "payload_zstd_level", "9");
  return id;
}

void ChunkedArchiveMaker::addDictionary(uint64_t id, std::string_view bytes) {
  // Duplicate ids are kept, and each is listed in the manifest.
  dictionaries_.emplace_back(id, std::string(bytes));
}

void ChunkedArchiveMaker::addFile(std::string_view path, std::vector<uint64_t> chunks) {
  uint64_t size = 0;
  std::string ids;
  for (uint64_t id : chunks) {
    size += chunks_.at(id).raw.size();
    // Ids are joined with commas. An id that was never added throws from chunks_.at.
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  }
  // Only files add to fileBytes_; directories do not.
  fileBytes_ += size;
  // The path goes in unescaped, so it must hold no quotes or backslashes. Mode 420 is 0644 and 493
  // is 0755 in octal.
  files_.push_back("{\"chunks\":[" + ids + "],\"mode\":420,\"mtime_ns\":0,\"path\":\"" + std::string(path) +
                   "\",\"size\":" + std::to_string(size) + ",\"type\":\"file\"}");
}

void ChunkedArchiveMaker::addDir(std::string_view path) {
  files_.push_back("{\"mode\":493,\"mtime_ns\":0,\"path\":\"" + std::string(path) + "\",\"type\":\"dir\"}");
}

void ChunkedArchiveMaker::setChunkField(uint64_t id, std::string_view key, std::optional<std::string> json) {
  setField(chunks_.at(id).fields, key, std::move(json));
}

void ChunkedArchiveMaker::setRootField(std::string_view key, std::optional<std::string> json) {
  // Overrides are only recorded here and are applied in order by manifest(), so a later override
  // of the same key wins.
  rootOverrides_.emplace_back(std::string(key), std::move(json));
}

std::string ChunkedArchiveMaker::manifest() const {
  Fields root = {{"storage", "\"chunked\""}};
  std::string chunks = "[";
  for (const Chunk& chunk : chunks_) {
    // A size of 1 means only "[" has been written, so no comma is needed yet.
    chunks += chunks.size() == 1 ? "{" : ",{";
    for (size_t i = 0; i < chunk.fields.size(); ++i) {
      chunks += (i == 0 ? "\"" : ",\"") + chunk.fields[i].first + "\":" + chunk.fields[i].second;
    }
    chunks += "}";
  }
  root.emplace_back("chunks", chunks + "]");
  if (!dictionaries_.empty()) {
    std::string list = "[";
    for (const auto& [id, bytes] : dictionaries_) {
      list += (list.size() == 1 ? "" : ",") + std::string("{\"bytes_b64\":\"") + base64Encode(bytes) +
              "\",\"id\":" + std::to_string(id) + ",\"sha256\":\"" + sha256Hex(bytes) +
              "\",\"size\":" + std::to_string(bytes.size()) + "}";
    }
    root.emplace_back("dictionaries", list + "]");
  }
  std::string files = "[";
  for (const std::string& file : files_) files += (files.size() == 1 ? "" : ",") + file;
  root.emplace_back("files", files + "]");
  // Overrides run after the generated keys, so they can replace or remove "chunks", "files" or
  // "storage", or append new keys at the end.
  for (const auto& [key, json] : rootOverrides_) setField(root, key, json);
  std::string text = "{";
  for (size_t i = 0; i < root.size(); ++i) text += (i == 0 ? "\"" : ",\"") + root[i].first + "\":" + root[i].second;
  text += "}";
  noteManifestFixture(text);
  return text;
}

std::string ChunkedArchiveMaker::archive() const { return makeArchive(payload_, manifest(), MadeTrailer::Long); }

std::string ChunkedArchiveMaker::writeTo(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = archive();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that failed to open leaves the stream failed, so the failure shows up at this flush.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace vex::testing
