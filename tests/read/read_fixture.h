#pragma once
// Hand-made archives for the reading commands' tests.
#include <string>
#include <string_view>

#include "support/archive_maker.h"
#include "support/run_program.h"

namespace vex::testing {

// Writes header, payload, `manifest` (stored as given) and a digest trailer
// of the size the manifest needs to `dir`/`name`; returns the path.
inline std::string writeArchive(const TempDir& dir, std::string_view name, std::string_view manifest,
                                std::string_view payload = "") {
  MadeTrailer form = manifest.size() < 256 ? MadeTrailer::Short : MadeTrailer::Medium;
  std::string path = dir / name;
  writeFile(path, makeArchive(payload, manifest, form));
  return path;
}

// A chunked JSON manifest with no chunks around the given "files" elements.
inline std::string chunkedManifest(std::string_view files, std::string_view extra = "") {
  return std::string(R"({"chunks":[],"files":[)") + std::string(files) + "]" + std::string(extra) +
         R"(,"storage":"chunked"})";
}

}  // namespace vex::testing
