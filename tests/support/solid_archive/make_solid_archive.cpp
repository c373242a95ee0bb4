// Writes a solid archive of a tree (plain, or structured: JSON lines, delimited
// text, source text), for the benchmark; "mcm" stores the stand-in encoding of the test
// helper:
//   make-solid-archive SOURCE ARCHIVE zstd[:LEVEL]|xz|br|mcm [data|entries|jsonl|csv|source]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/solid_archive/solid_archive_writer.h"

// Fewer than three arguments after the program name, like an unknown codec word, exits with status
// 2; a failed write exits with 1.
int main(int argc, char** argv) {
  using namespace vex;
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: make-solid-archive SOURCE ARCHIVE zstd[:LEVEL]|xz|br|mcm [data|entries|jsonl|csv|source]\n");
    return 2;
  }
  testing::SolidArchiveOptions options;
  const std::string codec = argv[3];
  // rfind at position 0 tests for the prefix "zstd"; the level text starts after five characters,
  // so "zstd:19" gives level 19 and a bare "zstd" keeps the options' default level.
  if (codec.rfind("zstd", 0) == 0) {
    options.codec = SolidFrameCodec::Zstd;
    if (codec.size() > 5) options.zstdLevel = static_cast<uint8_t>(std::atoi(codec.c_str() + 5));
  } else if (codec == "xz") {
    options.codec = SolidFrameCodec::Xz;
  } else if (codec == "br") {
    options.codec = SolidFrameCodec::Brotli;
  } else if (codec == "mcm") {
    // The codec stays at its default here; only the payload bytes change, and storeSolidArchive
    // still derives the frame form from that codec.
    options.standInMcm = true;
  } else {
    std::fprintf(stderr, "unknown codec %s\n", codec.c_str());
    return 2;
  }
  const std::string stream = argc > 4 ? argv[4] : "entries";
  // Every stream word except "data", including "jsonl", "csv" and "source", selects the entries
  // stream.
  options.stream = stream == "data" ? SolidStreamKind::Data : SolidStreamKind::Entries;
  using testing::StructuredRepresentation;
  const auto write = [&]() -> Result<testing::SolidArchiveFacts> {
    if (stream == "jsonl")
      return testing::writeStructuredArchive(argv[1], argv[2], StructuredRepresentation::Jsonl, options);
    if (stream == "csv") {
      return testing::writeStructuredArchive(argv[1], argv[2], StructuredRepresentation::Delimited, options);
    }
    if (stream == "source") {
      return testing::writeStructuredArchive(argv[1], argv[2], StructuredRepresentation::TextSource, options);
    }
    return testing::writeSolidArchive(argv[1], argv[2], options);
  };
  const Result<testing::SolidArchiveFacts> facts = write();
  if (!facts) {
    std::fprintf(stderr, "make-solid-archive: %s\n", std::string(errorName(facts.error())).c_str());
    return 1;
  }
  // On success only the stored payload's byte count is printed, as one decimal number on stdout.
  std::printf("%llu\n", static_cast<unsigned long long>(facts->payloadBytes));
  return 0;
}
