/*
 * Scans byte by byte from the first quote to the first unescaped closing quote, or gives an empty
 * view.
 */
#include "decode/json_string_token.h"

namespace vex {

std::string_view findJsonStringToken(std::string_view text) {
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return {};
  for (size_t at = open + 1; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\\') {
      // A trailing backslash pushes `at` past the end, so the string counts as unclosed.
      ++at;
    } else if (byte == '"') {
      return text.substr(open, at - open + 1);
    } else if (byte < 0x20) {
      return {};
    }
  }
  return {};
}

}  // namespace vex
