// Writes a solid archive of COUNT empty directories ("many/0000000" ...)
// whose "VSOL2" stream is one zstd frame of a few kilobytes: an archive that
// costs nothing to hand over and makes every reader keep one record per
// member. Usage: make_many_dirs PATH [COUNT]   (default 250000)
#include <openssl/sha.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "made_archive.h"

namespace {

void varint(std::string& out, unsigned long long value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void directory(std::string& stream, const std::string& path) {
  stream += '\0';  // kind: directory
  varint(stream, path.size());
  stream += path;
  varint(stream, 0755);
  varint(stream, 1700000000000000000ULL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_many_dirs PATH [COUNT]\n");
    return 2;
  }
  const unsigned long long count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250000;
  std::string stream = "VSOL2";
  varint(stream, count + 1);
  directory(stream, "many");
  char name[32];
  for (unsigned long long i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "many/%07llu", i);
    directory(stream, name);
  }

  std::string frame(ZSTD_compressBound(stream.size()), '\0');
  const size_t stored = ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 19);
  if (ZSTD_isError(stored)) return 1;
  frame.resize(stored);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  const std::string manifest = R"({"storage":"solid","solid":{"mode":"SOLID_ZSTD_FRAME","offset":8,"stored_size":)" +
                               std::to_string(frame.size()) + R"(,"raw_size":)" + std::to_string(stream.size()) +
                               R"(,"raw_sha256":")" + hex + R"(","solid_stream":"entries-v2","file_count":0,)" +
                               R"("dir_count":)" + std::to_string(count + 1) + "}}";
  const std::string archive = made_archive::containerOf(frame, manifest);
  if (!made_archive::writeWhole(argv[1], archive)) return 1;
  std::printf("%zu bytes, %llu directories\n", archive.size(), count + 1);
  return 0;
}
