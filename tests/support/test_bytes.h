/*
 * Gives reproducible pseudo-random bytes: each byte is the low byte of an mt19937 draw, so equal
 * seeds and lengths give equal strings.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace vex::testing {

// Reproducible incompressible bytes.
inline std::string randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

}  // namespace vex::testing
