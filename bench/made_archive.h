#pragma once
// What the stand-alone archive makers of the benchmarks share (they are
// built with a plain g++ line, outside the project): the container around a
// payload and a manifest, written to a file.
#include <openssl/sha.h>

#include <cstdio>
#include <string>

namespace made_archive {

// The header, the payload, the manifest and the 22-byte trailer (length and
// the first 16 bytes of the manifest's SHA-256).
inline std::string containerOf(const std::string& payload, const std::string& manifest) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), digest);
  std::string archive("VEX0\r\n\x1a\n", 8);
  archive += payload;
  archive += manifest;
  for (int i = 0; i < 4; ++i) archive += static_cast<char>(manifest.size() >> (8 * i));
  archive.append(reinterpret_cast<const char*>(digest), 16);
  archive += "V$";
  return archive;
}

inline bool writeWhole(const char* path, const std::string& bytes) {
  FILE* file = std::fopen(path, "wb");
  return file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
         std::fclose(file) == 0;
}

}  // namespace made_archive
