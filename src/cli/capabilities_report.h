#pragma once
#include <string_view>

#include "core/byte_writer.h"

namespace vex {

struct BuildFacts {
  std::string_view product;
  std::string_view version;
  std::string_view sourceRevision;
  std::string_view buildMode;
};

BuildFacts currentBuildFacts();

// The capabilities report; the crypto dependency names the libsodium linked.
Status writeCapabilities(ByteWriter& out, const BuildFacts& facts, bool json);

}  // namespace vex
