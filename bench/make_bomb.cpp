// Writes an archive whose manifest is a zstd frame of a few kilobytes that
// declares no size and decodes to a JSON manifest of MiB mebibytes, almost
// all of it whitespace: what a hostile archive hands the reading commands.
// Usage: make_bomb PATH [MIB]   (default 512)
#include <openssl/sha.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_bomb PATH [MIB]\n");
    return 2;
  }
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const std::string head = R"({"files":[)";
  const std::string tail = R"(],"storage":"chunked"})";
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::string manifest(1 << 20, '\0');
  ZSTD_outBuffer out{manifest.data(), manifest.size(), 0};
  const std::string spaces(1 << 20, ' ');
  auto feed = [&](const std::string& piece, ZSTD_EndDirective end) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    size_t left;
    do left = ZSTD_compressStream2(context, &out, &in, end);
    while (!ZSTD_isError(left) && (in.pos < in.size || (end == ZSTD_e_end && left != 0)));
    if (ZSTD_isError(left)) std::exit(1);
  };
  feed(head, ZSTD_e_continue);
  for (size_t i = 0; i < mib; ++i) feed(spaces, ZSTD_e_continue);
  feed(tail, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  manifest.resize(out.pos);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest);
  std::string archive("VEX0\r\n\x1a\n", 8);
  archive += manifest;
  for (int i = 0; i < 4; ++i) archive += static_cast<char>(manifest.size() >> (8 * i));
  archive.append(reinterpret_cast<const char*>(digest), 16);
  archive += "V$";
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr || std::fwrite(archive.data(), 1, archive.size(), file) != archive.size() ||
      std::fclose(file) != 0) {
    return 1;
  }
  std::printf("%zu bytes, manifest decodes to %zu MiB\n", archive.size(), mib);
  return 0;
}
