/*
 * Maps a solid mode and payload codec to the row used to walk that payload from a spool file. The
 * only row is STRUCT_JSONL under zstd or xz.
 */
#include "decode/structured_modes.h"

namespace vex {
namespace {

constexpr std::string_view kZstdOrXz[] = {"zstd", "xz"};

const StructuredMode kSpooledModes[] = {
    {"STRUCT_JSONL", kZstdOrXz, &kStructuredJsonlFormat, streamStructuredJsonlPayload, "struct-jsonl-list-stream",
     "struct-jsonl-test-stream", "struct-jsonl-unpack"},
};

}  // namespace

// STRUCT_CSV and TEXT_SOURCE count as structured but have no row, so spooledStructuredMode returns
// nullptr for them.
bool isStructuredMode(std::string_view mode) {
  return mode == "STRUCT_JSONL" || mode == "STRUCT_CSV" || mode == "TEXT_SOURCE";
}

const StructuredMode* spooledStructuredMode(std::string_view mode, std::string_view codec) {
  for (const StructuredMode& row : kSpooledModes) {
    if (row.mode != mode) continue;
    for (std::string_view streamed : row.codecs) {
      if (streamed == codec) return &row;
    }
  }
  return nullptr;
}

}  // namespace vex
