#pragma once
#include <string>
#include <string_view>

namespace vex {

// "<parent>/.<base name>.vex-stage-<hex digits>": the private name an output
// is written under before it is published beside it. A parent that already
// ends in "/" (the root) gets no second one.
std::string formatStageName(std::string_view parent, std::string_view baseName, std::string_view hexDigits);

}  // namespace vex
