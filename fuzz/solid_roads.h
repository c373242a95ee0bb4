#pragma once
// A decoded solid stream is verified against its manifest on two roads: in
// memory (a stream decoded whole) and from a spool file through a cursor
// with a window of its own (a stream decoded to disk). Both must come to the
// same verdict on the same bytes, and give nothing back but the verdict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/result.h"

namespace vex::fuzzing {

// Verifies `stream` on both roads under the manifest `root` and its "solid"
// object: its digest and length against the descriptor, then its layout.
// Traps when the roads disagree, when memory stays charged or when the
// member-name count is left behind; returns the spool road's verdict.
Result<uint64_t> verifyOnBothRoads(std::string_view stream, const JsonValue& root, const JsonValue& solid);

// A "VSOL2" stream rebuilt from a structured container, on both roads under
// a descriptor of its true digest and length, as a reader takes it next.
Result<uint64_t> verifyRebuiltEntries(std::string_view stream);

// Lower-case hexadecimal.
std::string hexText(const uint8_t* bytes, size_t count);

}  // namespace vex::fuzzing
