// Writes the seed corpora into subdirectories of the directory given, one
// per target: "archive" for fuzz_archive (binary and JSON manifests of
// several shapes, raw and compressed, alone and inside archives under every
// trailer form), "read" for fuzz_read (hand-made chunked archives with chunks
// of every stored form, patch and delta streams), "members" for fuzz_members
// (manifests under selections, link sets), and those of reader_seeds.h.
#include <brotli/encode.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "container/binary_manifest.h"
#include "reader_seeds.h"

namespace {

using vex::testing::MadeTrailer;
using vex::testing::ManifestBytes;

// Compresses at level 3 and trims the output to the size the call returns.
std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Uses xz preset 6 with a CRC64 check; position advances by the bytes written, and the output is
// cut to it.
std::string xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t position = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
  out.resize(position);
  return out;
}

// Compresses at quality 11 with window 22; length goes in as the buffer's capacity and comes back
// as the compressed size, which the resize then keeps.
std::string brotli(const std::string& data) {
  size_t length = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(length, '\0');
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                        &length, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(length);
  return out;
}

// Builds six binary manifests by hand, adds the decoded text form of each one that decodes, then
// adds three compressed copies of every plain form. If all six decode, that is 12 plain forms and
// 48 seeds in all.
std::vector<std::string> manifests() {
  std::vector<std::string> result;
  ManifestBytes chunkedMtime = ManifestBytes().varint(0x20074).varint(0).varint(4).varint(10).varint(3);
  chunkedMtime.byte(0).text("d").varint(493).varint(0);
  chunkedMtime.byte(1).text("d/f").varint(384).varint(3).varint(1000).varint(10).varint(2).varint(0).varint(1);
  chunkedMtime.byte(3).text("l").varint(511).varint(2).varint(1).text("d/f");
  chunkedMtime.varint(3).byte(0).varint(4).varint(4).varint(8).varint(0).raw(std::string(32, '\x11'));
  chunkedMtime.byte(2).varint(0).byte(4).varint(1).varint(2).varint(100).varint(1).varint(0);
  result.push_back(chunkedMtime.bytes());

  ManifestBytes compact = ManifestBytes().varint(0x18).varint(0).varint(4).varint(3).varint(2).varint(448).varint(420);
  compact.byte(0).varint(0).text("a").varint(0);
  compact.byte(1).varint(1).text("/b").varint(7).varint(384).varint(5).varint(3).varint(1).varint(0).varint(0);
  compact.varint(1).byte(1).varint(3).varint(3).varint(8).raw(std::string(32, '\x22'));
  result.push_back(compact.bytes());

  // The builders that pass an argument start from that text instead of the default one that the
  // others use.
  ManifestBytes plain = ManifestBytes("VM2").varint(0).varint(0).text("src").text("maximum").varint(4).varint(0);
  plain.varint(1).byte(1).text("x").varint(420).varint(7).varint(0).varint(0).varint(0);
  result.push_back(plain.bytes());

  ManifestBytes solidListed = ManifestBytes().varint(0x230D1).varint(12).varint(1).varint(1).varint(0);
  solidListed.varint(0).varint(5).varint(19).raw(std::string(24, '\x33'));
  solidListed.varint(3).varint(493).varint(420).byte(0).varint(0).text("d").varint(0);
  solidListed.byte(1).varint(1).text("/f").varint(6).varint(1000000000).varint(12);
  solidListed.byte(3).varint(1).text("/l").varint(2).text("f");
  result.push_back(solidListed.bytes());

  ManifestBytes single = ManifestBytes("VMAN1").varint(0x1F080).text("report.csv").varint(5).varint(0);
  single.varint(4).varint(7).varint(11).raw(std::string(16, '\x44')).varint(420).varint(0);
  result.push_back(single.bytes());

  ManifestBytes plainSolid = ManifestBytes().varint(0x80).text("s").text("p").varint(9).varint(1).varint(0).varint(0);
  plainSolid.varint(1).varint(4).varint(8).varint(4096).varint(9).varint(9).raw(std::string(32, '\x55'));
  plainSolid.varint(1).byte(1).text("f").varint(420).varint(0).varint(9);
  result.push_back(plainSolid.bytes());

  // The count is taken before the loop because emplace_back grows result; bounding the loop by
  // result.size() would also decode the text forms just added.
  size_t binaries = result.size();
  for (size_t i = 0; i < binaries; ++i) {
    // A manifest that does not decode is skipped without notice and gets no text form.
    vex::Result<vex::BudgetBuffer> text = vex::decodeBinaryManifest(nullptr, result[i]);
    if (text.ok()) result.emplace_back(text->view());
  }
  // Same reason: the bound is fixed first, or every compressed copy would be compressed again
  // without end.
  size_t plainForms = result.size();
  for (size_t i = 0; i < plainForms; ++i) {
    result.push_back(zstd(result[i]));
    result.push_back(xz(result[i]));
    result.push_back(brotli(result[i]));
  }
  return result;
}

