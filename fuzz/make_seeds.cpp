// Writes the seed corpus for fuzz_archive into the directory given: binary
// and JSON manifests of several shapes, raw and compressed, alone and inside
// archives under every trailer form.
#include <brotli/encode.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "archive_maker.h"
#include "container/binary_manifest.h"

namespace {

using vex::testing::MadeTrailer;
using vex::testing::ManifestBytes;

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::string xz(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t position = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
  out.resize(position);
  return out;
}

std::string brotli(const std::string& data) {
  size_t length = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(length, '\0');
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                        &length, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(length);
  return out;
}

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

  size_t binaries = result.size();
  for (size_t i = 0; i < binaries; ++i) {
    vex::Result<vex::BudgetBuffer> text = vex::decodeBinaryManifest(nullptr, result[i]);
    if (text.ok()) result.emplace_back(text->view());
  }
  size_t plainForms = result.size();
  for (size_t i = 0; i < plainForms; ++i) {
    result.push_back(zstd(result[i]));
    result.push_back(xz(result[i]));
    result.push_back(brotli(result[i]));
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIRECTORY\n");
    return 2;
  }
  const std::string directory = argv[1];
  int count = 0;
  auto write = [&](const std::string& bytes) {
    std::ofstream(directory + "/seed-" + std::to_string(count++), std::ios::binary) << bytes;
  };
  const MadeTrailer trailers[] = {MadeTrailer::Short,        MadeTrailer::Medium,           MadeTrailer::Long,
                                  MadeTrailer::LegacyShort,  MadeTrailer::LegacyMedium,     MadeTrailer::LegacyMediumLong,
                                  MadeTrailer::LegacyLong};
  std::vector<std::string> all = manifests();
  for (size_t i = 0; i < all.size(); ++i) {
    write(all[i]);
    MadeTrailer trailer = trailers[i % 7];
    if (all[i].size() >= 256 && (trailer == MadeTrailer::Short || trailer == MadeTrailer::LegacyShort)) {
      trailer = MadeTrailer::Medium;
    }
    write(vex::testing::makeArchive("payload", all[i], trailer));
  }
  std::printf("%d seeds\n", count);
  return 0;
}
