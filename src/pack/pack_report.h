#pragma once
#include <vector>

#include "pack/metadata_loss.h"
#include "pack/pack_command.h"

namespace vex {

// The dropped metadata kinds with their entry counts, in the order "acl",
// "xattr", "capability", "special-mode-bits"; kinds with no entry are left out.
std::vector<NamedCount> listDroppedMetadata(const MetadataLossCounts& counts);

// The objective's word: "compact", "fast" or "ultrafast".
std::string_view objectiveWord(Objective objective);

}  // namespace vex
