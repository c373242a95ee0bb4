/*
 * Draws the random hexadecimal suffixes and builds the long or short private names that
 * createUnderPrivateName tries.
 */
#include "core/private_name.h"

#include <limits.h>

namespace vex {

Result<std::string> drawNameSuffix(const SystemIo& io) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Half as many bytes as digits, because each byte fills two places, so every '0' placeholder is
  // overwritten: byte 0x3c becomes "3c".
  uint8_t random[kNameSuffixDigits / 2];
  VEX_TRY(io.randomBytes(random, sizeof(random)));
  std::string suffix(kNameSuffixDigits, '0');
  for (size_t i = 0; i < sizeof(random); ++i) {
    suffix[2 * i] = kDigits[random[i] >> 4];
    suffix[2 * i + 1] = kDigits[random[i] & 0x0F];
  }
  return suffix;
}

std::string formatPrivateName(std::string_view finalName, std::string_view marker, std::string_view suffix,
                              bool shortForm) {
  // The 1 is the leading dot; past NAME_MAX both the dot and the final name are dropped.
  const size_t longSize = 1 + finalName.size() + marker.size() + suffix.size();
  std::string name;
  if (shortForm || longSize > NAME_MAX) {
    name.reserve(marker.size() + suffix.size());
  } else {
    name.reserve(longSize);
    name.push_back('.');
    name.append(finalName);
  }
  name.append(marker);
  name.append(suffix);
  return name;
}

}  // namespace vex
