// Writes an archive whose manifest is a zstd frame of a few kilobytes that
// declares no size and decodes to a JSON manifest of MiB mebibytes, almost
// all of it whitespace: what a hostile archive hands the reading commands.
// Usage: make_bomb PATH [MIB]   (default 512)
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "made_archive.h"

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

  const std::string archive = made_archive::containerOf("", manifest);
  if (!made_archive::writeWhole(argv[1], archive)) return 1;
  std::printf("%zu bytes, manifest decodes to %zu MiB\n", archive.size(), mib);
  return 0;
}