using vex::testing::ChunkedArchiveMaker;
using vex::testing::DeltaStream;

// Keeps the low width bytes of value, lowest first, and drops the rest; for example, le(300, 2)
// gives the bytes 0x2c then 0x01.
std::string le(uint64_t value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

// The chunked archives of the read corpus, as (manifest, payload).
std::vector<ChunkedArchiveMaker> chunkedArchives() {
  using vex::testing::wordText;
  std::vector<ChunkedArchiveMaker> made;
  {
    ChunkedArchiveMaker maker;
    // Chunk a appears twice in one file, next to a zstd chunk, and "e" is a file with no chunks.
    uint64_t a = maker.addRaw("hello world");
    uint64_t b = maker.addZstd(wordText(300, 1));
    maker.addDir("d");
    maker.addFile("d/f", {a, b, a});
    maker.addFile("e", {});
    made.push_back(maker);
  }
  {
    ChunkedArchiveMaker maker;
    uint64_t a = maker.addZstd(wordText(400, 2));
    // The duplicate, the patch and the delta all refer back to chunk a.
    uint64_t dup = maker.addDuplicate(a);
    std::string changed = wordText(400, 2);
    changed[10] = '#';
    changed[200] = '#';
    uint64_t patch = maker.addPatch(a, changed);
    std::string basis = wordText(400, 2);
    // The target is built as a string from the same pieces that the delta script below spells out:
    // copy, insert, a run of 'z', then copy again.
    std::string target = basis.substr(0, 100) + "inserted" + std::string(20, 'z') + basis.substr(300);
    DeltaStream delta;
    delta.copy(0, 100).insert("inserted").run('z', 20).copy(300, 100).end();
    uint64_t deltaChunk = maker.addDelta(a, delta.bytes(), target);
    maker.addFile("a", {a, dup});
    maker.addFile("b", {patch, deltaChunk});
    made.push_back(maker);
  }
  {
    ChunkedArchiveMaker maker;
    std::string dictionary = wordText(2000, 3);
    // Dictionary 7 has to be added before the frame that names it.
    maker.addDictionary(7, dictionary);
    uint64_t a = maker.addDictFrame(wordText(500, 3), 7);
    uint64_t b = maker.addZstd(wordText(500, 4), 3, false);
    maker.addFile("x/y/z", {a, b});
    // The directories are added after the file that lies beneath them, so entries do not come
    // parent first.
    maker.addDir("x");
    maker.addDir("x/y");
    made.push_back(maker);
  }
  {
    ChunkedArchiveMaker maker;
    uint64_t a = maker.addRaw("link me");
    maker.addFile("t", {a});
    // These root fields overwrite what the maker wrote; the new file list adds a chain of
    // symlinks, l2 to d/l and d/l to ../t.
    maker.setRootField("entry_representation", "3");
    maker.setRootField("files",
                       "[{\"path\":\"d\",\"type\":\"dir\",\"mode\":448},"
                       "{\"path\":\"d/l\",\"type\":\"symlink\",\"link_target\":\"../t\"},"
                       "{\"path\":\"l2\",\"type\":\"symlink\",\"link_target\":\"d/l\"},"
                       "{\"path\":\"t\",\"type\":\"file\",\"size\":7,\"chunks\":[0],\"mode\":384,"
                       "\"mtime_ns\":1700000000123456789}]");
    made.push_back(maker);
  }
  return made;
}

void writeReadSeeds(const std::function<void(const std::string&)>& write) {
  for (const ChunkedArchiveMaker& maker : chunkedArchives()) {
    const std::string manifest = maker.manifest();
    // Each archive is written three times, once per road letter, each copy holding the 4-byte
    // little-endian manifest length, the manifest and the payload.
    for (const char* road : {"a", "i", "o"}) write(road + le(manifest.size(), 4) + manifest + maker.payload());
  }
  const std::string basis = vex::testing::wordText(256, 5);
  std::string target = basis;
  // The target differs from the basis at byte 3 and at bytes 100 to 104.
  target[3] = '!';
  target.replace(100, 5, "QQQQQ");
  write("p" + le(basis.size(), 2) + le(basis.size(), 2) + basis + vex::testing::makePatchStream(basis, target));
  DeltaStream delta;
  delta.copy(0, 50).insert("abc").run('-', 40).copy(200, 56).end();
  // The second 2-byte field here is 300, not the basis size as in the patch seed above.
  write("d" + le(basis.size(), 2) + le(300, 2) + basis + delta.bytes());
}

void writeMemberSeeds(const std::function<void(const std::string&)>& write) {
  const char* selections[] = {"", "d", "+**/*.txt", "-d\t+*", "x/y\tt"};
  size_t i = 0;
  // The counter i carries over into the next loop; with four chunked archives, the first plain
  // manifest is paired with selection 4.
  for (const ChunkedArchiveMaker& maker : chunkedArchives()) write("m" + std::string(selections[i++ % 5]) + "\n" + maker.manifest());
  for (const std::string& manifest : manifests()) write("m" + std::string(selections[i++ % 5]) + "\n" + manifest);
  const char* linkSets[] = {
      "d/\nd/l>../x\n",     "l>sub/../../x\n",          "a/\na/l1>l2\na/l2>../../x\n", "a>b\nb>a\n",
      "a>.\nl>a/a/..\n",    "d/\na>d\nl>a/../a/x\n",  "c0>c1\nc1>c2\nc2>c1\np>c0/x/..\n",
      "a>b/../b\nb>c/../c\nc>d/../d\nd>x\n", "l>x\nl/y\n",
  };
  // Each link set becomes one whole seed, written after an 'L' byte.
  for (const char* set : linkSets) write(std::string("L") + set);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIRECTORY\n");
    return 2;
  }
  int count = 0;
  std::string directory;
  // One counter runs across every corpus, so seed numbers do not restart in each directory. The
  // lambda captures directory by reference, so it writes wherever directory points when it is
  // called.
  auto write = [&](const std::string& bytes) {
    std::ofstream(directory + "/seed-" + std::to_string(count++), std::ios::binary) << bytes;
  };
  const std::pair<const char*, std::function<void(const std::function<void(const std::string&)>&)>> corpora[] = {
      {"read", writeReadSeeds},
      {"members", writeMemberSeeds},
      {"jsonl", vex::fuzzing::writeJsonlSeeds},
      {"envelope", vex::fuzzing::writeEnvelopeSeeds},
      {"sniffer", vex::fuzzing::writeSnifferSeeds},
      {"command_line", vex::fuzzing::writeCommandLineSeeds},
      {"delimited", vex::fuzzing::writeDelimitedSeeds},
      {"text_source", vex::fuzzing::writeTextSourceSeeds},
      {"solid_verify", vex::fuzzing::writeSolidVerifySeeds},
  };
  for (const auto& [corpus, writeSeeds] : corpora) {
    directory = std::string(argv[1]) + "/" + corpus;
    // The throwing overload is used, so a directory that cannot be created ends the program with
    // an exception.
    std::filesystem::create_directories(directory);
    writeSeeds(write);
  }
  // The archive corpus is written last, outside the table, because it pairs each manifest with an
  // archive around it.
  directory = std::string(argv[1]) + "/archive";
  std::filesystem::create_directories(directory);
  const MadeTrailer trailers[] = {MadeTrailer::Short,        MadeTrailer::Medium,           MadeTrailer::Long,
                                  MadeTrailer::LegacyShort,  MadeTrailer::LegacyMedium,     MadeTrailer::LegacyMediumLong,
                                  MadeTrailer::LegacyLong};
  std::vector<std::string> all = manifests();
  for (size_t i = 0; i < all.size(); ++i) {
    write(all[i]);
    // Trailer forms are cycled by index across all seven.
    MadeTrailer trailer = trailers[i % 7];
    // A manifest of 256 bytes or more that would get a short trailer form gets Medium instead.
    if (all[i].size() >= 256 && (trailer == MadeTrailer::Short || trailer == MadeTrailer::LegacyShort)) {
      trailer = MadeTrailer::Medium;
    }
    write(vex::testing::makeArchive("payload", all[i], trailer));
  }
  // The total counts the seeds of every corpus together.
  std::printf("%d seeds\n", count);
  return 0;
}
