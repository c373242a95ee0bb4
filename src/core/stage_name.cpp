/*
 * Builds the hidden staging path for an output from its parent, base name and hex digits.
 */
#include "core/stage_name.h"

namespace vex {

std::string formatStageName(std::string_view parent, std::string_view baseName, std::string_view hexDigits) {
  std::string name;
  // The 13 covers the separating "/", the leading "." and ".vex-stage-".
  name.reserve(parent.size() + baseName.size() + hexDigits.size() + 13);
  name.append(parent);
  if (name.empty() || name.back() != '/') name.push_back('/');
  name.push_back('.');
  name.append(baseName);
  name.append(".vex-stage-");
  name.append(hexDigits);
  return name;
}

}  // namespace vex
